// hash_table_test.cpp - buckets, look-up and removal of names.
#include <gtest/gtest.h>

#include <array>

#include "store_fixture.h"

namespace pymtest {
namespace {

// Region headers for the table to point at; the table writes only their hashElement word.
class NameTable : public ::testing::Test {
  protected:
    // Linking a name to a region also writes into that region's header, so each record must point
    // at H real bytes before a test adds anything.
    void SetUp() override {
        for (std::size_t i = 0; i < d_records.size(); ++i)
            d_records[i].address = reinterpret_cast<PymAddressWord>(d_headers[i].data());
    }
    PymSubAllocation region(int i) { return PymSubAllocation(&d_records[i]); }
    // Members are destroyed in reverse order of declaration, so the table outlives the headers and
    // records its elements refer to. Emptying it here, while they still exist, leaves no element
    // pointing at them.
    void TearDown() override { d_table.clear(); }

    PymHashTable d_table;
    std::array<std::array<unsigned char, H>, 4> d_headers{};
    std::array<PymRegionRecord, 4> d_records{};
};

// Walks one bucket from its head and checks every back link on the way; the head's must be null.
// EXPECT lets the walk go on after a bad link, so the caller still gets the whole list to compare.
std::vector<std::string> bucketNames(const PymHashTable& table, int index) {
    std::vector<std::string> names;
    const PymHashElement* previous = nullptr;
    for (const PymHashElement* e = table.getHead(index); e; e = e->getNext()) {
        EXPECT_EQ(e->getPrevious(), previous);
        names.push_back(e->getName());
        previous = e;
    }
    return names;
}

TEST_F(NameTable, BucketIsTheSignedByteSumModulo101) {
    struct Case {
        const char* name;
        // "ab" sums to 97 + 98 = 195, and 195 - 101 = 94. "\x80" is -128, whose remainder -27
        // becomes 74; three of them give -384, remainder -81, hence 20.
        int bucket;
    } cases[] = {{"", 0},
                 {"a", 97},
                 {"ab", 94},
                 {"ba", 94},
                 {"e", 0},
                 // Negative sums: the remainder is brought into range by adding 101.
                 {"\xff", 100},
                 {"\x80", 74},
                 {"\x80\x80\x80", 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int expected = c.bucket;
        EXPECT_EQ(PymHashTable::bucketOf(c.name), expected);
        int index = -1;
        // A miss must still report the bucket, because callers hand that index on to add().
        EXPECT_FALSE(d_table.find(c.name, &index));
        EXPECT_EQ(index, expected);
    }
}

TEST_F(NameTable, SameBucketNamesFoundApartNewestFirst) {
    int index = -1;
    ASSERT_FALSE(d_table.find("ab", &index));
    ASSERT_EQ(d_table.add("ab", index, region(0)), 0);
    ASSERT_FALSE(d_table.find("ba", &index));
    ASSERT_EQ(d_table.add("ba", index, region(1)), 0);
    EXPECT_EQ(index, 94);
    EXPECT_EQ(d_table.find("ab", &index), region(0));
    EXPECT_EQ(d_table.find("ba", &index), region(1));
    // "AB" sums to 131 and so looks in bucket 30, while "a" looks in 97; neither search reaches
    // the two names in 94.
    EXPECT_FALSE(d_table.find("AB", &index)) << "names differ by case";
    EXPECT_FALSE(d_table.find("a", &index));
    EXPECT_EQ(bucketNames(d_table, 94), (std::vector<std::string>{"ba", "ab"}));
    EXPECT_EQ(region(0).getHashElement()->getName(), std::string("ab"));
}

TEST_F(NameTable, RemovingFirstMiddleOrLastKeepsTheOthersLinked) {
    // "c`" also sums to 195; added last, it stands first.
    const char* names[] = {"ab", "ba", "c`"};
    struct Case {
        int removed;  // index into names
        std::vector<std::string> left;
    } cases[] = {{2, {"ba", "ab"}}, {1, {"c`", "ab"}}, {0, {"c`", "ba"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(names[c.removed]);
        // The previous case left three names behind, and its regions are used again here.
        d_table.clear();
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(d_table.add(names[i], 94, region(i)), 0);
        ASSERT_EQ(bucketNames(d_table, 94), (std::vector<std::string>{"c`", "ba", "ab"}));
        d_table.removeHashElement(region(c.removed).getHashElement());
        EXPECT_EQ(bucketNames(d_table, 94), c.left);
        int index = -1;
        EXPECT_FALSE(d_table.find(names[c.removed], &index));
        // The index comes from the failed find just above. Region 3 held no name in this case, so
        // finding it proves the new element answers and not a leftover of the removed one.
        ASSERT_EQ(d_table.add(names[c.removed], index, region(3)), 0) << "the name may come back";
        EXPECT_EQ(d_table.find(names[c.removed], &index), region(3));
    }
}

// A walk's cursors that the table knows of: one on a removed element moves to its successor
// (null at the bucket's end), others stay; clear() sets every one to null; untracked ones are
// left alone.
TEST_F(NameTable, ATrackedCursorMovesOffARemovedElementAndClearEndsIt) {
    const char* names[] = {"ab", "ba", "c`"};  // one bucket: "c`", "ba", "ab"
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(d_table.add(names[i], 94, region(i)), 0);
    const PymHashElement* first = region(2).getHashElement();
    const PymHashElement* middle = region(1).getHashElement();
    const PymHashElement* last = region(0).getHashElement();
    const PymHashElement* cursors[3] = {middle, last, first};
    // Once clear() has run this pointer is stale, so the test compares its value and never follows
    // it.
    const PymHashElement* untracked[1] = {first};
    d_table.track(cursors, 3);
    d_table.removeHashElement(region(1).getHashElement());  // "ba"
    EXPECT_EQ(cursors[0], last);
    EXPECT_EQ(cursors[1], last);
    EXPECT_EQ(cursors[2], first);
    d_table.removeHashElement(region(0).getHashElement());  // "ab", the bucket's last
    EXPECT_EQ(cursors[0], nullptr);
    EXPECT_EQ(cursors[1], nullptr);
    EXPECT_EQ(cursors[2], first);
    d_table.clear();
    EXPECT_EQ(cursors[2], nullptr);
    EXPECT_EQ(untracked[0], first);
    // clear() writes null through tracked cursors, and TearDown calls it after this local array is
    // gone, so the tracking has to end before the test returns.
    d_table.untrack(cursors);
    ASSERT_EQ(d_table.add("ab", 94, region(0)), 0);
    const PymHashElement* again = region(0).getHashElement();
    cursors[0] = again;
    d_table.removeHashElement(region(0).getHashElement());
    EXPECT_EQ(cursors[0], again) << "no longer tracked";
}

TEST_F(NameTable, HoldsValidatesAnyBucketAndElementValue) {
    ASSERT_EQ(d_table.add("ab", 94, region(0)), 0);
    const void* element = region(0).getHashElement();
    EXPECT_TRUE(d_table.holds(94, element));
    // Covers both neighbours of bucket 94, the last valid index 100, and values outside the table
    // on either side.
    for (int index : {-1, 0, 93, 95, 100, 101, 1 << 30})
        EXPECT_FALSE(d_table.holds(index, element)) << index;
    int local = 0;
    // Null, an address the table never handed out, and one byte into a real element: only an
    // element's exact address counts.
    for (const void* bogus : {static_cast<const void*>(nullptr), static_cast<const void*>(&local),
                              static_cast<const void*>(static_cast<const char*>(element) + 1)})
        EXPECT_FALSE(d_table.holds(94, bogus));
}

TEST_F(NameTable, AddRefusesABucketThatIsNotTheNames) {
    EXPECT_EQ(d_table.add("ab", 93, region(0)), -1);
    EXPECT_EQ(d_table.getHead(93), nullptr);
    int index = -1;
    EXPECT_FALSE(d_table.find("ab", &index));
    // The refused add must leave the region unlinked too, not just the bucket empty.
    EXPECT_EQ(region(0).getHashElement(), nullptr);
}

TEST_F(NameTable, AddFailsCleanlyWhenTheHeapIsExhausted) {
    pym::store::s_heapAllowance = 0;  // the element with its name copy fails
    // EXPECT rather than ASSERT, so a failure here still reaches the next line. The allowance is
    // shared by the whole program and would otherwise stay at 0 for later tests.
    EXPECT_EQ(d_table.add("ab", 94, region(0)), -1);
    pym::store::s_heapAllowance = -1;
    EXPECT_EQ(d_table.getHead(94), nullptr);
    int index = -1;
    EXPECT_FALSE(d_table.find("ab", &index));
    EXPECT_EQ(d_table.add("ab", 94, region(0)), 0) << "with heap again, the same add succeeds";
}

}  // namespace
}  // namespace pymtest
