// Reading the server's dump text back: the reports a real server writes, and texts that are
// not dumps.
#include "dump_report.h"

#include <gtest/gtest.h>

#include <string>

namespace pymctl {
namespace {

const std::string hashHead =
    "Hash Table\n"
    "Index  Address   Previous  Next      SubAlloc  Name\n"
    "-----  --------  --------  --------  --------  ------------------------\n";
const std::string closing =
    "\n=======================================================================\n\n";

std::string freshDump() {
    return hashHead + "\n\n" + closing;
}

// One client (pid 4242) allocated "a" of 100 bytes in a fresh segment.
std::string oneRegionDump() {
    // The free region starts at 0x98 (152) bytes past the allocated one, so the two addresses
    // differ and a mix-up of the two tables would show. The (nil) links stand for a list with a
    // single entry.
    return hashHead +
           "97\n"
           "       0x55d0c0a012a0  (nil)  (nil)  0x7f3a12000000  a\n"
           "\n\n"
           "PymAllocationBlock at 0x55d0c0a01000\n"
           "------------------ -- --------\n\n"
           "Client Pids: 4242\n\n"
           "Allocated Space\n\n"
           "Address   Previous  Next        Size   Released  Clients\n"
           "0x7f3a12000000  (nil)  (nil)     100         -1  4242 \n"
           "\nFree Space\n\n"
           "Address   Previous  Next         Size\n"
           "0x7f3a12000098  (nil)  (nil)   1048372\n"
           "\n\n" +
           closing;
}

// A server with nothing allocated still prints the headings and the closing rule, so the result is
// one empty report and not an empty vector.
TEST(DumpReport, FreshServerHasNoNamesAndNoBlocks) {
    auto reports = parseDump(freshDump());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].names.empty());
    EXPECT_TRUE(reports[0].blocks.empty());
}

TEST(DumpReport, OneRegionReadsEveryField) {
    auto reports = parseDump(oneRegionDump());
    ASSERT_EQ(reports.size(), 1u);
    const DumpReport& r = reports[0];
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0].bucket, 97);
    EXPECT_EQ(r.names[0].element, 0x55d0c0a012a0u);
    // The dump prints a null pointer as (nil), which reads as 0.
    EXPECT_EQ(r.names[0].previous, 0u);
    EXPECT_EQ(r.names[0].next, 0u);
    EXPECT_EQ(r.names[0].region, 0x7f3a12000000u);
    EXPECT_EQ(r.names[0].name, "a");
    ASSERT_EQ(r.blocks.size(), 1u);
    const DumpBlock& b = r.blocks[0];
    EXPECT_EQ(b.address, 0x55d0c0a01000u);
    EXPECT_EQ(b.clientPids, std::vector<int>{4242});
    ASSERT_EQ(b.allocated.size(), 1u);
    EXPECT_EQ(b.allocated[0].address, 0x7f3a12000000u);
    EXPECT_EQ(b.allocated[0].size, 100u);
    // The released column is signed: -1 has to come back as -1 and not as a large unsigned number.
    EXPECT_EQ(b.allocated[0].timeReleased, -1);
    EXPECT_EQ(b.allocated[0].clientPids, std::vector<int>{4242});
    ASSERT_EQ(b.free.size(), 1u);
    EXPECT_EQ(b.free[0].address, 0x7f3a12000098u);
    EXPECT_EQ(b.free[0].size, 1048372u);
}

TEST(DumpReport, AppendedDumpsAreReadInOrder) {
    // The closing text ends in a blank line, so the second heading follows directly and nothing
    // else marks where one report ends and the next begins.
    auto reports = parseDump(freshDump() + oneRegionDump());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].names.empty());
    EXPECT_EQ(reports[1].names.size(), 1u);
}

