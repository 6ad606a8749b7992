// The OS-independent helpers: object name stems and deadlines.
#include "platform/common.h"

#include <gtest/gtest.h>

#include <limits>

#include <ostream>

#include <string>

namespace {

using pym::platform::Deadline;
using pym::platform::maxNameStemLength;
using pym::platform::objectNameStem;

struct StemCase {
    const char* name;
    std::string objectName;
    std::string expected;
    // GoogleTest finds this by argument-dependent lookup and shows the label in messages instead
    // of the raw bytes of the struct.
    friend void PrintTo(const StemCase& c, std::ostream* os) { *os << c.name; }
};

class NameStem : public testing::TestWithParam<StemCase> {};

TEST_P(NameStem, IsFileNameSafeAndKeepsNamesApart) {
    EXPECT_EQ(objectNameStem(GetParam().objectName.c_str()), GetParam().expected);
}

// The percent sign has to be escaped too: "a/b" becomes "a%2Fb", so an object really named "a%2Fb"
// must become something else, "a%252Fb", or the two would share one stem.
INSTANTIATE_TEST_SUITE_P(Names, NameStem,
                         testing::Values(StemCase{"plain", "ORUINImem", "ORUINImem"},
                                         StemCase{"dotsAndDashes", "pym.sem-x_y", "pym.sem-x_y"},
                                         StemCase{"slash", "a/b", "a%2Fb"},
                                         StemCase{"percentItself", "a%2Fb", "a%252Fb"},
                                         StemCase{"spaceAndHighByte", "a \xe9", "a%20%E9"}),
                         [](const testing::TestParamInfo<StemCase>& info) {
                             return info.param.name;
                         });

// The names differ only in their 300th character, which a plain cut would drop. The stem must
// therefore depend on the whole name while keeping its beginning readable.
TEST(NameStem, OverlongNamesAreCutButStayDistinct) {
    std::string first(300, 'a'), second(300, 'a');
    second.back() = 'b';
    std::string a = objectNameStem(first.c_str()), b = objectNameStem(second.c_str());
    EXPECT_EQ(a.size(), maxNameStemLength);
    EXPECT_EQ(b.size(), maxNameStemLength);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, 100), first.substr(0, 100));
    // Escaping can make a short name overlong too.
    EXPECT_EQ(objectNameStem(std::string(100, '/').c_str()).size(), maxNameStemLength);
}

TEST(Deadline, InfiniteNeverPassesAndFiniteCountsDown) {
    Deadline infinite(-1);
    EXPECT_TRUE(infinite.isInfinite());
    EXPECT_EQ(infinite.remainingMs(), -1);
    EXPECT_FALSE(infinite.hasPassed());
    // Zero remaining already counts as passed, which makes a wait of 0 a mere look at the state.
    Deadline now(0);
    EXPECT_EQ(now.remainingMs(), 0);
    EXPECT_TRUE(now.hasPassed());
    Deadline later(10000);
    // The lower bound leaves a slow machine one second between the two lines. The upper one
    // includes 10000, as less than a millisecond may have gone by.
    EXPECT_GT(later.remainingMs(), 9000);
    EXPECT_LE(later.remainingMs(), 10000);
    // The whole int range converts without overflow.
    Deadline longest(std::numeric_limits<int>::max());
    EXPECT_FALSE(longest.isInfinite());
    EXPECT_FALSE(longest.hasPassed());
    EXPECT_GT(longest.remainingMs(), std::numeric_limits<int>::max() - 1000);
    // The lowest int is infinite just as -1 is, not a deadline far in the past.
    EXPECT_TRUE(Deadline(std::numeric_limits<int>::min()).isInfinite());
}

}  // namespace
