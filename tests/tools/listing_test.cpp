// The rows of `pymctl ls`: region states, segment sizes and free space worked out from a dump,
// and their table and JSON forms.
#include "listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pymctl {
namespace {

// One segment of 1000 bytes with header size 40: regions "b" (in use, 100 bytes, pids 5 and 6),
// "a" (being initialised, 60), "c" (released at 1766415845, 200), then 480 free bytes.
// A second segment of 2000 + 40 bytes filled by "big" (releaseNow).
DumpReport sampleReport() {
    DumpReport r;
    r.names = {{1, 0x10, 0, 0, 0x1000, "b"},
               {2, 0x20, 0, 0, 0x108c, "a"},
               {2, 0x30, 0, 0, 0x10f0, "c"},
               {9, 0x40, 0, 0, 0x5000, "big"}};
    DumpBlock first;
    first.address = 0x900;
    first.clientPids = {5, 6};
    first.allocated = {{0x1000, 0, 0x108c, 100, 0, {6, 5, 6}},
                       {0x108c, 0x1000, 0x10f0, 60, -1, {5}},
                       {0x10f0, 0x108c, 0, 200, 1766415845, {}}};
    first.free = {{0x11e0, 0, 0, 480}};
    DumpBlock second;
    second.address = 0x980;
    second.allocated = {{0x5000, 0, 0, 2000, 1, {}}};
    r.blocks = {first, second};
    return r;
}

TEST(Listing, RegionsSortedWithStatesAndDistinctClients) {
    Listing listing = buildListing(sampleReport(), "");
    ASSERT_EQ(listing.regions.size(), 4u);
    EXPECT_EQ(listing.regions[0].name, "a");
    EXPECT_EQ(listing.regions[0].state, RegionState::beingInitialized);
    EXPECT_EQ(listing.regions[1].name, "b");
    EXPECT_EQ(listing.regions[1].state, RegionState::inUse);
    EXPECT_EQ(listing.regions[1].clientPids, (std::vector<int>{6, 5}));
    EXPECT_EQ(listing.regions[1].size, 100u);
    EXPECT_EQ(listing.regions[2].name, "big");
    EXPECT_EQ(listing.regions[2].segment, 1);
    EXPECT_EQ(listing.regions[3].state, RegionState::released);
    EXPECT_EQ(listing.regions[3].timeReleased, 1766415845);
}

TEST(Listing, SegmentSizeAndFreeSpaceFromTheHeaderGap) {
    Listing listing = buildListing(sampleReport(), "");
    ASSERT_EQ(listing.segments.size(), 2u);
    EXPECT_EQ(listing.segments[0].base, 0x1000u);
    EXPECT_EQ(listing.segments[0].size, 4 * 40u + 100 + 60 + 200 + 480);
    EXPECT_EQ(listing.segments[0].freeBytes, 480u);
    EXPECT_EQ(listing.segments[0].largestFree, 480u);
    EXPECT_EQ(listing.segments[0].regions, 3);
    EXPECT_EQ(listing.segments[1].size, 40u + 2000);  // the gap of the first segment holds
    EXPECT_EQ(listing.segments[1].freeBytes, 0u);
}

TEST(Listing, PrefixSelectsRegionsButKeepsEverySegment) {
    Listing listing = buildListing(sampleReport(), "b");
    ASSERT_EQ(listing.regions.size(), 2u);
    EXPECT_EQ(listing.regions[0].name, "b");
    EXPECT_EQ(listing.regions[1].name, "big");
    EXPECT_EQ(listing.segments.size(), 2u);
    EXPECT_TRUE(buildListing(sampleReport(), "x").regions.empty());
}

TEST(Listing, WithoutNeighboursTheBuildsHeaderSizeIsUsed) {
    DumpReport r;
    r.blocks.push_back({0x900, {}, {{0x5000, 0, 0, 2000, 0, {}}}, {}});
    EXPECT_EQ(buildListing(r, "").segments[0].size, defaultRegionHeaderBytes() + 2000u);
    EXPECT_EQ(defaultRegionHeaderBytes(), sizeof(void*) == 4 ? 32u : 52u);
}

TEST(Listing, ReleaseTimes) {
    EXPECT_EQ(releaseTimeText(1766415845), "2025-12-22T15:04:05Z");
    EXPECT_EQ(releaseTimeText(1), "releaseNow");
}

TEST(Listing, TableShowsEveryColumn) {
    Listing listing = buildListing(sampleReport(), "");
    listing.regions[1].requestedSize = 90;
    std::string table = formatTable(listing);
    EXPECT_NE(table.find("NAME"), std::string::npos);
    EXPECT_NE(table.find("being initialised"), std::string::npos);
    EXPECT_NE(table.find("2025-12-22T15:04:05Z"), std::string::npos);
    EXPECT_NE(table.find("releaseNow"), std::string::npos);
    EXPECT_NE(table.find("5,6"), std::string::npos);
    EXPECT_NE(table.find(" 90 "), std::string::npos);
    EXPECT_EQ(formatTable(Listing{}), "no regions\n\nno segments\n");
}

TEST(Listing, JsonCarriesTheSameFacts) {
    Listing listing = buildListing(sampleReport(), "");
    listing.regions[1].requestedSize = 90;
    auto j = nlohmann::json::parse(formatJson(listing, "ORUINI"));
    EXPECT_EQ(j["sharedResourceName"], "ORUINI");
    ASSERT_EQ(j["regions"].size(), 4u);
    EXPECT_EQ(j["regions"][0]["state"], "beingInitialized");
    EXPECT_TRUE(j["regions"][0]["requestedSize"].is_null());
    EXPECT_EQ(j["regions"][1]["requestedSize"], 90);
    EXPECT_EQ(j["regions"][1]["clients"], 2);
    EXPECT_EQ(j["regions"][3]["releasedAt"], 1766415845);
    EXPECT_EQ(j["segments"][0]["free"], 480);
    EXPECT_EQ(j["segments"][0]["address"], "0x1000");
}

TEST(Listing, JsonSurvivesNamesThatAreNotUtf8) {
    DumpReport r;
    r.names = {{0, 0x10, 0, 0, 0x1000, "\xff\xfe"}};
    EXPECT_NO_THROW(nlohmann::json::parse(formatJson(buildListing(r, ""), "X")));
}

}  // namespace
}  // namespace pymctl