TEST(DumpReport, NamesKeepTheirSpacesAndPidsTheirZeroPadding) {
    // Two spaces separate the address from the name, so the third space after 0x1000 belongs to
    // the name. The second element has nothing after its two spaces, which is an empty name and
    // not a missing field.
    std::string text = hashHead +
                       "3\n"
                       "       0x10  (nil)  0x20  0x1000   two  words \n"
                       "       0x20  0x10  (nil)  0x2000  \n"
                       "\n\n"
                       "PymAllocationBlock at 0x30\n"
                       "------------------ -- --------\n\n"
                       "Client Pids: 7 12\n\n"
                       "Allocated Space\n\n"
                       "Address   Previous  Next        Size   Released  Clients\n"
                       "0x1000  (nil)  0x2000     10  1766415845  \n"
                       "0x2000  0x1000  (nil)  -2147483648          0  0007 0012 \n"
                       "\nFree Space\n\n"
                       "Address   Previous  Next         Size\n"
                       "\n\n" +
                       closing;
    auto reports = parseDump(text);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].names.size(), 2u);
    EXPECT_EQ(reports[0].names[0].name, " two  words ");
    EXPECT_EQ(reports[0].names[1].name, "");
    const DumpBlock& b = reports[0].blocks.at(0);
    // The block's own list has plain pids while the region rows have them padded to four digits;
    // both must give the same numbers.
    EXPECT_EQ(b.clientPids, (std::vector<int>{7, 12}));
    ASSERT_EQ(b.allocated.size(), 2u);
    EXPECT_EQ(b.allocated[0].timeReleased, 1766415845);
    // This row ends after the release time, so an empty client list is valid.
    EXPECT_TRUE(b.allocated[0].clientPids.empty());
    EXPECT_EQ(b.allocated[1].size, 0x80000000u);  // sizes print as signed numbers
    // The padded pids are decimal: read as octal, 0012 would give 10 and not 12.
    EXPECT_EQ(b.allocated[1].clientPids, (std::vector<int>{7, 12}));
    EXPECT_TRUE(b.free.empty());
}

// A text that must be refused, with the 1-based line the error has to name.
struct BadDump {
    const char* what;
    std::string text;
    int line;
};

// GoogleTest finds this by its argument type and prints the short description in place of the
// struct's bytes.
void PrintTo(const BadDump& bad, std::ostream* out) {
    *out << bad.what;
}

class DumpReportRefuses : public testing::TestWithParam<BadDump> {};

TEST_P(DumpReportRefuses, NamesTheLine) {
    try {
        parseDump(GetParam().text);
        // Reached only when no exception was thrown. An exception of another type is not caught
        // here, and GoogleTest reports it as a failure.
        FAIL() << "parsed";
    } catch (const DumpParseError& e) {
        EXPECT_EQ(e.lineNumber(), GetParam().line) << e.what();
    }
}

// Lines are counted by hand. In "truncated region line" the heading fills 1 to 3, two blanks 4 and
// 5, the block title 6, its rule 7, a blank 8, the client list 9, a blank 10, "Allocated Space" 11
// and a blank 12, which leaves the short row on 13. The text with no closing line is reported on
// its last line, 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpReportRefuses,
    testing::Values(
        BadDump{"text outside a dump", "hello\n", 1},
        BadDump{"no closing line", hashHead + "\n\n", 5},
        BadDump{"element before its bucket", hashHead + "       0x1  (nil)  (nil)  0x2  a\n", 4},
        BadDump{"bad address", hashHead + "5\n       0x1  nil  (nil)  0x2  a\n", 5},
        BadDump{"buckets out of order", hashHead + "5\n4\n", 5},
        BadDump{"allocated before the client list",
                hashHead + "\n\nPymAllocationBlock at 0x30\n------------------ -- --------\n\n"
                           "Allocated Space\n",
                9},
        BadDump{"truncated region line",
                hashHead + "\n\nPymAllocationBlock at 0x30\n------------------ -- --------\n\n"
                           "Client Pids:\n\nAllocated Space\n\n0x1000  (nil)\n",
                13}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "no closing
        // line" becomes no_closing_line. Two descriptions that differ only in punctuation would
        // collide. The cast matters because isalnum is undefined for negative char values.
        std::string name = info.param.what;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

}  // namespace
}  // namespace pymctl
