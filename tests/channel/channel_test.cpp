// channel_test.cpp - the call channel: its server side in one process, and clients that die or
// fail in the middle of an exchange.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "channel/pym_channel_client.h"
#include "channel/pym_channel_server.h"
#include "channel/pym_ipc_layout.h"
#include "client/pym_connection.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "local_area.h"
#include "server_fixture.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"
#include "store/pym_sub_allocation.h"
#include "support/report_capture.h"

namespace pymtest {
namespace {

namespace channel = pym::channel;

PymAllIpcParms filled(unsigned char byte) {
    PymAllIpcParms parms;
    std::memset(&parms, byte, sizeof parms);
    return parms;
}

std::uint32_t stateWord(const channel::ChannelSlot& slot) {
    return std::atomic_ref<const std::uint32_t>(slot.d_state).load();
}

// An IPC area with its slots in this process's own memory, with real unnamed objects; this
// process is the server, and the tests write requests into slots as clients do.
class LocalArea : public ::testing::Test {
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
        // The server serves no slot whose owner has not proved its claim: the slots the tests
        // use are claimed as a client claims them.
        for (int i = 0; i < claimedSlots; ++i)
            claim(i);
        // As on a fresh channel, the first recvCall of a test looks after the slots.
        pym::platform::sleepMs(5);
    }
    void TearDown() override {
        Pym::s_serverTimeout = d_savedTimeout;
        d_parea->~PymIpcMemory();
        pym::store::reset();
    }

    channel::ChannelSlot& slot(int index) { return channel::tailOf(d_parea)->d_slots[index]; }

    static constexpr int claimedSlots = 8;
    static constexpr std::uint32_t claimNumber = 0x0ABCDEF;

    void claim(int index) {
        pym::platform::Handle proof = pym::platform::noHandle;
        submit(index, claimRequest(index, d_parea->d_serverPid, &proof), claimNumber);
        EXPECT_EQ(serveOne(), index);
        EXPECT_TRUE(isAnswered(index, claimNumber));
        pym::platform::closeHandle(proof);
    }

    // As a client makes a request: the block, then the state word, then the bit and doorbell.
    void submit(int index, const PymAllIpcParms& parms, std::uint32_t number, bool rings = true) {
        channel::ChannelSlot& s = slot(index);
        s.d_ownerPid = pym::platform::currentProcessId();
        s.d_parms = parms;
        channel::sealRequest(s);
        std::atomic_ref<std::uint32_t>(s.d_state)
            .store(channel::slotWord(number, channel::slotRequested));
        if (rings) {
            channel::tailOf(d_parea)->d_ready[index / 32] |= 1u << (index % 32);
            d_parea->d_callEvent.post();
        }
    }
    // Serves one request as the host does: the slot it came from, or -1 when none came.
    int serveOne() {
        PymAllIpcParms parms{};
        if (d_parea->recvCall(&parms) != 0)
            return -1;
        const int index = channel::servingSlot();
        Pym::serve(&parms);
        d_parea->retCall(&parms);
        return index;
    }
    bool isAnswered(int index, std::uint32_t number) {
        return (stateWord(slot(index)) & ~channel::slotSleeperBit) ==
               channel::slotWord(number, channel::slotAnswered);
    }

