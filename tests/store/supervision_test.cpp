// supervision_test.cpp - client processes that end are found and dropped, with real children.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "store/pym_pid_list.h"
#include "store_fixture.h"
#include "support/child_process.h"

namespace pymtest {
namespace {

/// A child process that runs until told to exit, or is killed.
class ClientChild {
  public:
    ClientChild() : d_child(spawnSelf(untilToldRole, {d_go})) {}
    int pid() const { return d_child.pid(); }
    enum class End { exit, kill };
    void end(End how) {
        if (how == End::exit) {
            d_go.send(1);
            EXPECT_EQ(d_child.wait(), 0);
        } else {
            EXPECT_EQ(d_child.kill(), ChildProcess::killedStatus);
        }
    }

  private:
    // Declared before d_child because the constructor hands it to spawnSelf() and members are
    // initialised in declaration order. Destruction runs the other way round, so a child that
    // still runs is killed before the pipe closes.
    SyncPipe d_go;
    ChildProcess d_child;
};

// The TEST_F cases below share this fixture but must not call GetParam(), which has a value only
// in the TEST_P cases.
class Supervision : public StoreTest, public ::testing::WithParamInterface<ClientChild::End> {
  protected:
    const int d_self = pym::platform::currentProcessId();
};

TEST_F(Supervision, NothingToCheckCountsZero) {
    EXPECT_EQ(Pym::checkClients(), 0);
}

// The child uses regions in two segments, one shared with this (live) process and one that it
// never completed; then it ends.
TEST_P(Supervision, EndedClientIsDroppedAndItsRegionsReleased) {
    // Small enough that four allocations need two segments, which gives the child entries in two
    // client lists.
    PymAllocationBlockList::s_defaultSegmentSize = 2 * (H + 100);
    ClientChild child;
    PymSubAllocation own1 = allocateNamed("own1", 100);
    PymSubAllocation shared = allocateNamed("shared", 99);
    PymSubAllocation own2 = allocateNamed("own2", 100);
    PymSubAllocation mine = allocateNamed("mine", 99);
    ASSERT_EQ(blockCount(), 2);
    PymAllocationBlock* first = own1.getBlock();
    PymAllocationBlock* second = own2.getBlock();
    ASSERT_NE(first, second);
    // After both loops the child alone refers to own1 and own2, both processes refer to shared,
    // and only this process refers to mine.
    for (PymSubAllocation r : {own1, shared, own2})
        ASSERT_EQ(r.addClientRef(child.pid()), 0);
    for (PymSubAllocation r : {shared, mine})
        ASSERT_EQ(r.addClientRef(d_self), 0);
    own1.setTimeReleased(PymSubAllocation::inUse);
    shared.setTimeReleased(PymSubAllocation::inUse);
    mine.setTimeReleased(PymSubAllocation::inUse);  // own2 stays being initialised

    // Processes are counted, not references: two processes hold five references here, and the
    // count is 2.
    EXPECT_EQ(Pym::checkClients(), 2);
    EXPECT_EQ(own1.getTimeReleased(), PymSubAllocation::inUse);

    child.end(GetParam());
    // Moves the fake clock so that a stamp made by the next check differs from every earlier time.
    g_fakeNow += 7;
    EXPECT_EQ(Pym::checkClients(), 1) << "only this process is still alive";
    EXPECT_EQ(own1.getTimeReleased(), now());
    EXPECT_EQ(own2.getTimeReleased(), now()) << "released although never completed";
    // One live reference is enough to keep a region in use; only the ended child's reference goes.
    EXPECT_EQ(shared.getTimeReleased(), PymSubAllocation::inUse);
    EXPECT_TRUE(shared.hasClientRef(d_self));
    EXPECT_FALSE(shared.hasClientRef(child.pid()));
    EXPECT_EQ(mine.getTimeReleased(), PymSubAllocation::inUse);
    for (PymAllocationBlock* b : {first, second})
        EXPECT_EQ(b->d_clientList.getClient(child.pid()), nullptr);
    EXPECT_NE(first->d_clientList.getClient(d_self), nullptr);
    // own1 is the region released in this segment, so its stamp becomes the segment's oldest.
    EXPECT_EQ(first->getOldestReleased(), static_cast<std::uint32_t>(now()));

    // A region already released keeps its stamp on later checks.
    g_fakeNow += 5;
    EXPECT_EQ(Pym::checkClients(), 1);
    // The clock has moved on by 5, so the stamp of the first check now reads as now() - 5.
    EXPECT_EQ(own1.getTimeReleased(), now() - 5);
}

TEST_P(Supervision, ReservationOfEndedProcessIsDropped) {
    ClientChild child;
    PymNameList& names = pym::store::nameList();
    ASSERT_NE(names.add("mine", d_self), nullptr);
    ASSERT_NE(names.add("theirs", child.pid()), nullptr);
    ASSERT_NE(names.add("theirs too", child.pid()), nullptr);
    // Unlike references to regions, two reservations of one process count twice: one for this
    // process plus two for the child makes 3.
    EXPECT_EQ(Pym::checkClients(), 3) << "each reservation counts";
    child.end(GetParam());
    EXPECT_EQ(Pym::checkClients(), 1);
    EXPECT_EQ(names.find("theirs"), nullptr);
    EXPECT_EQ(names.find("theirs too"), nullptr);
    ASSERT_NE(names.find("mine"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ByExitAndByKill, Supervision,
                         ::testing::Values(ClientChild::End::exit, ClientChild::End::kill),
                         [](const auto& info) {
                             // Becomes the suffix of the test name, so a failure shows which way
                             // of ending the child was used.
                             return info.param == ClientChild::End::exit ? "exit" : "kill";
                         });

TEST_F(Supervision, EntryWithoutHandleCountsAsEnded) {
    ChildProcess gone = spawnSelf(exitAtOnceRole);
    // The child is reaped before its pid is entered below, so the entry is made for a process that
    // has already ended.
    ASSERT_EQ(gone.wait(), 0);
    PymSubAllocation r = allocateNamed("r", 100);
    r.setTimeReleased(PymSubAllocation::inUse);
    ASSERT_EQ(r.addClientRef(gone.pid()), 0);
    PymPidList pidList;
    // Asks the pid list directly first; checkClients() must then come to the same answer and drop
    // the entry.
    EXPECT_EQ(pidList.isActive(r.getBlock()->d_clientList.getClient(gone.pid())), 0);
    EXPECT_EQ(Pym::checkClients(), 0);
    EXPECT_EQ(r.getTimeReleased(), now());
    EXPECT_EQ(r.getBlock()->d_clientList.count(), 0);
}

}  // namespace
}  // namespace pymtest
