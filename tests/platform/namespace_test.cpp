// Where a name leads: Windows has a namespace per login session (unprefixed names, or
// "Local\") and one for the machine ("Global\"); Linux has neither, and there those
// prefixes are bytes of the name like any other.
#include <gtest/gtest.h>

#include <string>

#include "support/platform_test_support.h"

namespace {

using namespace pym::platform;
using pymtest::ScopedHandle;

#if defined(_WIN32)
constexpr bool localIsTheSessionsOwnName = true;
#else
constexpr bool localIsTheSessionsOwnName = false;
#endif

TEST(NamedObject, LocalPrefixReachesTheUnprefixedNameOnlyWhereSessionsHaveNamespaces) {
    const std::string name = pymtest::uniqueName("ns");
    ScopedHandle plain(createEvent(nullptr, false, name.c_str()));
    ASSERT_TRUE(plain);
    bool existed = !localIsTheSessionsOwnName;
    ScopedHandle local(createEvent(nullptr, true, ("Local\\" + name).c_str(), &existed));
    ASSERT_TRUE(local);
    EXPECT_EQ(existed, localIsTheSessionsOwnName);
    // One object or two: a set through the prefixed name shows, or not, in the plain one.
    ASSERT_TRUE(setEvent(local.get()));
    EXPECT_EQ(waitFor(plain.get(), 0),
              localIsTheSessionsOwnName ? WaitResult::signalled : WaitResult::timedOut);
}

TEST(NamedObject, GlobalPrefixedNamesAreCreatedOpenedAndKeptApartFromOtherKinds) {
    const std::string name = "Global\\" + pymtest::uniqueName("global");
    bool existed = true;
    ScopedHandle event(createEvent(nullptr, false, name.c_str(), &existed));
    ASSERT_TRUE(event);
    EXPECT_FALSE(existed);
    ScopedHandle opened(openEvent(name.c_str()));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(setEvent(opened.get()));
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::signalled);
    ScopedHandle segment(createSegment(nullptr, 64, name.c_str()));
    EXPECT_FALSE(segment);
}

}  // namespace