    std::unique_ptr<std::uint64_t[]> d_storage;
    PymIpcMemory* d_parea = nullptr;
    int d_savedTimeout = -1;
};

PymAllIpcParms allocateRequest(const char* name, int pid) {
    PymAllIpcParms parms{};
    parms.allocate.op = PymAllIpcParms::opAllocate;
    std::strncpy(parms.allocate.name, name, sizeof parms.allocate.name - 1);
    parms.allocate.sharedMemorySize = 64;
    parms.allocate.pid = pid;
    return parms;
}

TEST_F(LocalArea, TheRequesterIsTheSlotsOwnerWhateverPidTheBlockNames) {
    const int self = pym::platform::currentProcessId();
    // An allocate naming pid 1, which runs for ever: had the server believed it, the region
    // would stay being initialised for the server's life.
    submit(1, allocateRequest("forged", 1), 1);
    ASSERT_EQ(serveOne(), 1);
    const PymSubAllocation region =
        pym::store::blockList().findAllocated(slot(1).d_parms.allocate.serverSharedMemory);
    ASSERT_TRUE(region);
    EXPECT_TRUE(region.hasClientRef(self));
    EXPECT_FALSE(region.hasClientRef(1));
    // A release naming another process releases nothing of that process's.
    PymAllIpcParms release{};
    release.release.op = PymAllIpcParms::opReleaseNow;
    release.release.serverSharedMemory = slot(1).d_parms.allocate.serverSharedMemory;
    release.release.pid = 1;
    submit(2, release, 1);
    ASSERT_EQ(serveOne(), 2);
    EXPECT_FALSE(region.hasClientRef(self));
}

PymAllIpcParms memoryTimeoutRequest(int timeout) {
    PymAllIpcParms parms{};
    parms.timeout.op = PymAllIpcParms::opMemoryTimeout;
    parms.timeout.timeout = timeout;
    return parms;
}

// Requests in a slot whose owner proved no claim: refused, nothing done, whatever they say; a
// proved claim then makes the slot its claimer's.
TEST_F(LocalArea, ARequestInASlotWhoseOwnerProvedNoClaimIsRefusedUnserved) {
    namespace platform = pym::platform;
    const int self = platform::currentProcessId();
    const int server = d_parea->d_serverPid;
    constexpr int unclaimed = 20;
    struct Case {
        const char* what;
        int proofSlot;    ///< the slot the proof names
        int proofServer;  ///< the server it names
        bool isClaim;     ///< an initialize with a proof, or an allocate
        std::uint32_t proofWord;  ///< 0: the proof's own handle
    };
    const Case cases[] = {
        {"an allocate where no claim was made", unclaimed, server, false, 0},
        {"a claim whose proof is no handle of ours", unclaimed, server, true, 12345},
        {"a claim whose proof names another slot", unclaimed + 1, server, true, 0},
        {"a claim whose proof names another server", unclaimed, server + 1, true, 0},
    };
    std::uint32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Handle proof = platform::noHandle;
        PymAllIpcParms request = claimRequest(c.proofSlot, c.proofServer, &proof);
        if (c.proofWord != 0)
            request.word[channel::claimProofWord] = c.proofWord;
        if (!c.isClaim)
            request = allocateRequest("unclaimed", self);
        submit(unclaimed, request, number);
        EXPECT_EQ(serveOne(), -1);
        EXPECT_EQ(stateWord(slot(unclaimed)) & ~channel::slotSleeperBit,
                  channel::slotWord(number, channel::slotRefused));
        platform::closeHandle(proof);
        ++number;
    }
    int bucket = 0;
    EXPECT_FALSE(pym::store::hashTable().find("unclaimed", &bucket));  // nothing was done
    // A claim whose proof names the slot, its owner and the server is taken.
    claim(unclaimed);
    submit(unclaimed, allocateRequest("claimed", self), 1);
    EXPECT_EQ(serveOne(), unclaimed);
    EXPECT_TRUE(isAnswered(unclaimed, 1));
}

// A request whose bytes were changed after its owner wrote them (a stray write before the server
// read it) is refused unserved, whichever bytes its op gives a meaning were changed; as its
// owner writes it again, it is served as the owner wrote it.
TEST_F(LocalArea, ARequestChangedInItsSlotBeforeTheServerReadItIsRefusedUnserved) {
    const int self = pym::platform::currentProcessId();
    struct Case {
        const char* what;
        std::size_t offset;  ///< of the byte changed in the block
    };
    const Case cases[] = {
        {"the op", 0},
        {"the name's first byte", 8},
        {"the name's terminator", 8 + std::strlen("changed")},
        {"the size asked for", offsetof(PymAllocateParms, sharedMemorySize)},
        {"the pid", offsetof(PymAllocateParms, pid)},
    };
    std::uint32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        submit(6, allocateRequest("changed", self), number);
        reinterpret_cast<unsigned char*>(slot(6).d_parms.word)[c.offset] ^= 0x21;
        EXPECT_EQ(serveOne(), -1);
        EXPECT_EQ(stateWord(slot(6)) & ~channel::slotSleeperBit,
                  channel::slotWord(number, channel::slotRefused));
        ++number;
    }
    int bucket = 0;
    EXPECT_FALSE(pym::store::hashTable().find("changed", &bucket));  // nothing was done
    EXPECT_FALSE(pym::store::hashTable().find("Bhanged", &bucket));
    // A byte that the op gives no meaning changes nothing: the request is served.
    submit(6, allocateRequest("changed", self), number);
    reinterpret_cast<unsigned char*>(slot(6).d_parms.word)[8 + 100] ^= 0x21;
    EXPECT_EQ(serveOne(), 6);
    EXPECT_TRUE(isAnswered(6, number));
    EXPECT_TRUE(pym::store::hashTable().find("changed", &bucket));
}

