// pym_log_test.cpp - the memory-manager log: exact lines, several writing processes, the
// current directory deciding the file, and a log lock abandoned by a killed writer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/platform_test_support.h"
#include "support/report_capture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/handles.h"
#endif

namespace {

using pymtest::ChildProcess;
using pymtest::LogDirectory;
using pymtest::SyncPipe;
using pymtest::spawnSelf;

// Writes `lines` log lines of 300 times the letter given, numbered from 0.
PYM_CHILD_ROLE(logWriter) {
    const int linesEach = static_cast<int>(args.number(0));
    const std::string filler(300, args.text(1).at(0));
    for (int i = 0; i < linesEach; ++i)
        log(2, "writer", "pym", 1, "%d %s", i, filler.c_str());
    return 0;
}

// Makes the directory given current and writes one line.
PYM_CHILD_ROLE(logInDirectory) {
    std::filesystem::current_path(args.text(0));
    log(1, "child", "pym", 1, "in the second directory");
    return 0;
}

// Writes one line, which cannot land: the process ends.
PYM_CHILD_ROLE(lostLogLine) {
    log(1, "f()", "pym", 1, "lost");
    return 0;
}

// Takes the machine-wide log lock, says so and stays until killed.
PYM_CHILD_ROLE(logLockHolder) {
    pym::platform::Handle lock = pym::platform::createMutex(nullptr, true, "pym.sem");
    if (pym::platform::waitFor(lock, -1) == pym::platform::WaitResult::failed)
        return 1;
    args.pipe(0).send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// Writes one line.
PYM_CHILD_ROLE(oneLogLine) {
    log(1, "f()", "pym", 1, "beside the lock");
    return 0;
}

#if !defined(_WIN32)
// In an object directory of its own (argument 0, made the runtime directory), so that no other
// process meets it: holds a log lock whose header says it was made by a build of another width,
// as a process of the other width makes it, and has a writer log beside it.
PYM_CHILD_ROLE(foreignLockHolder) {
    PYM_CHILD_CHECK(::setenv("XDG_RUNTIME_DIR", args.text(0).c_str(), 1) == 0, 2);
    pym::platform::Handle lock = pym::platform::createMutex(nullptr, false, "pym.sem");
    PYM_CHILD_CHECK(lock != pym::platform::noHandle, 3);
    std::string directory;
    PYM_CHILD_CHECK(pym::platform::detail::objectDirectory(&directory), 4);
    const int fd = ::open((directory + "/pym-pym.sem").c_str(), O_RDWR | O_CLOEXEC);
    PYM_CHILD_CHECK(fd >= 0, 5);
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    PYM_CHILD_CHECK(page != MAP_FAILED, 6);
    static_cast<pym::platform::detail::ObjectHeader*>(page)->abiBytes ^= 0x10;
    return pymtest::runSelf("oneLogLine") == 0 ? 0 : 7;
}

// A process of the other width holds the log lock, whose layout this build cannot use: the line
// is written without it, and the writer does not end.
TEST(PymLog, ALockOfAnotherWidthLeavesTheLineWritten) {
    LogDirectory dir;
    const std::string runtime = "/dev/shm/" + pymtest::uniqueName("loglock");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    EXPECT_EQ(pymtest::runSelf("foreignLockHolder", {runtime}), 0);
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    ASSERT_EQ(dir.lines().size(), 1u);
    EXPECT_NE(dir.lines()[0].find("f(): beside the lock"), std::string::npos) << dir.lines()[0];
}
#endif

std::string pidText() {
    return std::to_string(pym::platform::currentProcessId());
}

struct LineCase {
    int level;
    const char* expectedLevelName;
};

TEST(PymLog, LineIsLevelNamePidLabelAndMessage) {
    LogDirectory dir;
    const LineCase cases[] = {{0, "Trace"}, {1, "Error"}, {2, "Debug"}};
    for (const LineCase& c : cases)
        log(c.level, "PymMutexSemaphore::release()", "pymsemnt", 42,
            "ReleaseMutex failed.  Error code = %d", 1);
    const std::string rest = "  PymMutexSemaphore::release(): ReleaseMutex failed.  Error code = 1";
    EXPECT_EQ(dir.lines(),
              (std::vector<std::string>{"Trace: " + pidText() + rest, "Error: " + pidText() + rest,
                                        "Debug: " + pidText() + rest}));
}

TEST(PymLog, LastErrorSurvivesTheCall) {
    LogDirectory dir;
    pym::platform::setLastError(1234);
    log(1, "f()", "pymsemnt", 1, "x");
    EXPECT_EQ(pym::platform::lastError(), 1234);
}

TEST(PymLog, LinesFromSeveralProcessesAreWhole) {
    LogDirectory dir;
    constexpr int writers = 4;
    constexpr int linesEach = 200;
    std::vector<ChildProcess> children;
    for (int w = 0; w < writers; ++w) {
        children.push_back(spawnSelf("logWriter", {linesEach, std::string(1, static_cast<char>('a' + w))}));
    }
    for (ChildProcess& c : children)
        ASSERT_EQ(c.wait(), 0);

    const std::regex line(R"(Debug: (\d+)  writer: (\d+) ([a-z])\3{299})");
    std::map<int, int> nextIndex;
    const auto lines = dir.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * linesEach));
    for (const std::string& text : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(std::stoi(m[2]), nextIndex[std::stoi(m[1])]++);
    }
    EXPECT_EQ(nextIndex.size(), static_cast<std::size_t>(writers));
}

