// pym_shared_memory_test.cpp - segments with and without a name, opened and attached.
#include "primitives/pym_shared_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "diag/oru_trace.h"
#include "platform/platform.h"
#include "support/platform_test_support.h"
#include "support/child_process.h"
#include "support/report_capture.h"

namespace pymtest {
namespace {

namespace platform = pym::platform;

TEST(SharedMemory, UnnamedSegmentIsMappedWhole) {
    PymSharedMemory segment(4096u);
    ASSERT_NE(segment.getAddress(), nullptr);
    EXPECT_NE(segment.getMemoryId(), platform::noHandle);
    EXPECT_EQ(segment.getSize(), 4096u);
    // Writes to the full size, so a mapping that covered less than the segment could fault here.
    std::memset(segment.getAddress(), 0x5a, 4096);
    platform::unmapView(segment.getAddress());
}

TEST(SharedMemory, NamedSegmentOpenedAgainKeepsSizeAndContents) {
    std::string base = uniqueName("seg");
    PymSharedMemory first(base.c_str(), "mem", 8192);
    ASSERT_NE(first.getAddress(), nullptr);
    // Written before the second creation, so the text seen there proves that it reached this
    // segment and did not clear it.
    std::strcpy(static_cast<char*>(first.getAddress()), "kept");

    // Asks for 4096 bytes of a segment that has 8192. The existing size wins and is what getSize()
    // must report.
    PymSharedMemory again(base.c_str(), "mem", 4096);
    ASSERT_NE(again.getAddress(), nullptr);
    EXPECT_EQ(again.getSize(), 8192u);
    EXPECT_STREQ(static_cast<const char*>(again.getAddress()), "kept");

    void* opened = PymSharedMemory::openNamed(base.c_str(), "mem", 0);
    ASSERT_NE(opened, nullptr);
    EXPECT_STREQ(static_cast<const char*>(opened), "kept");
    // The three opens gave three views, and each is unmapped on its own.
    for (void* view : {first.getAddress(), again.getAddress(), opened})
        platform::unmapView(view);
}

TEST(SharedMemory, OpenNamedOfMissingSegmentIsQuietOnlyWhenAsked) {
    std::string base = uniqueName("none");
    struct Case {
        int quiet;
        bool traced;
    } cases[] = {{1, false}, {0, true}};
    for (const Case& c : cases) {
        // A new capture for each round, so a record of one round cannot count in the next.
        TraceCapture traces(OruTrace::fieldFunction, 1);  // level-1 records only
        EXPECT_EQ(PymSharedMemory::openNamed(base.c_str(), "mem", c.quiet), nullptr);
        // The search result is compared with the expectation, so the quiet round fails if the
        // record appears and the other one fails if it is absent.
        EXPECT_EQ(traces.text().find("PymSharedMemory::openNamed(char*,char*,int) OpenFileMapping "
                                     "failed.  Error = ") != std::string::npos,
                  c.traced);
    }
}

// A segment of the name that is smaller than the caller needs is not mapped, and says why.
TEST(SharedMemory, OpenNamedMapsNoSegmentSmallerThanTheLeastSizeAsked) {
    std::string base = uniqueName("short");
    PymSharedMemory segment(base.c_str(), "mem", 4096);
    ASSERT_NE(segment.getAddress(), nullptr);
    struct Case {
        std::uint32_t leastSize;
        bool isMapped;
    } cases[] = {{0, true}, {4096, true}, {4097, false}, {0x100000, false}};
    // A least size of 0 asks for nothing, 4096 is an exact fit and 4097 is one byte too many.
    // Quiet is 0 throughout, so that a refusal leaves its record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leastSize);
        TraceCapture traces(OruTrace::fieldFunction, 1);
        void* view = PymSharedMemory::openNamed(base.c_str(), "mem", 0, c.leastSize);
        EXPECT_EQ(view != nullptr, c.isMapped);
        // Checked in both directions: a refusal must give its reason, and a successful open must
        // not.
        EXPECT_EQ(traces.text().find("has 4096 bytes, fewer than") != std::string::npos,
                  !c.isMapped);
        if (view)
            platform::unmapView(view);
    }
    platform::unmapView(segment.getAddress());
}

TEST(SharedMemory, NameLongerThanTheBufferIsRefused) {
    // With the three characters of "mem" the name comes to maxNameLength + 1. Creating and opening
    // must both refuse it rather than cut it, as a cut name could reach another segment.
    std::string base(PymSharedMemory::maxNameLength - 2, 'n');
    PymSharedMemory segment(base.c_str(), "mem", 4096);
    EXPECT_EQ(segment.getAddress(), nullptr);
    EXPECT_EQ(PymSharedMemory::openNamed(base.c_str(), "mem", 1), nullptr);
}

// The longest shared resource name with the IPC area's suffix fits.
TEST(SharedMemory, TheLongestSharedResourceNameWithItsSuffixIsAName) {
    std::string base = pymtest::uniqueName("long");
    // Padding at the end keeps the unique start of the name; with "mem" it has 262 characters.
    base.resize(259, 'n');
    PymSharedMemory segment(base.c_str(), "mem", 4096);
    ASSERT_NE(segment.getAddress(), nullptr);
    void* view = PymSharedMemory::openNamed(base.c_str(), "mem", 0);
    ASSERT_NE(view, nullptr);
    // Written after both views exist and read through the other one, which shows shared memory and
    // not two segments.
    std::strcpy(static_cast<char*>(segment.getAddress()), "one segment");
    EXPECT_STREQ(static_cast<const char*>(view), "one segment");
    platform::unmapView(view);
    platform::unmapView(segment.getAddress());
}

// Attaches the server's segment twice: two views of the same bytes; writes through the first.
PYM_CHILD_ROLE(attachingClient) {
    const auto memoryId = static_cast<PymSharedMemoryId>(args.number(0));
    const int serverPid = static_cast<int>(args.number(1));
    void* view = nullptr;
    if (PymSharedMemory::attach(memoryId, serverPid, &view) != 0)
        return 1;
    void* second = nullptr;
    if (PymSharedMemory::attach(memoryId, serverPid, &second) != 0)
        return 2;
    // With one address for both, the text check below would say nothing about a second mapping.
    if (second == view)
        return 3;  // each attach is a view of its own
    if (std::strcmp(static_cast<const char*>(second), "from the server") != 0)
        return 4;
    // Offset 100 lies well past the server's 16 bytes at the start, so neither text overwrites the
    // other.
    std::strcpy(static_cast<char*>(view) + 100, "from the client");
    return 0;
}

TEST(SharedMemory, AttachFromAnotherProcessSeesTheSameBytes) {
    // The server keeps the segment open while the client runs, since the client attaches through
    // this process's handle and pid.
    PymSharedMemory segment(4096u);
    ASSERT_NE(segment.getAddress(), nullptr);
    std::strcpy(static_cast<char*>(segment.getAddress()), "from the server");
    const int serverPid = platform::currentProcessId();
    ChildProcess client = spawnSelf("attachingClient", {segment.getMemoryId(), serverPid});
    // Waiting for the client's end also orders the accesses: its write is complete before the
    // bytes are read below.
    EXPECT_EQ(client.wait(), 0);
    EXPECT_STREQ(static_cast<const char*>(segment.getAddress()) + 100, "from the client");
    platform::unmapView(segment.getAddress());
}

TEST(SharedMemory, AttachFailsForEndedServerOrForeignHandle) {
    PymSharedMemory segment(4096u);
    ASSERT_NE(segment.getAddress(), nullptr);
    // Each case stops at a different step. The first finds no process to open; the second names
    // this running process, so that step succeeds and duplicating the handle fails.
    struct Case {
        const char* what;
        int serverPid;
        PymSharedMemoryId memoryId;
        const char* report;
    } cases[] = {
        {"server that does not run", impossiblePid(), segment.getMemoryId(),
         "OpenProcess failed.  Error = "},
        {"handle the server does not hold", platform::currentProcessId(), 0x7fff0000,
         "DuplicateHandle failed.  Error = "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture traces(OruTrace::fieldFunction, 1);  // level-1 records only
        // Starts as a non-null value, so the null found afterwards shows that a failed attach
        // clears the caller's pointer.
        void* view = reinterpret_cast<void*>(1);
        EXPECT_EQ(PymSharedMemory::attach(c.memoryId, c.serverPid, &view), -1);
        EXPECT_EQ(view, nullptr);
        EXPECT_NE(traces.text().find(c.report), std::string::npos) << traces.text();
    }
    platform::unmapView(segment.getAddress());
}

}  // namespace
}  // namespace pymtest