// A claim that renews the slot's claim leaves the record of the owner's last request, so that
// request, sent again under its number, is answered from the record; a claim of a slot taken
// anew by the same process (its numbering starts again) starts the record anew, so a request
// that comes under a number the record holds is served, never given another request's answer.
TEST_F(LocalArea, ARenewedClaimKeepsTheRecordAndASlotTakenAnewStartsItAgain) {
    struct Case {
        const char* what;
        std::uint32_t mark;
        bool isServedAgain;
    };
    const Case cases[] = {
        {"renewed", channel::renewMark, false},
        {"taken anew", channel::claimMark, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        submit(5, memoryTimeoutRequest(7), 3);
        ASSERT_EQ(serveOne(), 5);
        const int before = slot(5).d_parms.timeout.timeout;  // the answer: the time-out before
        pym::platform::Handle proof = pym::platform::noHandle;
        PymAllIpcParms renewal = claimRequest(5, d_parea->d_serverPid, &proof);
        renewal.word[channel::claimMarkWord] = c.mark;
        submit(5, renewal, 1);
        serveOne();
        EXPECT_TRUE(isAnswered(5, 1));
        pym::platform::closeHandle(proof);
        submit(5, memoryTimeoutRequest(8), 3);
        EXPECT_EQ(serveOne(), c.isServedAgain ? 5 : -1);
        EXPECT_TRUE(isAnswered(5, 3));
        EXPECT_EQ(slot(5).d_parms.timeout.timeout, c.isServedAgain ? 7 : before);
        submit(5, memoryTimeoutRequest(0), 4);
        ASSERT_EQ(serveOne(), 5);
        EXPECT_EQ(slot(5).d_parms.timeout.timeout, c.isServedAgain ? 8 : 7);  // 8 set only anew
    }
}

TEST_F(LocalArea, WhatAnAnswerNobodyWaitsForAnyMoreGaveIsTakenBack) {
    const int self = pym::platform::currentProcessId();
    submit(1, allocateRequest("kept", self), 1);
    ASSERT_EQ(serveOne(), 1);
    submit(2, allocateRequest("given.up", self), 1);
    PymAllIpcParms block{};
    ASSERT_EQ(d_parea->recvCall(&block), 0);
    ASSERT_EQ(channel::servingSlot(), 2);
    // The client's answer time-out ran out while the server served it.
    std::atomic_ref<std::uint32_t>(slot(2).d_state)
        .store(channel::slotWord(1, channel::slotAbandoned));
    Pym::serve(&block);
    ASSERT_EQ(block.allocate.status, Pym::doesNotExist);
    d_parea->retCall(&block);
    EXPECT_EQ(stateWord(slot(2)), channel::slotWord(1, channel::slotIdle));
    const PymSubAllocation kept =
        pym::store::blockList().findAllocated(slot(1).d_parms.allocate.serverSharedMemory);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept.hasClientRef(self));
    const PymSubAllocation givenUp =
        pym::store::blockList().findAllocated(block.allocate.serverSharedMemory);
    ASSERT_TRUE(givenUp);
    EXPECT_FALSE(givenUp.hasClientRef(self));
    // Had another process written "abandoned" while the client still waited, the client puts
    // its request back: it is served afresh, not answered with what was taken back.
    submit(2, allocateRequest("given.up", self), 1);
    ASSERT_EQ(serveOne(), 2);
    ASSERT_TRUE(isAnswered(2, 1));
    const PymSubAllocation servedAgain =
        pym::store::blockList().findAllocated(slot(2).d_parms.allocate.serverSharedMemory);
    ASSERT_TRUE(servedAgain);
    EXPECT_TRUE(servedAgain.hasClientRef(self));
}

TEST_F(LocalArea, RecvCallTimesOutWithTheBlockUntouched) {
    PymAllIpcParms block = filled(0xAB);
    const PymAllIpcParms before = block;
    EXPECT_EQ(d_parea->recvCall(&block), 1);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
}

TEST_F(LocalArea, RecvCallWhoseWaitFailsHandsNoBlock) {
    d_parea->d_callEvent.close();
    PymAllIpcParms block = filled(0xAB);
    const PymAllIpcParms before = block;
    EXPECT_EQ(d_parea->recvCall(&block), -1);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
}

