// slot_pages_test.cpp - the server adds a page of request slots only when every slot has a
// running owner of its own: wishes and owners that a client writes into the area make it add
// nothing.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "channel/pym_channel_server.h"
#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "store/pym_store.h"

#include <gtest/gtest.h>

namespace pymtest {
namespace {

namespace channel = pym::channel;

// An IPC area in this process's own memory; this process is the server.
class SlotPages : public ::testing::Test {
  protected:
    void SetUp() override {
        d_storage.reset(new std::uint64_t[(channel::areaSize + 7) / 8]);
        d_parea = new (d_storage.get()) PymIpcMemory;
        d_parea->d_callEvent.reset();
        d_parea->d_serverPid = pym::platform::currentProcessId();
        channel::buildTail(d_parea);
        pym::store::reset();
        d_savedTimeout = Pym::s_serverTimeout;
        Pym::s_serverTimeout = 0;
    }
    void TearDown() override {
        Pym::s_serverTimeout = d_savedTimeout;
        d_parea->~PymIpcMemory();
        pym::store::reset();
    }
    channel::ChannelTail& tail() { return *channel::tailOf(d_parea); }
    // Asks for the next page as a client that found no free slot does, and lets the server look.
    void wishForAPage(std::uint32_t pages) {
        std::atomic_ref<std::uint32_t>(tail().d_pageWanted).store(pages);
        d_parea->d_callEvent.post();
        PymAllIpcParms block{};
        EXPECT_EQ(d_parea->recvCall(&block), 1);  // no request: only the wish
    }

    std::unique_ptr<std::uint64_t[]> d_storage;
    PymIpcMemory* d_parea = nullptr;
    int d_savedTimeout = -1;
};

TEST_F(SlotPages, AWishWhileASlotIsFreeOrForAPageOutOfTurnAddsNone) {
    wishForAPage(1);
    EXPECT_EQ(tail().d_pageCount, 0u);
    EXPECT_EQ(tail().d_firstPage, 0u);
    wishForAPage(1000000);
    EXPECT_EQ(tail().d_pageCount, 0u);
    EXPECT_EQ(tail().d_pageWanted, 0u);  // taken, and answered with nothing
}

TEST_F(SlotPages, SlotsFilledWithOneProcessOrWithEndedOnesAddNone) {
    const int self = pym::platform::currentProcessId();
    for (int i = 0; i < channel::slotCount; ++i)
        tail().d_slots[i].d_ownerPid = self;
    wishForAPage(1);
    EXPECT_EQ(tail().d_pageCount, 0u);
    // Distinct owners, but none of them runs: pids far past any the system hands out.
    for (int i = 0; i < channel::slotCount; ++i)
        tail().d_slots[i].d_ownerPid = 0x3FFF0000 + i;
    wishForAPage(1);
    EXPECT_EQ(tail().d_pageCount, 0u);
    EXPECT_EQ(tail().d_pageRefused, 0u);
}

}  // namespace
}  // namespace pymtest
