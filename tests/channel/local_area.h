// local_area.h - an IPC area in the test process's own memory, with real unnamed objects: the
// test process is the server, and the tests write into the area as clients and tools do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "channel/pym_channel_server.h"
#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "store/pym_store.h"

namespace pymtest {

/// A claim of slot `index` for this process, as a client makes it where the system tells no
/// lock's holder: a proof segment of its own naming the slot, this process and `serverPid`
/// (channel/pym_ipc_layout.h). The proof's handle, which the caller closes once the claim is
/// served, goes to *pproof.
inline PymAllIpcParms claimRequest(int index, int serverPid, pym::platform::Handle* pproof) {
    namespace platform = pym::platform;
    platform::SecurityAttributes attributes;
    EXPECT_TRUE(platform::buildOwnerOnlyAttributes(&attributes));
    *pproof = platform::createSegment(&attributes, sizeof(pym::channel::SlotProof), nullptr);
    EXPECT_NE(*pproof, platform::noHandle);
    if (void* view = platform::mapSegment(*pproof)) {
        const pym::channel::SlotProof said{pym::channel::proofMagic,
                                           static_cast<std::uint32_t>(index),
                                           platform::currentProcessId(), serverPid};
        std::memcpy(view, &said, sizeof said);
        platform::unmapView(view);
    } else {
        ADD_FAILURE() << "the proof segment cannot be mapped";
    }
    PymAllIpcParms parms{};
    parms.header.op = PymAllIpcParms::opInitialize;
    parms.word[pym::channel::claimProofWord] = *pproof;
    return parms;
}

/// The server time-out is 0 while a test runs, so that recvCall answers at once when nothing
/// waits.
class LocalAreaFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        d_storage.reset(new std::uint64_t[(pym::channel::areaSize + 7) / 8]);
        d_parea = new (d_storage.get()) PymIpcMemory;
        d_parea->d_callEvent.reset();
        d_parea->d_serverPid = pym::platform::currentProcessId();
        pym::channel::buildTail(d_parea);
        pym::store::reset();
        d_savedTimeout = Pym::s_serverTimeout;
        Pym::s_serverTimeout = 0;
    }
    void TearDown() override {
        Pym::s_serverTimeout = d_savedTimeout;
        d_parea->~PymIpcMemory();
        pym::store::reset();
    }
    pym::channel::ChannelTail& tail() { return *pym::channel::tailOf(d_parea); }

    /// Claims slot `index` of the tail for this process and serves the claim, as the server
    /// serves no other request in a slot whose owner has not proved its claim.
    void claimSlot(int index) {
        namespace channel = pym::channel;
        constexpr std::uint32_t number = 0x0ABCDEF;
        pym::platform::Handle proof = pym::platform::noHandle;
        channel::ChannelSlot& slot = tail().d_slots[index];
        slot.d_ownerPid = pym::platform::currentProcessId();
        slot.d_parms = claimRequest(index, d_parea->d_serverPid, &proof);
        channel::sealRequest(slot);
        std::atomic_ref<std::uint32_t>(slot.d_state)
            .store(channel::slotWord(number, channel::slotRequested));
        tail().d_ready[index / 32] |= 1u << (index % 32);
        PymAllIpcParms block{};
        EXPECT_EQ(d_parea->recvCall(&block), 0);
        Pym::serve(&block);
        d_parea->retCall(&block);
        EXPECT_EQ(std::atomic_ref<std::uint32_t>(slot.d_state).load() & ~channel::slotSleeperBit,
                  channel::slotWord(number, channel::slotAnswered));
        pym::platform::closeHandle(proof);
    }

    std::unique_ptr<std::uint64_t[]> d_storage;
    PymIpcMemory* d_parea = nullptr;
    int d_savedTimeout = -1;
};

/// A name for a case of a table, from its text: the text's letters and digits.
inline std::string caseName(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

}  // namespace pymtest
