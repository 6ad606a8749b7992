// allocation_block_test.cpp - carving, first fit, the largest-free record, merging, release times.
#include <gtest/gtest.h>

#include <random>

#include "store_fixture.h"

namespace pymtest {
namespace {

using Region = BlockLayout::Region;

// Drives a single segment through its block object, without the block list that normally chooses
// it. A layout is either one fresh segment or a row of regions, each given as a size and whether
// it is free. The tests carve, free, release or reclaim, then compare sizes, offsets and the
// block's two records, the largest free size and the oldest release time. Most finish with the
// fixture's consistency check, so a change that gets the sizes right but damages a chain still
// fails.
TEST(AllocationBlock, FreshSegmentSplitsBehindFirstRegion) {
    constexpr std::uint32_t S = 4096;
    BlockLayout layout(S);
    PymAllocationBlock& block = layout.block();
    ASSERT_NE(block.getAddress(), nullptr);
    EXPECT_EQ(block.getMaxFree(), S - H);
    EXPECT_EQ(layout.freeSizes(), std::vector<std::uint32_t>{S - H});

    PymSubAllocation r = block.allocate(100);
    ASSERT_TRUE(r);
    EXPECT_EQ(layout.offsetOf(r), 0u);
    EXPECT_EQ(r.dataAddress(), r.address() + H);
    EXPECT_EQ(r.getSize(), 100u);
    EXPECT_EQ(r.getRequestedSize(), 100u);
    EXPECT_EQ(r.getTimeReleased(), PymSubAllocation::beingInitialized);
    EXPECT_EQ(block.getAllocatedChain(), r);
    PymSubAllocation f = block.getFreeChain();
    // The split puts a new free header right behind the 100 data bytes. Two headers now come out
    // of the segment: with H = 32, 4096 - 64 - 100 leaves 3932 free bytes.
    EXPECT_EQ(layout.offsetOf(f), H + 100);  // 132 on a 32-bit build
    EXPECT_EQ(f.getSize(), S - 2 * H - 100);
    EXPECT_FALSE(f.getNext());
    EXPECT_EQ(block.getMaxFree(), S - 2 * H - 100);
    expectConsistent(block);
}

// Carving from a free region of 1000 bytes: a split needs more than the request plus a header.
TEST(AllocationBlock, WholeRegionTakenUnlessRoomForAFreeHeader) {
    struct Case {
        // With H = 32, a request of 968 plus a header uses exactly 1000 and leaves nothing, so the
        // whole region is taken; 967 leaves one byte, which is enough for a free region of size 1.
        std::uint32_t request;
        bool splits;
    } cases[] = {{1000, false}, {1000 - H, false}, {1000 - H + 1, false}, {1000 - H - 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        BlockLayout layout({{1000, true}, {10, false}});
        PymSubAllocation r = layout.block().allocate(c.request);
        ASSERT_TRUE(r);
        // The requested size is kept apart from the real one: a request of 968 here gets a region
        // of 1000.
        EXPECT_EQ(r.getRequestedSize(), c.request);
        if (c.splits) {
            EXPECT_EQ(r.getSize(), c.request);
            EXPECT_EQ(layout.freeSizes(), std::vector<std::uint32_t>{1});
        } else {
            EXPECT_EQ(r.getSize(), 1000u);
            EXPECT_TRUE(layout.freeSizes().empty());
        }
        expectConsistent(layout.block());
    }
}

// First fit in address order, and what becomes of d_maxFree (with its understatement).
TEST(AllocationBlock, FindFreeFirstFitAndMaxFreeRule) {
    struct Case {
        const char* what;
        std::uint32_t first, second, request;
        std::uint32_t takenOffset;  // 0: the first free region, 1: the second
        // The record changes only when the largest region was carved and no equal one is left. The
        // second largest replaces it if it is above the old size less the request; otherwise the
        // remainder does. With H = 32, carving 200 from 1000 compares with 800: 900 is above it
        // and becomes the record, but 790 is not, so the record is 768 although 790 bytes are free
        // in one piece.
        std::uint32_t maxFreeAfter;
    } cases[] = {
        {"smaller first region still fits", 250 + H + 18, 1000, 250, 0, 1000},
        {"next largest becomes the record", 1000, 900, 200, 0, 900},
        {"790 not above 800: record understates", 1000, 790, 200, 0, 1000 - 200 - H},
        {"two of the largest size: record stays", 1000, 1000, 200, 0, 1000},
        {"first too small: the second is taken", 100, 1000, 200, 1, 1000 - 200 - H},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockLayout layout({{c.first, true}, {10, false}, {c.second, true}, {10, false}});
        PymAllocationBlock& block = layout.block();
        ASSERT_EQ(block.getMaxFree(), std::max(c.first, c.second));
        PymSubAllocation r = block.allocate(c.request);
        ASSERT_TRUE(r);
        // takenOffset counts free regions only; the region in use between them makes the second
        // free one number 2 of the layout.
        EXPECT_EQ(r, layout.region(c.takenOffset == 0 ? 0 : 2));
        EXPECT_EQ(block.getMaxFree(), c.maxFreeAfter);
        expectConsistent(block);
    }
}

TEST(AllocationBlock, SplitLeavesRemainderWhereTheRegionWas) {
    BlockLayout layout({{250 + H + 18, true}, {10, false}, {1000, true}, {10, false}});
    PymSubAllocation r = layout.block().allocate(250);
    // The remainder keeps the carved region's place in the chain, so 18 comes before 1000 and
    // address order holds without a new search.
    EXPECT_EQ(layout.freeSizes(), (std::vector<std::uint32_t>{18, 1000}));
    EXPECT_EQ(layout.offsetOf(layout.block().getFreeChain()), layout.offsetOf(r) + H + 250);
}

TEST(AllocationBlock, FreeingMergesAdjacentRegions) {
    struct Case {
        const char* what;
        std::vector<int> order;  // regions 0..2 freed in this order; region 3 stays in use
        // A merge turns the upper region's header into data, so each join adds H: with H = 32, 100
        // and 200 become 332, and all three become 664.
        std::vector<std::uint32_t> freeAfter;
    } cases[] = {
        {"lower then upper", {0, 1}, {100 + 200 + H}},
        {"upper then lower", {1, 0}, {100 + 200 + H}},
        {"between two free neighbours", {0, 2, 1}, {100 + 200 + 300 + 2 * H}},
        {"not adjacent", {0, 2}, {100, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockLayout layout({{100, false}, {200, false}, {300, false}, {10, false}});
        for (int i : c.order)
            layout.block().free(layout.region(i));
        EXPECT_EQ(layout.freeSizes(), c.freeAfter);
        EXPECT_EQ(layout.block().getMaxFree(),
                  *std::max_element(c.freeAfter.begin(), c.freeAfter.end()));
        expectConsistent(layout.block());
    }
}

TEST(AllocationBlock, OldestReleasedIgnoresRegionsInUseAndBeingInitialised) {
    struct Case {
        std::vector<std::int32_t> stamps;
        // Stamps 0 and -1 mark regions that are not released and must not count as times; a result
        // of 0 means that nothing is released.
        std::uint32_t oldest;
    } cases[] = {
        {{1000, 900, -1}, 900}, {{0, -1, 0}, 0}, {{1000, 1, 0}, 1},  // releaseNow stamps 1
    };
    for (const Case& c : cases) {
        BlockLayout layout({{100, false}, {100, false}, {100, false}});
        for (std::size_t i = 0; i < c.stamps.size(); ++i)
            layout.region(i).setTimeReleased(c.stamps[i]);
        layout.block().updateOldestReleased();
        EXPECT_EQ(layout.block().getOldestReleased(), c.oldest);
        layout.block().release(layout.region(2), 5);
        // A record of 0 must be read as none, not as an earlier time: releasing at 5 turns 900 and
        // 0 into 5, but leaves 1 alone.
        EXPECT_EQ(layout.block().getOldestReleased(),
                  std::min<std::uint32_t>(c.oldest ? c.oldest : 5, 5));
    }
}

// Which released regions a reclaim frees: released strictly before the cut-off, lowest
// address first, until a free region of the size needed exists.
TEST(AllocationBlock, FreeEnoughReleasedMemoryFreesOnlyOldReleasesInAddressOrder) {
    constexpr std::int32_t cutOff = 5000;
    // For 100 bytes, region 0 (4999) comes first and is enough, so region 4 stays although its
    // stamp 1 is far older. The largest size can never be met, so regions 0, 4 and 5 all go and
    // the return value is 1. Region 1 stays in both cases, because 5000 equals the cut-off.
    const std::vector<std::int32_t> stamps = {cutOff - 1, cutOff, 0, -1, 1, cutOff - 2};
    struct Case {
        std::uint32_t sizeNeeded;
        std::vector<bool> freed;
        int notEnough;
        std::uint32_t oldestAfter;
    } cases[] = {
        {100, {true, false, false, false, false, false}, 0, 1},
        {0xFFFFFFFF, {true, false, false, false, true, true}, 1, cutOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeNeeded);
        std::vector<Region> regions(stamps.size(), Region{100, false});
        BlockLayout layout(regions);
        for (std::size_t i = 0; i < stamps.size(); ++i)
            layout.region(i).setTimeReleased(stamps[i]);
        layout.block().updateOldestReleased();
        EXPECT_EQ(layout.block().freeEnoughReleasedMemory(cutOff, c.sizeNeeded), c.notEnough);
        std::vector<bool> freed;
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            bool isAllocated = false;
            // The chain is searched instead of reading the region's header, since a freed region
            // may have been merged into its neighbour and its header is then plain data.
            for (PymSubAllocation r = layout.block().getAllocatedChain(); r; r = r.getNext())
                isAllocated = isAllocated || r == layout.region(i);
            freed.push_back(!isAllocated);
        }
        EXPECT_EQ(freed, c.freed);
        EXPECT_EQ(layout.block().getOldestReleased(), c.oldestAfter);
        expectConsistent(layout.block());
    }
}

// Any sequence of carving and freeing keeps both chains sorted and the segment tiled.
TEST(AllocationBlock, ChainsStaySortedUnderRandomSequences) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        // The raw generator output is used with a fixed seed, so a failing sequence can be
        // repeated with any standard library.
        std::mt19937 random(seed);
        BlockLayout layout(64 * 1024);
        PymAllocationBlock& block = layout.block();
        ASSERT_NE(block.getAddress(), nullptr);
        std::vector<PymSubAllocation> live;
        for (int step = 0; step < 400; ++step) {
            bool carve = live.empty() || random() % 3 != 0;
            std::uint32_t size = random() % 700;
            // The record may be too low but must not be too high, so a size within it has to be
            // served. When it is not within it, the step frees a region instead. Size 0 is among
            // the requests.
            if (carve && block.getMaxFree() >= size) {
                live.push_back(block.allocate(size));
                ASSERT_TRUE(live.back());
            } else if (!live.empty()) {
                std::size_t i = random() % live.size();
                block.free(live[i]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            }
            expectConsistent(block);
            // The first broken step ends the run, before later steps bury it in follow-on
            // failures. The failure flag stays set, so later seeds stop after one step as well.
            if (::testing::Test::HasFailure())
                break;
        }
    }
}

TEST(AllocationBlock, FindAllocatedAcceptsOnlyDataAddressesOfItsRegions) {
    BlockLayout layout({{100, false}, {50, true}, {60, false}});
    PymAllocationBlock& block = layout.block();
    PymAddressWord base = reinterpret_cast<PymAddressWord>(block.getAddress());
    PymSubAllocation used = layout.region(0);
    EXPECT_EQ(block.findAllocated(used.dataAddress()), used);
    EXPECT_EQ(block.findAllocated(layout.region(2).dataAddress()), layout.region(2));
    // The segment's base is the first region's header, not its data, and region 1 is free, so its
    // data address is refused too.
    for (PymAddressWord bad :
         {PymAddressWord{0}, base, used.dataAddress() + 1, layout.region(1).dataAddress(),
          base + block.getSize(), ~PymAddressWord{0}, base - H})
        EXPECT_FALSE(block.findAllocated(bad)) << std::hex << bad;
}

}  // namespace
}  // namespace pymtest