TEST(PymLog, EachProcessWritesInItsOwnCurrentDirectory) {
    LogDirectory first;
    const std::string second = pymtest::makeTempDir("log2");
    ChildProcess child = spawnSelf("logInDirectory", {second});
    ASSERT_EQ(child.wait(), 0);
    log(1, "parent", "pym", 1, "in the first directory");
    EXPECT_EQ(first.lines(),
              std::vector<std::string>{"Error: " + pidText() + "  parent: in the first directory"});
    EXPECT_EQ(pymtest::readLines(second + "/pym.log"),
              std::vector<std::string>{"Error: " + std::to_string(child.pid()) +
                                       "  child: in the second directory"});
    std::filesystem::remove_all(second);
}

TEST(PymLog, AnUnwritableFileEndsTheProcessWithStatusOne) {
    LogDirectory dir;
    std::filesystem::create_directory("pym.log");  // a directory cannot be opened for appending
    ChildProcess child = spawnSelf("lostLogLine");
    EXPECT_EQ(child.wait(), 1);
}

// The log lock is machine-wide; a writer killed while holding it must not stop every other
// writer for good.
TEST(PymLog, LockAbandonedByAKilledWriterDoesNotStopTheLog) {
    LogDirectory dir;
    SyncPipe toParent;
    ChildProcess holder = spawnSelf("logLockHolder", {toParent});
    ASSERT_EQ(toParent.receive(), 1);
    EXPECT_EQ(holder.kill(), ChildProcess::killedStatus);
    log(1, "f()", "pym", 1, "after the holder died");
    log(1, "f()", "pym", 1, "and once more");
    EXPECT_EQ(dir.lines().size(), 2u);
}

// Writes 40 lines; status 0 when that took no longer than one wait for the lock and a little.
PYM_CHILD_ROLE(linesBesideAStoppedHolder) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i)
        log(1, "f()", "pym", 1, "line %d beside a stopped holder", i);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    std::fprintf(stderr, "40 lines in %lld ms\n", static_cast<long long>(tookMs));
    return tookMs < 1500 ? 0 : 1;
}

// A writer that keeps the log lock (stopped, or hung) holds no other process's lines back for
// longer than one wait: they go out without the lock, whole.
TEST(PymLog, AProcessStoppedHoldingTheLockHoldsBackNoLine) {
    LogDirectory dir;
    SyncPipe toParent;
    ChildProcess holder = spawnSelf("logLockHolder", {toParent});
    ASSERT_EQ(toParent.receive(), 1);
    ASSERT_TRUE(holder.stop());
    EXPECT_EQ(pymtest::runSelf("linesBesideAStoppedHolder", {}, 10000), 0);
    EXPECT_EQ(dir.lines().size(), 40u);
    EXPECT_EQ(holder.kill(), ChildProcess::killedStatus);
    log(1, "f()", "pym", 1, "after the holder");
    EXPECT_EQ(dir.lines().size(), 41u);
}

}  // namespace
