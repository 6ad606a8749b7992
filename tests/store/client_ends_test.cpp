// client_ends_test.cpp - an ended client's references are dropped in slices, and until its slice
// comes nothing of the store counts them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/pym_client_ends.h"
#include "store_fixture.h"

namespace pymtest {
namespace {

using pym::store::WorkBudget;

// Checks the two stages in which the store forgets an ended client. beginEnd removes the client's
// entry from the segments at once and leaves its references in the regions' chains as pending.
// dropEndedRefs then removes those in slices limited by a WorkBudget, and returns true while some
// are left. The tests compare the raw chain, which still shows pending references, with the walk
// and queries that skip them. They use a fake clock, so release stamps can be compared exactly.
class ClientEnds : public StoreTest {
  protected:
    static constexpr int ended = 4001;
    static constexpr int live = 4002;

    /// `count` regions of 16 bytes, each referenced by `pids`, in use.
    static std::vector<PymSubAllocation> held(const char* prefix, int count,
                                              std::initializer_list<int> pids) {
        std::vector<PymSubAllocation> regions;
        for (int i = 0; i < count; ++i) {
            std::string name = prefix;
            // The number is appended to the prefix, so the first region of "r" is found as "r0".
            name += std::to_string(i);
            PymSubAllocation r = allocateNamed(name.c_str(), 16);
            for (int pid : pids)
                EXPECT_EQ(r.addClientRef(pid), 0);
            // A fresh region is still being initialised; it is marked in use so that a later
            // release stamp shows a real change.
            r.setTimeReleased(PymSubAllocation::inUse);
            regions.push_back(r);
        }
        return regions;
    }
    // Counts by the walk that passes over pending references; getClientRefHead gives the raw
    // chain, which still has them.
    static int liveRefs(PymSubAllocation r) {
        int n = 0;
        for (PymClientRef* p = r.getNextClientRef(nullptr); p; p = r.getNextClientRef(p))
            ++n;
        return n;
    }
};

TEST_F(ClientEnds, PendingReferencesCountForNothingAndSlicesFinishTheEnd) {
    PymAllocationBlockList::s_defaultSegmentSize = 64 * (H + 16);  // several segments
    std::vector<PymSubAllocation> alone = held("alone.", 300, {ended});
    std::vector<PymSubAllocation> shared = held("shared.", 300, {ended, live});
    const std::int32_t endTime = now();
    pym::store::beginEnd(ended, endTime);
    // The clock moves on before any slice runs, so the checks below can tell the time of the end
    // from the time of the drop.
    g_fakeNow += 10;

    ASSERT_TRUE(pym::store::hasPendingEnds());
    for (PymAllocationBlock* b = blocks().getHead(); b; b = b->getNext())
        EXPECT_EQ(b->d_clientList.getClient(ended), nullptr) << "the entry left at once";
    EXPECT_FALSE(alone[0].hasClientRef(ended));
    EXPECT_FALSE(alone[0].isReferenced());
    EXPECT_EQ(liveRefs(shared[0]), 1);

    // The live client releases a shared region before its slice: the release keeps its stamp.
    shared[1].removeClientRef(live);
    // The pending reference does not keep the region referenced: the live client was the last to
    // count.
    ASSERT_FALSE(shared[1].isReferenced());
    shared[1].getBlock()->release(shared[1], now());
    // A new process of the ended pid attaches afresh.
    ASSERT_EQ(shared[2].addClientRef(ended), 0);
    // The old reference under this pid is still pending here, so the store has to tell it from the
    // new one; the slices may take only the old one.
    EXPECT_TRUE(shared[2].hasClientRef(ended));
    EXPECT_NE(shared[2].getBlock()->d_clientList.getClient(ended), nullptr);

    // Slices of a few references each, until nothing is left.
    int slices = 0;
    // The time allowed is zero, so each slice ends soon after its minimum of 10 references. The
    // last call returns false and is not counted.
    while (pym::store::dropEndedRefs(WorkBudget(10, std::chrono::nanoseconds(0))))
        ++slices;
    EXPECT_GE(slices, 5) << "600 references, a few dozen a slice";
    EXPECT_FALSE(pym::store::hasPendingEnds());

    for (PymSubAllocation r : alone) {
        // A region that lost its last reference through the end is stamped with the time of the
        // end, however late its slice came.
        EXPECT_EQ(r.getTimeReleased(), endTime);
        EXPECT_EQ(r.getClientRefHead(), nullptr);
    }
    // The live client's release came 10 seconds after the end, and dropping the pending reference
    // must not set it back.
    EXPECT_EQ(shared[1].getTimeReleased(), endTime + 10);
    EXPECT_EQ(shared[0].getTimeReleased(), PymSubAllocation::inUse);
    EXPECT_EQ(liveRefs(shared[0]), 1);
    EXPECT_TRUE(shared[2].hasClientRef(ended)) << "the new process keeps its reference";
    EXPECT_EQ(liveRefs(shared[2]), 2);
}

TEST_F(ClientEnds, ReclaimOfARegionStillNamedByAPendingEndDropsThoseReferences) {
    PymSubAllocation r = held("r", 1, {ended, live})[0];
    pym::store::beginEnd(ended, now());
    r.removeClientRef(live);
    r.getBlock()->release(r, now() - 5);
    ASSERT_NE(r.getClientRefHead(), nullptr) << "the ended client's reference waits";
    PymAllocationBlock* b = r.getBlock();
    // No free region can be as large as the segment, because a header takes part of it. So the
    // reclaim never finds enough and frees every region released before now, r among them.
    b->freeEnoughReleasedMemory(now(), b->getSize());  // frees r
    EXPECT_EQ(findNamed("r0"), PymSubAllocation());
    // Had the freed region stayed on the pending list, this drop would follow a reference into
    // memory that may have been given out again.
    EXPECT_FALSE(pym::store::dropEndedRefs(WorkBudget::unlimited()));
    EXPECT_FALSE(pym::store::hasPendingEnds());
}

TEST_F(ClientEnds, ACheckDropsASmallEndAtOnce) {
    std::vector<PymSubAllocation> regions = held("small.", 20, {ended});
    pym::store::beginEnd(ended, now());
    // The time allowed is zero, but 20 references lie within the minimum of 256, so one call
    // finishes the end.
    pym::store::dropEndedRefs(WorkBudget(256, std::chrono::nanoseconds(0)));
    EXPECT_FALSE(pym::store::hasPendingEnds());
    for (PymSubAllocation r : regions)
        EXPECT_EQ(r.getTimeReleased(), now());
}

TEST_F(ClientEnds, ASliceEndsSoonAfterSomethingMoreUrgentComesButNotBeforeItsMinimum) {
    struct Case {
        const char* what;
        std::size_t minimum;
        WorkBudget::Interrupt interrupt;
        std::size_t dropped;  ///< references the slice drops of 1000
    };
    // Static, so that the lambda can count its calls without a capture; it is set back to 0 for
    // each case.
    static int s_looks;
    const WorkBudget::Interrupt always = [] { return true; };
    const WorkBudget::Interrupt never = [] { return false; };
    // The first look lets the slice begin and the second stops it, so exactly one interval of
    // references is dropped.
    const WorkBudget::Interrupt atSecondLook = [] { return ++s_looks > 1; };
    const Case cases[] = {
        {"a request waits already: nothing is dropped", 0, always, 0},
        {"a request comes: the slice stops at its next look", 0, atSecondLook,
         WorkBudget::checkInterval},
        {"a request waits, but the minimum goes first", 256, always, 256},
        {"nothing waits: the slice runs to its end", 0, never, 1000},
        {"no interrupt asked", 0, nullptr, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_looks = 0;
        std::vector<PymSubAllocation> regions = held("slice.", 1000, {ended});
        pym::store::beginEnd(ended, now());
        // An hour is allowed, so only the minimum, the interrupt or the end of the work can stop
        // the slice.
        pym::store::dropEndedRefs(WorkBudget(c.minimum, std::chrono::hours(1), c.interrupt));
        std::size_t dropped = 0;
        for (PymSubAllocation r : regions)
            dropped += r.getClientRefHead() == nullptr ? 1 : 0;
        EXPECT_EQ(dropped, c.dropped);
        // Pending ends and regions left by this case would spoil the count of the next one; the
        // fake clock is then installed again.
        pym::store::reset();
        pym::store::setClock(fakeClock);
    }
}

TEST_F(ClientEnds, AnEndReachesTheSegmentsItsProcessUsesAndNoOther) {
    PymAllocationBlockList::s_defaultSegmentSize = 4 * (H + 16);  // four regions a segment
    std::vector<PymSubAllocation> regions = held("seg.", 12, {});  // three segments
    PymAllocationBlock* const blocksUsed[] = {regions[0].getBlock(), regions[4].getBlock(),
                                              regions[8].getBlock()};
    ASSERT_NE(blocksUsed[0], blocksUsed[1]);
    ASSERT_NE(blocksUsed[1], blocksUsed[2]);
    for (int i : {0, 4, 8})
        ASSERT_EQ(regions[i].addClientRef(ended), 0);
    // Region 5 shares the middle segment with region 4, so that segment still has a client entry
    // after the ended pid's own has gone.
    ASSERT_EQ(regions[5].addClientRef(live), 0);
    // The entry in the middle segment goes before the end (as a failed attach takes back a new
    // entry): the end must not look for it there.
    regions[4].removeClientRef(ended);
    blocksUsed[1]->d_clientList.remove(ended);

    std::vector<std::pair<int, PymAllocationBlock*>> visited;
    // The callback gets one segment for each pid, not every segment the process uses, hence two
    // visits in all.
    pym::store::forEachClientPid(
        [](int pid, PymAllocationBlock* pblock, void* context) {
            static_cast<std::vector<std::pair<int, PymAllocationBlock*>>*>(context)->emplace_back(
                pid, pblock);
        },
        &visited);
    ASSERT_EQ(visited.size(), 2u) << "each process once";
    for (const auto& [pid, pblock] : visited)
        EXPECT_NE(pblock->d_clientList.getClient(pid), nullptr) << pid;

    pym::store::beginEnd(ended, now());
    for (PymAllocationBlock* b : blocksUsed)
        EXPECT_EQ(b->d_clientList.getClient(ended), nullptr);
    EXPECT_NE(blocksUsed[1]->d_clientList.getClient(live), nullptr);
    EXPECT_FALSE(pym::store::dropEndedRefs(WorkBudget::unlimited()));
    // Region 4 is left out: its reference was removed directly, before the end, so the end does
    // not stamp it.
    for (int i : {0, 8})
        EXPECT_EQ(regions[i].getTimeReleased(), now()) << "held alone, released at the end";
    EXPECT_EQ(regions[5].getTimeReleased(), PymSubAllocation::inUse);
    // The ended pid names no segment any more: a second end finds nothing to do.
    pym::store::beginEnd(ended, now());
    EXPECT_FALSE(pym::store::hasPendingEnds());
}

TEST_F(ClientEnds, AResetForgetsPendingEnds) {
    held("gone.", 5, {ended});
    pym::store::beginEnd(ended, now());
    // The regions go with the reset, so a pending end that outlived it would point at references
    // that no longer exist.
    pym::store::reset();
    EXPECT_FALSE(pym::store::hasPendingEnds());
}

}  // namespace
}  // namespace pymtest
