// memory_test.cpp - the memory the server maps: a ceiling on all segments together, and segments
// that a reclaim leaves empty given back.
#include <random>
#include <string>

#include "requests/requests_fixture.h"
#include "support/settings_location.h"

namespace pymtest {
namespace {

class MemoryTest : public RequestsTest {
  protected:
    static constexpr std::uint32_t segment = 4096;
    void SetUp() override {
        RequestsTest::SetUp();
        PymAllocationBlockList::s_defaultSegmentSize = segment;
    }
    static int blockCount() {
        int n = 0;
        for (PymAllocationBlock* b = pym::store::blockList().getHead(); b; b = b->getNext())
            ++n;
        return n;
    }
    static std::uint64_t mapped() { return pym::store::blockList().mappedBytes(); }
};

TEST_F(MemoryTest, AllocateBeyondTheCeilingFindsNoRoomUntilRoomIsFreed) {
    pym::store::setMemoryCeiling(3 * segment);
    const std::uint32_t fill = segment - PymSubAllocation::headerSize;
    PymAddressWord first = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string name = std::string("full").append(std::to_string(i));
        PymAllIpcParms b = allocate(name.c_str(), fill, d_self);
        ASSERT_EQ(b.allocate.status, Pym::doesNotExist) << i;
        ASSERT_NE(b.allocate.serverSharedMemory, 0u) << i;
        if (i == 0)
            first = b.allocate.serverSharedMemory;
    }
    EXPECT_EQ(mapped(), 3u * segment);

    // A full store answers as any full store: status 0, no address, nothing changed.
    for (std::uint32_t size : {1u, fill, 2 * segment}) {
        const std::string before = storeText();
        PymAllIpcParms b = allocate("more", size, d_self);
        EXPECT_EQ(b.allocate.status, Pym::doesNotExist) << size;
        EXPECT_EQ(b.allocate.serverSharedMemory, 0u) << size;
        EXPECT_EQ(b.allocate.sharedMemoryId, 0u) << size;
        EXPECT_EQ(static_cast<std::uint32_t>(b.allocate.rc), untouchedWord) << size;
        EXPECT_EQ(storeText(), before) << size;
    }

    // Released regions are reclaimed within the ceiling.
    release(PymAllIpcParms::opReleaseNow, first, "", d_self);
    PymAllIpcParms b = allocate("more", 100, d_self);
    EXPECT_EQ(b.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(b.allocate.serverSharedMemory, first);
    EXPECT_EQ(mapped(), 3u * segment);
}

TEST_F(MemoryTest, SegmentsAReclaimLeavesEmptyAreGivenBackExceptTheFirst) {
    const std::uint32_t fill = segment - PymSubAllocation::headerSize;
    PymAddressWord regions[4];
    for (int i = 0; i < 4; ++i) {
        const std::string name = std::string("r").append(std::to_string(i));
        regions[i] = create(name.c_str(), fill, d_self);
    }
    ASSERT_EQ(blockCount(), 4);
    // The first three segments are emptied by the reclaim of the next request that finds no
    // room; the last keeps its region in use.
    for (int i : {0, 1, 2})
        release(PymAllIpcParms::opReleaseNow, regions[i], "", d_self);
    const PymAllocationBlock* last = pym::store::blockList().getTail();
    PymAllIpcParms b = allocate("big", 2 * segment, d_self);
    ASSERT_EQ(b.allocate.status, Pym::doesNotExist);
    // The reclaim freed all three; the first stays (empty), the second and third are gone.
    EXPECT_EQ(blockCount(), 3);
    EXPECT_EQ(pym::store::blockList().getHead()->allocatedCount(), 0u);
    EXPECT_EQ(pym::store::blockList().getHead()->getNext(), last);
    EXPECT_EQ(mapped(), 2u * segment + (2 * segment + PymSubAllocation::headerSize));
    EXPECT_TRUE(region("r0").isNull());
    EXPECT_EQ(query("r3").query.status, Pym::exists);
    // A region released too recently for the reclaim keeps its segment.
    release(PymAllIpcParms::opRelease, regions[3], "", d_self);
    EXPECT_EQ(allocate("big2", 3 * segment, d_self).allocate.status, Pym::doesNotExist);
    EXPECT_EQ(query("r3").query.status, Pym::exists);
    EXPECT_EQ(blockCount(), 4);
}

TEST_F(MemoryTest, RandomSizesFromOneClientDoNotGrowTheMappingsWithoutBound) {
    std::mt19937 random(7);
    std::uint64_t largest = 0;
    for (int i = 0; i < 400; ++i) {
        const std::uint32_t size = 1 + random() % (64 * segment);
        const std::string name = std::string("n").append(std::to_string(i));
        PymAllIpcParms b = allocate(name.c_str(), size, d_self);
        ASSERT_NE(b.allocate.serverSharedMemory, 0u) << i;
        release(PymAllIpcParms::opReleaseNow, b.allocate.serverSharedMemory, "", d_self);
        largest = std::max(largest, mapped());
    }
    // Released at once, each region is reclaimed by the next request that needs room; what is
    // mapped stays near one request's worth instead of the sum of them all.
    EXPECT_LE(largest, 3u * 64 * segment);
}

TEST_F(MemoryTest, CeilingComesFromTheSettingsOrIsHalfThePhysicalMemory) {
    SettingsLocation settings;
    const std::uint64_t half = pym::platform::physicalMemoryBytes() / 2;
    ASSERT_GT(half, 0u);
    const struct {
        const char* text;
        std::uint64_t ceiling;
    } cases[] = {
        {nullptr, half},          {"1048576", 1048576},       {"8589934592000", 8589934592000},
        {"0", half},              {"-5", half},               {"12 MB", half},
        {"", half},               {"99999999999999999999", ~std::uint64_t{0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        if (c.text)
            settings.setValue("MemoryCeiling", c.text);
        pym::store::setMemoryCeiling(0);  // read again
        EXPECT_EQ(pym::store::memoryCeiling(), c.ceiling);
    }
}

}  // namespace
}  // namespace pymtest
