// pym_demo.cpp - two processes share one named segment and two named events.
//
// The first process creates the segment "<base>demo" and the events "<base>ready" and
// "<base>reply", writes a greeting into the segment and posts "ready". A second process, started
// with fork, reaches all three by name alone (none of the first process's handles), maps the
// segment at an address of its own, reads the greeting, writes its answer beside it and posts
// "reply". Every wait is bounded, so the demo ends even when a step fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "norvanepym/pym.h"
#include "platform/platform.h"

namespace {

namespace platform = pym::platform;

constexpr std::uint32_t segmentSizeBytes = 4096;
constexpr int waitTimeoutMs = 10000;
constexpr std::size_t answerOffset = 2048;

// The shared memory as both processes see it: a greeting, and the answer further on.
struct Segment {
    platform::Handle handle = platform::noHandle;
    char* pview = nullptr;
};

Segment createSegment(const std::string& name) {
    platform::SecurityAttributes attributes;
    Segment segment;
    if (!platform::buildOwnerOnlyAttributes(&attributes))
        return segment;
    segment.handle = platform::createSegment(&attributes, segmentSizeBytes, name.c_str());
    if (segment.handle != platform::noHandle)
        segment.pview = static_cast<char*>(platform::mapSegment(segment.handle));
    return segment;
}

Segment openSegment(const std::string& name) {
    Segment segment;
    segment.handle = platform::openSegment(name.c_str());
    if (segment.handle != platform::noHandle)
        segment.pview = static_cast<char*>(platform::mapSegment(segment.handle));
    return segment;
}

// The second process: everything by name, nothing inherited.
int runSecondProcess(const std::string& base) {
    const int pid = platform::currentProcessId();
    PymEventSemaphore ready(base.c_str(), "ready");
    PymEventSemaphore reply(base.c_str(), "reply");
    Segment segment = openSegment(base + "demo");
    if (!segment.pview) {
        std::printf("[%d] cannot open the segment %sdemo (error %d)\n", pid, base.c_str(),
                    platform::lastError());
        return 1;
    }
    if (ready.wait(waitTimeoutMs) != 0) {
        std::printf("[%d] the first process never posted \"ready\"\n", pid);
        return 1;
    }
    std::printf("[%d] mapped the segment at %p and read: \"%s\"\n", pid,
                static_cast<void*>(segment.pview), segment.pview);
    std::snprintf(segment.pview + answerOffset, segmentSizeBytes - answerOffset,
                  "hello back from process %d", pid);
    std::fflush(stdout);
    return reply.post() == 0 ? 0 : 1;
}

}  // namespace

int main() {
    const int pid = platform::currentProcessId();
    const std::string base = "pymdemo" + std::to_string(pid) + "_";

    PymEventSemaphore ready(base.c_str(), "ready");
    PymEventSemaphore reply(base.c_str(), "reply");
    ready.reset();  // events are created signalled
    reply.reset();
    Segment segment = createSegment(base + "demo");
    if (!segment.pview) {
        std::printf("[%d] cannot create the segment (error %d)\n", pid, platform::lastError());
        return 1;
    }
    std::printf("[%d] created the segment %sdemo of %u bytes, mapped at %p\n", pid, base.c_str(),
                segmentSizeBytes, static_cast<void*>(segment.pview));
    std::fflush(stdout);

    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        const int rc = runSecondProcess(base);
        std::fflush(stdout);
        ::_exit(rc);
    }

    std::snprintf(segment.pview, answerOffset, "hello from process %d", pid);
    std::printf("[%d] wrote a greeting and posted \"ready\"\n", pid);
    std::fflush(stdout);
    ready.post();

    int rc = 0;
    if (reply.wait(waitTimeoutMs) == 0) {
        std::printf("[%d] the second process answered in the same memory: \"%s\"\n", pid,
                    segment.pview + answerOffset);
    } else {
        std::printf("[%d] no answer from the second process\n", pid);
        rc = 1;
    }

    // Wait for the second process's end through the platform, bounded like every wait here.
    const platform::Handle process = platform::openProcess(static_cast<int>(child));
    if (process == platform::noHandle ||
        platform::waitFor(process, waitTimeoutMs) != platform::WaitResult::signalled)
        rc = 1;
    if (process != platform::noHandle)
        platform::closeHandle(process);
    std::printf("[%d] the second process %d has ended; %s\n", pid, static_cast<int>(child),
                rc == 0 ? "done" : "the demo failed");

    platform::unmapView(segment.pview);
    platform::closeHandle(segment.handle);
    return rc;
}
