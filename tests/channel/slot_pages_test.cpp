// slot_pages_test.cpp - the server adds a page of request slots only when every slot is taken
// by a running process of its own (its recorded owner, or the claimer its owner word names):
// wishes and owners that a client writes into the area make it add nothing.
#include <atomic>
#include <cstring>
#include <vector>

#include "channel/pym_ipc_layout.h"
#include "support/child_process.h"
#include "local_area.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace pymtest {
namespace {

namespace channel = pym::channel;

class SlotPages : public LocalAreaFixture {
  protected:
    // Asks for the next page as a client that found no free slot does, and lets the server look.
    void wishForAPage(std::uint32_t pages) {
        std::atomic_ref<std::uint32_t>(tail().d_pageWanted).store(pages);
        d_parea->d_callEvent.post();
        PymAllIpcParms block{};
        EXPECT_EQ(d_parea->recvCall(&block), 1);  // no request: only the wish
    }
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

// Runs until its pipe says so, or a minute has passed.
int runsUntilTold(SyncPipe& done) {
    done.receive(60000);
    return 0;
}

PYM_CHILD_ROLE(runsUntilTold) {
    SyncPipe done = args.pipe(0);
    return runsUntilTold(done);
}

// On Linux forked from the test process, whose pages they share, rather than each loading the
// test program anew.
ChildProcess startRunning(SyncPipe& done) {
#if defined(_WIN32)
    return spawnSelf("runsUntilTold", {done});
#else
    return ChildProcess([&done] { return runsUntilTold(done); });
#endif
}

// A slot whose claim has not been served yet is taken by the claimer its owner word names,
// when that process runs and takes no other slot: clients that connect by the thousand are given
// pages as fast as they fill them, not once every claim has been served. A claim in the name of
// a recorded owner, of another claimer or of a process that does not run leaves a slot free.
TEST_F(SlotPages, ClaimsNotYetServedCountWhenEachIsARunningProcessOfItsOwn) {
    claimSlot(0);  // recorded: this process
    SyncPipe done;
    std::vector<ChildProcess> claimers;
    for (int i = 1; i < channel::slotCount; ++i)
        claimers.push_back(startRunning(done));
    struct Case {
        const char* what;
        int slot;  // whose owner word is then changed to `pid`; -1: none
        int pid;
        bool isAdded;
    };
    const int self = pym::platform::currentProcessId();
    const Case cases[] = {
        {"a claim in the name of the recorded owner", 5, self, false},
        {"a claim in the name of another claimer", 2, claimers[0].pid(), false},
        {"a claim in the name of a process that does not run", channel::slotCount - 1,
         0x3FFF0000, false},
        {"every claim by a running process of its own", -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 1; i < channel::slotCount; ++i)
            tail().d_slots[i].d_ownerPid = claimers[static_cast<std::size_t>(i - 1)].pid();
        if (c.slot >= 0)
            tail().d_slots[c.slot].d_ownerPid = c.pid;
        wishForAPage(1);
        EXPECT_EQ(tail().d_pageCount, c.isAdded ? 1u : 0u);
    }
    for (std::size_t i = 0; i < claimers.size(); ++i)
        done.send();
    for (ChildProcess& claimer : claimers)
        EXPECT_EQ(claimer.wait(), 0);
}

}  // namespace
}  // namespace pymtest
