// Segments: named and unnamed, views, and the lifetime a view gives a segment.
#include <gtest/gtest.h>

#include <cstring>

#include "support/platform_test_support.h"

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;
namespace errors = pymtest::errors;

constexpr char pattern[] = "the segment's own bytes";

TEST(Segment, TwoViewsShowTheSameBytesAtTwoAddresses) {
    ScopedHandle segment(createSegment(nullptr, 10000, nullptr));
    ASSERT_TRUE(segment);
    EXPECT_EQ(segmentSize(segment.get()), 10000u);
    auto* first = static_cast<char*>(mapSegment(segment.get()));
    auto* second = static_cast<char*>(mapSegment(segment.get()));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first[9999], 0);
    std::memcpy(first + 9999 - sizeof pattern, pattern, sizeof pattern);
    EXPECT_STREQ(second + 9999 - sizeof pattern, pattern);
    EXPECT_TRUE(unmapView(first));
    EXPECT_TRUE(unmapView(second));
    EXPECT_FALSE(unmapView(second));
}

TEST(Segment, ASizeOfZeroIsRefused) {
    EXPECT_EQ(createSegment(nullptr, 0, nullptr), noHandle);
    EXPECT_EQ(lastError(), errors::invalidArgument);
}

// Creates a segment of the name and size given, writes the pattern at the offset given, and
// holds it until told to end.
PYM_CHILD_ROLE(segmentCreator) {
    const std::string& name = args.text(0);
    const auto size = static_cast<std::uint32_t>(args.number(1));
    const auto offset = static_cast<std::size_t>(args.number(2));
    SyncPipe ready = args.pipe(3), go = args.pipe(4);
    Handle segment = createSegment(nullptr, size, name.c_str());
    PYM_CHILD_CHECK(segment != noHandle, 2);
    auto* view = static_cast<char*>(mapSegment(segment));
    PYM_CHILD_CHECK(view != nullptr, 3);
    std::memcpy(view + offset, pattern, sizeof pattern);
    ready.send();
    go.receive();
    return 0;
}

// A named segment that another process still holds is reached again with its size and
// contents, whatever size the second creation asks for.
TEST(Segment, CreatingANamedSegmentAgainKeepsItsSizeAndContents) {
    const std::string name = pymtest::uniqueName("sg");
    SyncPipe ready, go;
    ChildProcess creator = pymtest::spawnSelf("segmentCreator", {name, 8192, 8000, ready, go});
    ASSERT_EQ(ready.receive(), 0);
    bool existed = false;
    ScopedHandle segment(createSegment(nullptr, 100, name.c_str(), &existed));
    ASSERT_TRUE(segment);
    EXPECT_TRUE(existed);
    EXPECT_EQ(segmentSize(segment.get()), 8192u);
    auto* view = static_cast<char*>(mapSegment(segment.get()));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view + 8000, pattern);
    ScopedHandle opened(openSegment(name.c_str()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(segmentSize(opened.get()), 8192u);
    go.send();
    EXPECT_EQ(creator.wait(), 0);
    EXPECT_TRUE(unmapView(view));
}

// A view alone keeps the segment and its name alive: after its handle is closed and its
// creator has ended, it still reads and writes, and creating the name again reaches it. Once
// the last view is gone the name is free and a creation starts afresh.
TEST(Segment, AViewKeepsTheNamedSegmentAliveAfterItsCreatorEnded) {
    const std::string name = pymtest::uniqueName("sgv");
    SyncPipe ready, go;
    ChildProcess creator = pymtest::spawnSelf("segmentCreator", {name, 4096, 0, ready, go});
    ASSERT_EQ(ready.receive(), 0);
    Handle opened = openSegment(name.c_str());
    ASSERT_NE(opened, noHandle);
    auto* view = static_cast<char*>(mapSegment(opened));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(closeHandle(opened));
    go.send();
    ASSERT_EQ(creator.wait(), 0);

    EXPECT_STREQ(view, pattern);
    view[100] = 'x';
    {
        bool existed = false;
        ScopedHandle again(createSegment(nullptr, 64, name.c_str(), &existed));
        ASSERT_TRUE(again);
        EXPECT_TRUE(existed);
        EXPECT_EQ(segmentSize(again.get()), 4096u);
        auto* second = static_cast<char*>(mapSegment(again.get()));
        EXPECT_STREQ(second, pattern);
        EXPECT_EQ(second[100], 'x');
        EXPECT_TRUE(unmapView(second));
    }
    EXPECT_TRUE(unmapView(view));

    bool existed = true;
    ScopedHandle fresh(createSegment(nullptr, 64, name.c_str(), &existed));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(existed);
    EXPECT_EQ(segmentSize(fresh.get()), 64u);
    auto* clean = static_cast<char*>(mapSegment(fresh.get()));
    EXPECT_EQ(clean[0], 0);
    EXPECT_TRUE(unmapView(clean));
}

TEST(Segment, OpenOfANameNobodyCreatedFindsNothing) {
    const std::string name = pymtest::uniqueName("sgn");
    EXPECT_EQ(openSegment(name.c_str()), noHandle);
    EXPECT_EQ(lastError(), errors::noSuchObject);
}

}  // namespace