TEST_F(LocalArea, ARequestTravelsWholeFromItsSlotAndItsAnswerGoesBackThere) {
    PymAllIpcParms request = filled(0x11);
    request.header.op = PymAllIpcParms::opQuery;
    submit(5, request, 7);
    PymAllIpcParms block = filled(0);
    ASSERT_EQ(d_parea->recvCall(&block), 0);
    // Whole, but for the pid word: the slot's owner, whatever the block named.
    EXPECT_EQ(block.query.pid, pym::platform::currentProcessId());
    request.query.pid = pym::platform::currentProcessId();
    EXPECT_EQ(std::memcmp(&block, &request, sizeof block), 0);
    EXPECT_EQ(channel::servingSlot(), 5);
    EXPECT_EQ(channel::stateOf(stateWord(slot(5))), channel::slotTaken);

    PymAllIpcParms answer = filled(0x22);
    EXPECT_EQ(d_parea->retCall(&answer), 0);
    EXPECT_TRUE(isAnswered(5, 7));
    EXPECT_EQ(std::memcmp(&slot(5).d_parms, &answer, sizeof answer), 0);
    EXPECT_EQ(channel::servingSlot(), -1);
    EXPECT_EQ(d_parea->recvCall(&block), 1);  // nothing else waits
}

TEST_F(LocalArea, SlotsAreServedInTurnSoABusyClientStarvesNoOther) {
    submit(1, memoryTimeoutRequest(1), 1);
    EXPECT_EQ(serveOne(), 1);
    // Slot 1 asks again at once, slot 2 for the first time: slot 2 comes first.
    submit(1, memoryTimeoutRequest(2), 2);
    submit(2, memoryTimeoutRequest(3), 1);
    EXPECT_EQ(serveOne(), 2);
    EXPECT_EQ(serveOne(), 1);
    EXPECT_EQ(serveOne(), -1);
}

TEST_F(LocalArea, AWithdrawnRequestIsNeverServed) {
    submit(3, memoryTimeoutRequest(9), 4);
    std::atomic_ref<std::uint32_t>(slot(3).d_state).store(channel::slotWord(4, channel::slotIdle));
    EXPECT_EQ(serveOne(), -1);
    submit(3, memoryTimeoutRequest(5), 5);
    EXPECT_EQ(serveOne(), 3);
    EXPECT_EQ(slot(3).d_parms.timeout.timeout, 0);  // the withdrawn 9 never took effect
}

// Stray writes into the area that the server must survive without serving anything twice or
// losing a request.
struct StrayWrite {
    const char* what;
    void (*spoil)(PymIpcMemory* parea, channel::ChannelSlot& slot);
};

const StrayWrite serverSideStrayWrites[] = {
    {"ready bits cleared",
     [](PymIpcMemory* parea, channel::ChannelSlot&) {
         std::memset(channel::tailOf(parea)->d_ready, 0, sizeof channel::tailOf(parea)->d_ready);
     }},
    {"server pid in the head",
     [](PymIpcMemory* parea, channel::ChannelSlot&) { parea->d_serverPid = 12345; }},
    {"call event handle in the head",
     [](PymIpcMemory* parea, channel::ChannelSlot&) {
         std::memset(static_cast<void*>(&parea->d_callEvent), 0x5A, sizeof parea->d_callEvent);
     }},
    {"tail's magic",
     [](PymIpcMemory* parea, channel::ChannelSlot&) { channel::tailOf(parea)->d_magic = 0; }},
    {"taken in the state word",
     [](PymIpcMemory*, channel::ChannelSlot& slot) {
         auto state = std::atomic_ref<std::uint32_t>(slot.d_state);
         state.store((state.load() & ~channel::slotStateMask) | channel::slotTaken);
     }},
    {"another live pid in the owner word",
     [](PymIpcMemory*, channel::ChannelSlot& slot) {
         std::atomic_ref<std::int32_t>(slot.d_ownerPid).store(1);
     }},
    {"owner word cleared",
     [](PymIpcMemory*, channel::ChannelSlot& slot) {
         std::atomic_ref<std::int32_t>(slot.d_ownerPid).store(0);
     }},
    {"page count and first page",
     [](PymIpcMemory* parea, channel::ChannelSlot&) {
         channel::tailOf(parea)->d_pageCount = 3;
         channel::tailOf(parea)->d_firstPage = 0x5A5A5A5A;
     }},
    {"page refused",
     [](PymIpcMemory* parea, channel::ChannelSlot&) {
         channel::tailOf(parea)->d_pageRefused = 1;
     }},
};

class LocalAreaStrayWrite : public LocalArea, public ::testing::WithParamInterface<StrayWrite> {};

