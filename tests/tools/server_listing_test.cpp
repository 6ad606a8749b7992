// Reading the server's listing: every record, names of any bytes back whole, and refusals of
// texts that are not whole listings.
#include "server_listing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pymctl {
namespace {

// Tests that feed listing texts to the parser, both as one string through parseListing and as a
// stream through readListing with a visitor. The sample is the shared good input: its fields are
// separated by spaces, names carry percent escapes, and the end line counts the records before it,
// here 2 segments, 3 regions and 1 reservation. A record added to the sample therefore needs its
// count raised too. The remaining tests check that escaping can be undone and that damaged texts
// raise ListingParseError with a fitting message.
const std::string sample =
    "norvanepym listing 1\n"
    "server 4242 60 -1 1766415845\n"
    "segment 0 0x7f00aa000000 1048576 1048000 1047000 2 11,12\n"
    "segment 1 0x7f00bb000000 2000032 0 0 1 -\n"
    "region 0 0x7f00aa000000 100 90 0 11,12,11 evil%0AClient%20Pids:%201%202%203\n"
    "region 1 0x7f00bb000000 2000000 2000000 1 - big\n"
    "region -1 0x10 0 0 0 - %FF%25\n"
    "reservation 13 job%09x\n"
    "end 2 3 1\n";

TEST(ServerListing, EveryRecordIsRead) {
    ServerListing l = parseListing(sample);
    EXPECT_EQ(l.serverPid, 4242);
    EXPECT_EQ(l.memoryTimeout, 60);
    EXPECT_EQ(l.serverTimeout, -1);
    EXPECT_EQ(l.now, 1766415845);
    // ASSERT rather than EXPECT, since the lines below index the vector and must not run when it
    // is too short.
    ASSERT_EQ(l.segments.size(), 2u);
    EXPECT_EQ(l.segments[0].base, 0x7f00aa000000u);
    EXPECT_EQ(l.segments[0].size, 1048576u);
    EXPECT_EQ(l.segments[0].freeBytes, 1048000u);
    EXPECT_EQ(l.segments[0].largestFree, 1047000u);
    EXPECT_EQ(l.segments[0].regions, 2);
    EXPECT_EQ(l.segments[0].clientPids, (std::vector<int>{11, 12}));
    // A lone "-" in the sample stands for an empty pid list.
    EXPECT_TRUE(l.segments[1].clientPids.empty());
    ASSERT_EQ(l.regions.size(), 3u);
    // The escaped line feed, %0A, keeps this name on one line of the listing; decoded, it holds a
    // real line feed and text that looks like a heading, yet stays one name.
    EXPECT_EQ(l.regions[0].name, "evil\nClient Pids: 1 2 3");
    EXPECT_EQ(l.regions[0].requestedSize, 90u);
    // Repeated pids stay, in the order listed: 11 appears twice.
    EXPECT_EQ(l.regions[0].referencePids, (std::vector<int>{11, 12, 11}));
    EXPECT_EQ(l.regions[1].timeReleased, 1);
    // Segment -1 is accepted although no segment record has that index.
    EXPECT_EQ(l.regions[2].segment, -1);
    EXPECT_EQ(l.regions[2].name, "\xff%");
    ASSERT_EQ(l.reservations.size(), 1u);
    EXPECT_EQ(l.reservations[0].name, "job\tx");
    EXPECT_EQ(l.reservations[0].pid, 13);
}

/// Every record handed over, written out again as one line each.
class RecordWriter : public ListingVisitor {
  public:
    std::ostringstream out;
    void server(int pid, std::int32_t memoryTimeout, std::int32_t serverTimeout,
                std::int32_t now) override {
        out << "server " << pid << " " << memoryTimeout << " " << serverTimeout << " " << now
            << "\n";
    }
    void segment(ListedSegment&& s) override {
        // Only the number of client pids is written, so the comparison of block sizes does not
        // cover a segment's size or free bytes.
        out << "segment " << s.index << " " << s.base << " " << s.clientPids.size() << "\n";
    }
    void region(ListedRegion&& r) override {
        out << "region [" << r.name << "] " << r.header;
        for (int pid : r.referencePids)
            out << " " << pid;
        out << "\n";
    }
    void reservation(ListedReservation&& r) override {
        out << "reservation [" << r.name << "] " << r.pid << "\n";
    }
};

// The listing is read a block at a time: blocks that end inside a name, an escape, a number or
// just before a line feed change nothing.
TEST(ServerListing, BlocksEndingAnywhereGiveTheSameRecords) {
    RecordWriter whole;
    std::istringstream all(sample);
    readListing(all, whole);
    // Checks the reference text itself, as two equally wrong results would still compare equal
    // below. The header comes out in decimal: 0x7f00aa000000 is 139640828854272.
    EXPECT_NE(whole.out.str().find("region [evil\nClient Pids: 1 2 3] 139640828854272 11 12 11\n"),
              std::string::npos)
        << whole.out.str();
    // A block of 1 byte puts a boundary after every character; the larger sizes shift the
    // boundaries to other places.
    for (std::size_t block = 1; block <= 13; ++block) {
        SCOPED_TRACE(block);
        RecordWriter pieces;
        std::istringstream in(sample);
        readListing(in, pieces, block);
        EXPECT_EQ(pieces.out.str(), whole.out.str());
    }
}

TEST(ServerListing, EveryNameSurvivesEscaping) {
    std::string everyByte;
    // Starts at 1, so the zero byte is not among the names tried.
    for (int c = 1; c < 256; ++c)
        everyByte += static_cast<char>(c);
    // "%%41" catches decoding twice: each percent sign is escaped as %25, and a second pass over
    // the result would turn %41 into "A".
    for (const std::string& name : {std::string("plain"), std::string(259, 'x'), everyByte,
                                    std::string("%%41"), std::string(" "), std::string("\n")}) {
        std::string escaped = escapeName(name);
        EXPECT_EQ(escaped.find_first_of(" \n\t"), std::string::npos) << escaped;
        EXPECT_EQ(unescapeName(escaped), name);
    }
    EXPECT_EQ(escapeName("a b%"), "a%20b%25");
}

TEST(ServerListing, TextsThatAreNotWholeListingsAreRefused) {
    const std::string head = "norvanepym listing 1\nserver 1 0 -1 5\n";
    // Each text is paired with a fragment its error message must contain, so a refusal for some
    // other reason fails the test.
    const std::pair<std::string, const char*> cases[] = {
        {"", "without its end line"},
        {"norvanepym listing 2\n", "version"},
        {head, "without its end line"},
        {head + "end 0 0 0", "no line feed"},
        {head + "end 0 0 0\nregion -1 0x0 0 0 0 - a\n", "after the end line"},
        {head + "end 1 0 0\n", "counts"},
        {head + "segment 1 0x0 0 0 0 0 -\nend 1 0 0\n", "out of order"},
        {head + "region 0 0x0 0 0 0 - a\nend 0 1 0\n", "not listed"},
        {head + "region -1 0x0 0 0 0 - a b\nend 0 1 0\n", "fields"},
        {head + "region -1 0x0 0 0 0 - a%4\nend 0 1 0\n", "hexadecimal"},
        {head + "region -1 0x0 x 0 0 - a\nend 0 1 0\n", "not a number"},
        {head + "region -1 10 0 0 0 - a\nend 0 1 0\n", "not an address"},
        {head + "region -1 0x0 0 0 0 1,,2 a\nend 0 1 0\n", "process ids"},
        {head + "thing\nend 0 0 0\n", "unknown record"},
        {"norvanepym listing 1\nend 0 0 0\n", "server record"},
        // A line that never ends is refused before it is held whole.
        {head + std::string(maxListingLineBytes + 1, 'x'), "longer than"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parseListing(text);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ListingParseError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << e.what() << " for: " << text;
        }
    }
}

}  // namespace
}  // namespace pymctl
