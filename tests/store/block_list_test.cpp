// block_list_test.cpp - choosing a block, new segments, and the timed reclaim.
#include <gtest/gtest.h>

#include <cstring>

#include "store_fixture.h"

namespace pymtest {
namespace {

class BlockList : public StoreTest {};

TEST_F(BlockList, FirstAllocationMakesADefaultSegment) {
    PymAllocationBlock* block = blocks().findFree(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->getSize(), 1048576u);
    EXPECT_EQ(block->getMaxFree(), 1048576u - H);
    EXPECT_EQ(blocks().findFree(100), block);  // room left: the same block
    EXPECT_EQ(blockCount(), 1);
}

TEST_F(BlockList, SegmentSizeForLargeRequests) {
    struct Case {
        std::uint32_t request;
        std::uint32_t segmentSize;
    } cases[] = {
        {1048576 - H, 1048576},          // fills a default segment exactly
        {1048576 - H + 1, 1048576 + 1},  // a segment of its own, one header larger
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        pym::store::reset();
        PymSubAllocation r = allocateNamed("big", c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.getBlock()->getSize(), c.segmentSize);
        EXPECT_FALSE(r.getBlock()->getFreeChain()) << "the region fills its segment";
        EXPECT_EQ(r.getSize(), c.request);
        expectConsistent(*r.getBlock());
    }
}

TEST_F(BlockList, SizeThatOverflowsWithTheHeaderFindsNoRoomAndReclaimsNothing) {
    PymSubAllocation old = allocateNamed("old", 100);
    old.getBlock()->release(old, 1);  // reclaimable by anything that needs room
    for (std::uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFFu - H + 1}) {
        EXPECT_EQ(blocks().findFree(size), nullptr) << size;
    }
    EXPECT_EQ(blockCount(), 1);
    EXPECT_EQ(findNamed("old"), old) << "no reclaim for a request that can never fit";
}

TEST_F(BlockList, BlockWhoseRecordEqualsTheRequestIsPassedOver) {
    PymSubAllocation a = allocateNamed("a", 1000);
    PymAllocationBlock* first = a.getBlock();
    std::uint32_t rest = first->getMaxFree();
    ASSERT_EQ(rest, 1048576u - 2 * H - 1000);
    PymSubAllocation b = allocateNamed("b", rest);
    EXPECT_NE(b.getBlock(), first);
    EXPECT_EQ(blockCount(), 2);
}

// A store of one-region segments; "a" released some time ago, then "b" needs room.
TEST_F(BlockList, TimedReclaim) {
    struct Case {
        const char* what;
        std::int32_t memoryTimeout;
        std::int64_t releasedAgo;  // -1: released by releaseNow (stamp 1)
        bool reclaimed;
    } cases[] = {
        {"earlier second, time-out 0", 0, 1, true},
        {"current second, time-out 0", 0, 0, false},
        {"30 s ago, time-out 60", 60, 30, false},
        {"60 s ago, time-out 60", 60, 60, false},
        {"61 s ago, time-out 60", 60, 61, true},
        {"releaseNow, time-out 0", 0, -1, true},
        {"releaseNow, time-out longer than the epoch", 2'000'000'000, -1, false},
        {"negative time-out", -5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pym::store::reset();
        pym::store::setClock(fakeClock);
        PymAllocationBlockList::s_defaultSegmentSize = H + 100;
        Pym::s_memoryTimeout = c.memoryTimeout;

        PymSubAllocation a = allocateNamed("a", 100);
        ASSERT_TRUE(a);
        std::memcpy(reinterpret_cast<void*>(a.dataAddress()), "old contents", 13);
        std::int32_t stamp =
            c.releasedAgo < 0 ? 1 : now() - static_cast<std::int32_t>(c.releasedAgo);
        a.getBlock()->release(a, stamp);

        PymSubAllocation b = allocateNamed("b", 100);
        ASSERT_TRUE(b);
        if (c.reclaimed) {
            EXPECT_EQ(blockCount(), 1);
            EXPECT_EQ(b, a) << "b takes the freed region";
            EXPECT_FALSE(findNamed("a")) << "a reclaimed region loses its name";
            EXPECT_EQ(a.getBlock()->getOldestReleased(), 0u);
        } else {
            EXPECT_EQ(blockCount(), 2);
            EXPECT_EQ(findNamed("a"), a);
            EXPECT_STREQ(reinterpret_cast<const char*>(a.dataAddress()), "old contents");
        }
        expectConsistent(*a.getBlock());
    }
}

// Released regions are freed from the lowest address until enough is free, not oldest first.
TEST_F(BlockList, ReclaimFreesInAddressOrderUntilEnough) {
    PymAllocationBlockList::s_defaultSegmentSize = 3 * (H + 100);
    PymSubAllocation r[3];
    const char* names[] = {"low", "middle", "high"};
    for (int i = 0; i < 3; ++i)
        r[i] = allocateNamed(names[i], i == 2 ? 99 : 100);  // 99: the last fits the first pass
    ASSERT_EQ(blockCount(), 1) << "three regions in one segment";
    PymAllocationBlock* block = r[0].getBlock();
    block->release(r[0], now() - 5);
    block->release(r[1], now() - 100);  // older, but at a higher address
    block->release(r[2], now() - 50);
    EXPECT_EQ(block->getOldestReleased(), static_cast<std::uint32_t>(now() - 100));

    PymSubAllocation n = allocateNamed("new", 100);
    EXPECT_EQ(n, r[0]);
    EXPECT_FALSE(findNamed("low"));
    EXPECT_EQ(findNamed("middle"), r[1]);
    EXPECT_EQ(findNamed("high"), r[2]);
    EXPECT_EQ(block->getOldestReleased(), static_cast<std::uint32_t>(now() - 100));

    // A request that two neighbours together can hold frees both, merged.
    PymSubAllocation big = allocateNamed("big", 200 + H);
    EXPECT_EQ(big, r[1]);
    EXPECT_EQ(blockCount(), 1);
    EXPECT_EQ(block->getOldestReleased(), 0u);
}

// A block where even every old region is not enough loses them all; the next block serves.
TEST_F(BlockList, ReclaimThatIsNotEnoughStillFreesAndMovesOn) {
    PymAllocationBlockList::s_defaultSegmentSize = H + 100;
    PymSubAllocation a = allocateNamed("a", 100);
    PymSubAllocation big = allocateNamed("big", 300);
    ASSERT_EQ(blockCount(), 2);
    a.getBlock()->release(a, now() - 10);
    big.getBlock()->release(big, now() - 10);
    PymSubAllocation n = allocateNamed("n", 200);
    EXPECT_EQ(n, big);
    EXPECT_FALSE(findNamed("a")) << "freed although it could not serve";
    EXPECT_EQ(a.getBlock()->getFreeChain(), a);
}

}  // namespace
}  // namespace pymtest