TEST_P(LocalAreaStrayWrite, TheWaitingRequestIsServedOnceAndTheAreaIsPutBack) {
    const std::uint32_t callEvent = d_parea->d_callEvent.getSema4Id();
    submit(4, memoryTimeoutRequest(6), 1, false);
    GetParam().spoil(d_parea, slot(4));
    // The doorbell rings for it without the request's bit: found all the same.
    Pym::s_serverTimeout = 200;
    pym::platform::setEvent(callEvent);
    EXPECT_EQ(serveOne(), 4);
    EXPECT_TRUE(isAnswered(4, 1));
    Pym::s_serverTimeout = 0;
    EXPECT_EQ(serveOne(), -1);
    EXPECT_EQ(d_parea->d_serverPid, pym::platform::currentProcessId());
    EXPECT_EQ(d_parea->d_callEvent.getSema4Id(), callEvent);
    EXPECT_EQ(channel::tailOf(d_parea)->d_magic, channel::tailMagic);
    EXPECT_EQ(channel::namedServerPid(d_parea), pym::platform::currentProcessId());
    EXPECT_EQ(slot(4).d_ownerPid, pym::platform::currentProcessId());
    // The area has no page of slots: none is named.
    EXPECT_EQ(channel::tailOf(d_parea)->d_pageCount, 0u);
    EXPECT_EQ(channel::tailOf(d_parea)->d_firstPage, 0u);
    // No page was asked for, so none was refused.
    EXPECT_EQ(channel::tailOf(d_parea)->d_pageRefused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalAreaStrayWrite, ::testing::ValuesIn(serverSideStrayWrites),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

TEST_F(LocalArea, ARequestAskedAgainAfterItsAnswerWasSpoiledIsAnsweredFromTheRecordNotRunAgain) {
    submit(2, memoryTimeoutRequest(5), 1);
    ASSERT_EQ(serveOne(), 2);
    submit(2, memoryTimeoutRequest(6), 2);
    ASSERT_EQ(serveOne(), 2);
    EXPECT_EQ(slot(2).d_parms.timeout.timeout, 5);
    // A stray write spoils the answered word; the client puts request 2 back.
    submit(2, memoryTimeoutRequest(6), 2);
    EXPECT_EQ(serveOne(), -1);  // answered by the channel, never handed to the host
    EXPECT_TRUE(isAnswered(2, 2));
    EXPECT_EQ(slot(2).d_parms.timeout.timeout, 5);
    submit(2, memoryTimeoutRequest(0), 3);
    ASSERT_EQ(serveOne(), 2);
    EXPECT_EQ(slot(2).d_parms.timeout.timeout, 6);  // 6 was set once
}

// A wait the server answers later: the slot stays taken, the request is kept in the server's
// own record and served again when a name changes or its time is up.
class LocalWait : public LocalArea {
  protected:
    // The allocator stands for another process (the waiter is this one, which would not wait
    // for its own initialisation).
    static constexpr int allocatorPid = 1;
    // Allocates `name` as the allocator (being initialised); its data address.
    PymAddressWord allocateHere(const char* name) {
        PymAllIpcParms parms{};
        parms.allocate.op = PymAllIpcParms::opAllocate;
        std::strncpy(parms.allocate.name, name, sizeof parms.allocate.name - 1);
        parms.allocate.sharedMemorySize = 64;
        parms.allocate.pid = allocatorPid;
        Pym::serve(&parms);
        return parms.allocate.serverSharedMemory;
    }
    void completeHere(PymAddressWord address) {
        PymAllIpcParms parms{};
        parms.complete.op = PymAllIpcParms::opComplete;
        parms.complete.serverSharedMemory = address;
        parms.complete.pid = allocatorPid;
        Pym::serve(&parms);
    }
    static PymAllIpcParms waitRequest(const char* name, int timeoutMs) {
        PymAllIpcParms parms{};
        parms.wait.op = PymAllIpcParms::opWaitFor;
        std::strncpy(parms.wait.name, name, sizeof parms.wait.name - 1);
        parms.wait.timeout = timeoutMs;
        parms.wait.pid = pym::platform::currentProcessId();
        return parms;
    }
    bool isTaken(int index, std::uint32_t number) {
        return (stateWord(slot(index)) & ~channel::slotSleeperBit) ==
               channel::slotWord(number, channel::slotTaken);
    }
};

TEST_F(LocalWait, AWaitIsKeptWithItsSlotTakenAndAnsweredWhenTheRegionCompletes) {
    const PymAddressWord address = allocateHere("feed");
    submit(4, waitRequest("feed", -1), 3);
    EXPECT_EQ(serveOne(), 4);
    EXPECT_TRUE(isTaken(4, 3));
    EXPECT_EQ(serveOne(), -1);  // nothing changed: not served again
    // Other slots are served meanwhile.
    submit(6, memoryTimeoutRequest(1), 1);
    EXPECT_EQ(serveOne(), 6);
    EXPECT_TRUE(isTaken(4, 3));
    // A name of another lane changes: the wait is not served again.
    std::string other = "other";
    while (pym::store::nameChangeLane(other.c_str()) == pym::store::nameChangeLane("feed"))
        other += '+';
    allocateHere(other.c_str());
    EXPECT_EQ(serveOne(), -1);
    EXPECT_TRUE(isTaken(4, 3));
    completeHere(address);
    EXPECT_EQ(serveOne(), 4);
    ASSERT_TRUE(isAnswered(4, 3));
    EXPECT_EQ(slot(4).d_parms.wait.status, Pym::exists);
    EXPECT_EQ(slot(4).d_parms.wait.serverSharedMemory, address);
    EXPECT_EQ(serveOne(), -1);
}

TEST_F(LocalWait, AKeptWaitIsAnsweredAtItsDeadlineAndNotBefore) {
    using std::chrono::steady_clock;
    constexpr auto timeout = std::chrono::milliseconds(200);
    allocateHere("late");
    submit(2, waitRequest("late", static_cast<int>(timeout.count())), 1);
    // The deadline is set while the wait is taken, so it lies between these two times plus the
    // timeout. Each later serve is judged against those bounds, not against a sleep's length,
    // so a slow machine (or a late wake) can neither fail the test nor hide an early answer.
    const auto beforeTaking = steady_clock::now();
    EXPECT_EQ(serveOne(), 2);
    const auto afterTaking = steady_clock::now();
    bool isKeptWhileDue = false;
    for (;;) {
        const bool isDue = steady_clock::now() >= afterTaking + timeout;
        const int served = serveOne();
        const auto afterServing = steady_clock::now();
        if (served == 2) {
            EXPECT_GE(afterServing - beforeTaking, timeout) << "answered before its deadline";
            break;
        }
        EXPECT_EQ(served, -1);
        EXPECT_TRUE(isTaken(2, 1));
        if (isDue) {
            isKeptWhileDue = true;
            break;
        }
        pym::platform::sleepMs(5);
    }
    EXPECT_FALSE(isKeptWhileDue) << "still kept after its deadline";
    ASSERT_TRUE(isAnswered(2, 1));
    EXPECT_EQ(slot(2).d_parms.wait.status, Pym::beingInitialized);
    EXPECT_EQ(slot(2).d_parms.wait.rc, -1);
}

TEST_F(LocalWait, AKeptWaitAskedAgainAfterAStrayWriteStaysKeptAndANewRequestReplacesIt) {
    const PymAddressWord address = allocateHere("kept");
    submit(3, waitRequest("kept", -1), 5);
    EXPECT_EQ(serveOne(), 3);
    submit(3, waitRequest("kept", -1), 5);  // the client put its own request back
    EXPECT_EQ(serveOne(), -1);
    EXPECT_TRUE(isTaken(3, 5));
    // The client has moved on to another request: the kept one does nothing when it completes.
    submit(3, memoryTimeoutRequest(2), 6);
    EXPECT_EQ(serveOne(), 3);
    EXPECT_TRUE(isAnswered(3, 6));
    completeHere(address);
    EXPECT_EQ(serveOne(), -1);
    EXPECT_TRUE(isAnswered(3, 6));
}

// A client's rc word never makes the channel keep a request of another op.
TEST_F(LocalWait, OnlyAWaitIsEverKept) {
    PymAllIpcParms request = memoryTimeoutRequest(3);
    request.header.rc = 1;  // what a kept wait answers; memoryTimeout writes no rc
    submit(1, request, 1);
    EXPECT_EQ(serveOne(), 1);
    EXPECT_TRUE(isAnswered(1, 1));
}

// Requests as other clients make them, each from its own slot, served at once.
class LocalScan : public LocalArea {
  protected:
    PymAllIpcParms request(int index, const PymAllIpcParms& parms) {
        submit(index, parms, ++d_numbers[index]);
        EXPECT_EQ(serveOne(), index);
        return slot(index).d_parms;
    }
    PymAllIpcParms named(std::int32_t op, const std::string& name, int pid) {
        PymAllIpcParms parms{};
        parms.header.op = op;
        std::strncpy(parms.header.name, name.c_str(), sizeof parms.header.name - 1);
        if (op == PymAllIpcParms::opAllocate || op == PymAllIpcParms::opAttach)
            parms.allocate.pid = pid;
        if (op == PymAllIpcParms::opRelease || op == PymAllIpcParms::opReleaseNow)
            parms.release.pid = pid;
        if (op == PymAllIpcParms::opAccess)
            parms.access.pid = pid;
        return parms;
    }
    void create(int index, const std::string& name, std::uint32_t size, int pid) {
        PymAllIpcParms parms = named(PymAllIpcParms::opAllocate, name, pid);
        parms.allocate.sharedMemorySize = size;
        PymAllIpcParms answer = request(index, parms);
        ASSERT_EQ(answer.allocate.status, Pym::doesNotExist) << name;
        PymAllIpcParms done{};
        done.complete.op = PymAllIpcParms::opComplete;
        done.complete.serverSharedMemory = answer.allocate.serverSharedMemory;
        done.complete.pid = pid;
        ASSERT_EQ(request(index, done).complete.rc, 0) << name;
    }

    std::uint32_t d_numbers[channel::slotCount] = {};
};

TEST_F(LocalScan, AScanVisitsEachRegionThatStaysOnceWhileOthersAllocateReleaseAndReclaim) {
    constexpr int scanner = 1, other = 2, scannerPid = 1001, otherPid = 1002, count = 24;
    Pym::s_memoryTimeout = 0;
    for (int i = 0; i < count; ++i) {
        create(other, "s.keep." + std::to_string(i), 64, otherPid);
        // Large enough that new ones soon need the space of released ones.
        create(other, "s.temp." + std::to_string(i), 40000, otherPid);
    }
    TraceCapture capture;
    PymAllIpcParms step = named(PymAllIpcParms::opAccess, "s.", scannerPid);
    int steps = 0;
    for (int k = 0;; ++k) {
        step = request(scanner, step);
        ASSERT_EQ(step.access.rc, 0);
        if (step.access.hashIndex == -1)
            break;
        ASSERT_LT(++steps, 4 * count);
        // Between two steps another client releases, reclaims and allocates.
        if (k < count) {
            request(other, named(PymAllIpcParms::opReleaseNow, "s.temp." + std::to_string(k),
                                 otherPid));
            create(other, "s.new." + std::to_string(k), 40000, otherPid);
        }
    }
    const std::vector<std::string> lines = capture.lines();
    auto visits = [&](const std::string& name) {
        const std::string record = " found matching name: " + name;
        int n = 0;
        for (const std::string& line : lines)
            if (line.find("Pym::access(PymAllIpcParms*)") != std::string::npos &&
                line.size() >= record.size() &&
                line.compare(line.size() - record.size(), record.size(), record) == 0)
                ++n;
        return n;
    };
    int reclaimed = 0;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(visits("s.keep." + std::to_string(i)), 1) << i;
        EXPECT_LE(visits("s.temp." + std::to_string(i)), 1) << i;
        EXPECT_LE(visits("s.new." + std::to_string(i)), 1) << i;
        PymAllIpcParms q =
            request(other, named(PymAllIpcParms::opQuery, "s.temp." + std::to_string(i), otherPid));
        reclaimed += q.query.status == Pym::doesNotExist ? 1 : 0;
    }
    EXPECT_GT(reclaimed, 0);  // the scan raced real reclaims, not only releases
}

TEST_F(LocalScan, ACursorThatThisSlotWasNotGivenEndsTheScanWithAFailure) {
    create(2, "c.one", 64, 1002);
    create(2, "c.two", 64, 1002);
    PymAllIpcParms first = request(1, named(PymAllIpcParms::opAccess, "c.", 1001));
    ASSERT_NE(first.access.hashIndex, -1);
    // Another slot sends the first slot's cursor; then the first slot a made-up one.
    PymAllIpcParms stolen = request(3, first);
    EXPECT_EQ(stolen.access.hashIndex, -1);
    EXPECT_EQ(stolen.access.rc, -1);
    PymAllIpcParms forged = first;
    forged.access.hashElement += 7;
    PymAllIpcParms refused = request(1, forged);
    EXPECT_EQ(refused.access.hashIndex, -1);
    EXPECT_EQ(refused.access.rc, -1);
}

// Where a client ends in the middle of a call.
enum class Stage { afterLock, afterPartialWrite, afterRequest, afterPost };

class ClientDeathTest : public ServerTest, public ::testing::WithParamInterface<Stage> {};

// Leaves its slot at the stage given, tells which slot it is, then stays until killed.
PYM_CHILD_ROLE(clientDyingInItsSlot) {
    const Stage stage = static_cast<Stage>(args.number(0));
    SyncPipe holding = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::lock() == 0);
    const int own = channel::ownSlot();
    CHILD_EXPECT(own >= 0);
    channel::ChannelTail* ptail = channel::tailOf(Pym::s_pipcMemory);
    channel::ChannelSlot& slot = ptail->d_slots[own];
    if (stage == Stage::afterPartialWrite) {
        slot.d_parms.header.op = 1;
        std::memcpy(slot.d_parms.header.name, "half", 5);
    }
    if (stage == Stage::afterRequest || stage == Stage::afterPost) {
        PymAllIpcParms query{};
        query.query.op = PymAllIpcParms::opQuery;
        std::strcpy(query.query.name, "nothing");
        slot.d_parms = query;
        channel::sealRequest(slot);
        std::atomic_ref<std::uint32_t>(slot.d_state)
            .store(channel::slotWord(100, channel::slotRequested));
    }
    if (stage == Stage::afterPost) {
        ptail->d_ready[own / 32] |= 1u << (own % 32);
        CHILD_EXPECT(Pym::s_pcallEvent->post() == 0);
    }
    holding.send(own);
    for (;;)
        pym::platform::sleepMs(1000);
}

