// release_test.cpp - release and releaseNow by address and by prefix, and the timed reuse of
// released regions.
#include <cstring>

#include "requests/requests_fixture.h"
#include "store/pym_client_ends.h"

namespace pymtest {
namespace {

using ReleaseTest = RequestsTest;
constexpr auto opRelease = PymAllIpcParms::opRelease;
constexpr auto opReleaseNow = PymAllIpcParms::opReleaseNow;

TEST_F(ReleaseTest, LastReferenceGoneMarksTheRegionReleased) {
    OtherClient other;
    const PymAddressWord address = create("region", 100, d_self);
    attach("region", other.pid());

    PymAllIpcParms b = release(opRelease, address, "", d_self);
    EXPECT_EQ(b.release.rc, 0);
    EXPECT_EQ(timeReleased("region"), 0);  // the other process still uses it
    EXPECT_FALSE(region("region").hasClientRef(d_self));
    PymAllocationBlock* pblock = region("region").getBlock();
    ASSERT_NE(pblock->d_clientList.getClient(d_self), nullptr);  // stays on the segment's list
    // The entry stays with a count of 0: it records that the process knows the segment, while the
    // count follows the references it holds.
    EXPECT_EQ(pblock->d_clientList.getClient(d_self)->getAccessCount(), 0);

    s_now += 5;
    release(opRelease, address, "", other.pid());
    // The stamp is the time of the last release, not of the first one five seconds earlier, and
    // the block's oldest release follows it.
    EXPECT_EQ(timeReleased("region"), s_now);
    EXPECT_EQ(pblock->getOldestReleased(), static_cast<std::uint32_t>(s_now));

    // A second release, and a release by a process without a reference, change nothing.
    const std::string before = storeText();
    // The clock moves on first, because a repeated release that stamped the region again at the
    // same second would leave the dump unchanged and go unnoticed.
    s_now += 5;
    EXPECT_EQ(release(opRelease, address, "", other.pid()).release.rc, 0);
    EXPECT_EQ(release(opRelease, address, "", 4242).release.rc, 0);
    EXPECT_EQ(storeText(), before);

    // Since d_self stayed on the segment's client list through its release, coming back gives it
    // no new id.
    EXPECT_EQ(attach("region", d_self).allocate.sharedMemoryId, 0u);
}

// A process that has ended may still have references on a region until they are dropped. Such
// references must not count as use when the last live holder releases.
TEST_F(ReleaseTest, ReferencesOfAnEndStillBeingDroppedDoNotKeepTheRegionInUse) {
    OtherClient other;
    const PymAddressWord address = create("region", 100, d_self);
    attach("region", other.pid());
    other.end();
    // The end is found but its references wait for their slice.
    pym::store::beginEnd(other.pid(), static_cast<std::int32_t>(s_now));
    ASSERT_TRUE(pym::store::hasPendingEnds());

    // Separates the time of the end from the time of the release, so that the stamp shows which of
    // the two set it.
    s_now += 5;
    EXPECT_EQ(release(opRelease, address, "", d_self).release.rc, 0);
    EXPECT_EQ(timeReleased("region"), s_now) << "released by the last live holder, at its time";
    // With an unlimited budget one call drops the reference left by the ended process and returns
    // false. The region is already stamped, and this late drop must not change the stamp.
    EXPECT_FALSE(pym::store::dropEndedRefs(pym::store::WorkBudget::unlimited()));
    EXPECT_EQ(timeReleased("region"), s_now);
    EXPECT_EQ(region("region").getClientRefHead(), nullptr);
}

// An allocator that releases before complete leaves contents nobody has finished writing. The name
// must then be free for a new allocator rather than answered as existing or as being initialised.
// Both operations are tried, each by address and by prefix.
TEST_F(ReleaseTest, ARegionGivenUpBeforeCompleteIsNeverAnsweredAsExisting) {
    struct Case {
        std::int32_t op;
        bool byAddress;
    };
    int n = 0;
    for (const Case& c : {Case{opRelease, true}, Case{opRelease, false}, Case{opReleaseNow, true},
                          Case{opReleaseNow, false}}) {
        // Each case needs a fresh name, "half0" to "half3", because the last step of a case leaves
        // its region existing.
        std::string name = "half";
        name += std::to_string(n++);
        SCOPED_TRACE(name);
        const PymAllIpcParms first = allocate(name.c_str(), 100, d_self);
        ASSERT_EQ(first.allocate.status, Pym::doesNotExist);
        const PymAddressWord address = first.allocate.serverSharedMemory;
        // Address 0 selects release by prefix; with a real address the prefix is left empty.
        EXPECT_EQ(release(c.op, c.byAddress ? address : 0, c.byAddress ? "" : name.c_str(), d_self)
                      .release.rc,
                  0);
        EXPECT_EQ(attach(name.c_str(), d_self).allocate.status, Pym::doesNotExist);
        EXPECT_EQ(query(name.c_str()).query.status, Pym::doesNotExist);
        // A late complete by the one who gave up must fail, or it would bring the abandoned region
        // back.
        EXPECT_EQ(complete(address, d_self).complete.rc, -1);
        // The next allocator initialises it; once complete and released, it is kept as any.
        const PymAllIpcParms next = allocate(name.c_str(), 100, d_self);
        EXPECT_EQ(next.allocate.status, Pym::doesNotExist);
        EXPECT_EQ(complete(next.allocate.serverSharedMemory, d_self).complete.rc, 0);
        release(c.op, next.allocate.serverSharedMemory, "", d_self);
        // The contrast to the start of the case: once completed, a released region is still found
        // by name, even after releaseNow.
        EXPECT_EQ(allocate(name.c_str(), 100, d_self).allocate.status, Pym::exists);
    }
}

TEST_F(ReleaseTest, ReleaseByPrefixTouchesOnlyTheCallersMatchingReferences) {
    OtherClient other;
    create("app.one", 10, d_self);
    create("app.two", 10, d_self);
    create("other", 10, d_self);
    attach("app.two", other.pid());

    EXPECT_EQ(release(opRelease, 0, "app.", d_self).release.rc, 0);
    EXPECT_EQ(timeReleased("app.one"), s_now);
    // The prefix also matches "app.two" and removes the caller's reference there, but the other
    // process still holds one, so no stamp is set.
    EXPECT_EQ(timeReleased("app.two"), 0);
    EXPECT_TRUE(region("app.two").hasClientRef(other.pid()));
    EXPECT_EQ(timeReleased("other"), 0);

    // Address 0 with an empty prefix matches all names, yet it drops the caller's references
    // alone. "other" loses its last one; "app.two" keeps the one of the other process.
    release(opRelease, 0, "", d_self);
    EXPECT_EQ(timeReleased("other"), s_now);
    EXPECT_EQ(timeReleased("app.two"), 0);
    EXPECT_TRUE(region("app.two").hasClientRef(other.pid()));

    EXPECT_EQ(release(opRelease, 0, "nothing", d_self).release.rc, 0);
}

TEST_F(ReleaseTest, ReleaseNowStampsOneAndIsFoundAgainBeforeAnyReclaim) {
    const PymAddressWord address = create("region", 100, d_self);
    EXPECT_EQ(release(opReleaseNow, address, "", d_self).release.rc, 0);
    // The stamp is 1 instead of the current time: not 0, so the region counts as released, but old
    // enough for a reclaim in the same second. Until a reclaim runs, the name can still be
    // attached.
    EXPECT_EQ(timeReleased("region"), 1);
    EXPECT_EQ(region("region").getBlock()->getOldestReleased(), 1u);

    PymAllIpcParms b = attach("region", d_self);
    EXPECT_EQ(b.allocate.status, Pym::exists);
    EXPECT_EQ(timeReleased("region"), 0);

    release(opReleaseNow, 0, "reg", d_self);
    EXPECT_EQ(timeReleased("region"), 1);
}

// A small default segment, so that one region fills it and the next allocation needs room.
class ReuseTest : public RequestsTest {
  protected:
    static constexpr std::uint32_t segmentSize = 4096;
    // Region and header together take exactly 4096 bytes, so no second region fits beside it and a
    // further allocation must either reclaim or make a new segment.
    static constexpr std::uint32_t fill = segmentSize - PymSubAllocation::headerSize;
    void SetUp() override {
        RequestsTest::SetUp();
        PymAllocationBlockList::s_defaultSegmentSize = segmentSize;
    }
    // Tells the two outcomes apart: an unchanged count means that room was reused, a higher one
    // that a segment was added.
    static int blockCount() {
        int n = 0;
        for (PymAllocationBlock* p = pym::store::blockList().getHead(); p; p = p->getNext())
            ++n;
        return n;
    }
};

// A region's age must exceed the time-out. With time-out 0, an age of 0 seconds keeps the region
// and an age of 1 second lets it go.
TEST_F(ReuseTest, WithTimeOutZeroARegionReleasedInAnEarlierSecondIsReclaimed) {
    const PymAddressWord a = create("a", fill, d_self);
    release(opRelease, a, "", d_self);

    // Released in the current second: kept, and a new segment is made.
    const PymAddressWord b = create("b", fill, d_self);
    EXPECT_EQ(blockCount(), 2);
    EXPECT_EQ(query("a").query.status, Pym::exists);
    release(opRelease, b, "", d_self);

    // Both "a" and "b" are now a second old and could be reclaimed, but "c" needs the room of one
    // block and the first block provides it.
    s_now += 1;
    PymAllIpcParms c = allocate("c", fill, d_self);
    EXPECT_EQ(c.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(c.allocate.serverSharedMemory, a);  // a's room, in the first block
    EXPECT_EQ(blockCount(), 2);
    EXPECT_EQ(query("a").query.status, Pym::doesNotExist);
    EXPECT_EQ(attach("a", d_self).allocate.status, Pym::doesNotExist);
    EXPECT_EQ(query("b").query.status, Pym::exists);  // its block was not needed

    PymAllIpcParms again = allocate("a", 10, d_self);
    EXPECT_EQ(again.allocate.status, Pym::doesNotExist);  // a new region of the old name
}

TEST_F(ReuseTest, WithTimeOutSixtyARecentReleaseSurvivesWithItsContents) {
    ASSERT_EQ(timeout(PymAllIpcParms::opMemoryTimeout, 60).timeout.timeout, 0);
    const PymAddressWord a = create("a", fill, d_self);
    // Five bytes are the four letters and the terminating zero that the string comparison below
    // depends on.
    std::memcpy(reinterpret_cast<void*>(a), "kept", 5);
    release(opRelease, a, "", d_self);

    // 30 seconds is within the 60, so "b" cannot have the room of "a" and gets a second segment.
    s_now += 30;
    create("b", fill, d_self);
    EXPECT_EQ(blockCount(), 2);
    PymAllIpcParms b = attach("a", d_self);
    EXPECT_EQ(b.allocate.status, Pym::exists);
    EXPECT_EQ(b.allocate.serverSharedMemory, a);
    EXPECT_STREQ(reinterpret_cast<const char*>(a), "kept");

    // Released longer ago than the time-out: reclaimed.
    release(opRelease, a, "", d_self);
    // The attach cleared the first stamp, so the age counts from the second release: 61 seconds,
    // just over the limit of 60.
    s_now += 61;
    EXPECT_EQ(allocate("c", fill, d_self).allocate.serverSharedMemory, a);
    EXPECT_EQ(blockCount(), 2);
}

TEST_F(ReuseTest, ReleaseNowIsReclaimedByTheFirstReclaim) {
    const PymAddressWord a = create("a", fill, d_self);
    release(opReleaseNow, a, "", d_self);
    // The clock has not moved. After a plain release "a" would be kept and a second block made;
    // the stamp of 1 lets this request take its room at once.
    PymAllIpcParms c = allocate("c", fill, d_self);  // the same second
    EXPECT_EQ(c.allocate.serverSharedMemory, a);
    EXPECT_EQ(blockCount(), 1);
    EXPECT_TRUE(region("a").isNull());
}

}  // namespace
}  // namespace pymtest