// The next client: is served, and stays until told.
PYM_CHILD_ROLE(clientAfterTheDeath) {
    SyncPipe served = args.pipe(0);
    SyncPipe checked = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* region = static_cast<char*>(Pym::allocate("after", 32, &status));
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    std::strcpy(region, "answered");
    CHILD_EXPECT(Pym::complete(region) == 0);
    served.send(1);
    CHILD_EXPECT(checked.receive() == 1);
    return 0;
}

// A third client: reaches what the second one made; nothing half-written was served; the dead
// client's slot has been given up.
PYM_CHILD_ROLE(thirdClientAfterTheDeath) {
    const int deadSlot = static_cast<int>(args.number(0));
    const int deadPid = static_cast<int>(args.number(1));
    CHILD_EXPECT(Pym::initialize() == 0);
    std::size_t size = 0;
    Pym::Status status;
    auto* region = static_cast<char*>(Pym::attach("after", &size, &status));
    CHILD_EXPECT(region && status == Pym::exists && size == 32);
    CHILD_EXPECT(std::strcmp(region, "answered") == 0);
    CHILD_EXPECT(Pym::attach("half", &size, &status) == nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    const channel::ChannelSlot& slot = channel::tailOf(Pym::s_pipcMemory)->d_slots[deadSlot];
    CHILD_EXPECT(std::atomic_ref<const std::int32_t>(slot.d_ownerPid).load() != deadPid);
    return 0;
}

TEST_P(ClientDeathTest, OtherClientsAreServedAndTheSlotIsReclaimed) {
    SyncPipe holding;
    ChildProcess dying =
        spawnSelf("clientDyingInItsSlot", {static_cast<int>(GetParam()), holding});
    const int deadSlot = holding.receive();
    ASSERT_GE(deadSlot, 0);
    const int deadPid = dying.pid();
    dying.kill();

    SyncPipe served;
    SyncPipe checked;
    ChildProcess next = spawnSelf("clientAfterTheDeath", {served, checked});
    ASSERT_EQ(served.receive(), 1);
    EXPECT_EQ(runSelf("thirdClientAfterTheDeath", {deadSlot, deadPid}), 0);
    checked.send(1);
    EXPECT_EQ(next.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(AtEveryStage, ClientDeathTest,
                         ::testing::Values(Stage::afterLock, Stage::afterPartialWrite,
                                           Stage::afterRequest, Stage::afterPost));

using ChannelFailureTest = ServerTest;

// Closes its call event, so the doorbell cannot be rung: the request is withdrawn.
PYM_CHILD_ROLE(clientWithABrokenDoorbell) {
    SyncPipe failed = args.pipe(0);
    SyncPipe done = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::s_pcallEvent->close() == 0);  // every post now fails
    // Once the server sleeps, only the doorbell brings it to the slot.
    pym::platform::sleepMs(20);
    CHILD_EXPECT(Pym::memoryTimeout(5) == -1);
    const channel::ChannelSlot& slot =
        channel::tailOf(Pym::s_pipcMemory)->d_slots[channel::ownSlot()];
    CHILD_EXPECT(channel::stateOf(stateWord(slot)) == channel::slotIdle);
    failed.send(1);
    CHILD_EXPECT(done.receive() == 1);
    return 0;
}

// Is served at once: the withdrawn request never reached the server.
PYM_CHILD_ROLE(clientAfterTheWithdrawal) {
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::memoryTimeout(7) == 0);
    return 0;
}

TEST_F(ChannelFailureTest, ARequestWhoseDoorbellCannotBeRungIsWithdrawn) {
    SyncPipe failed;
    SyncPipe done;
    ChildProcess broken = spawnSelf("clientWithABrokenDoorbell", {failed, done});
    ASSERT_EQ(failed.receive(), 1);
    EXPECT_EQ(runSelf("clientAfterTheWithdrawal"), 0);
    done.send(1);
    EXPECT_EQ(broken.wait(), 0);
}

}  // namespace
}  // namespace pymtest
