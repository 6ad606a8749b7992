// stopped_holder_test.cpp - a process stopped while it holds a machine-wide lock (as a debugger's
// breakpoint or Ctrl-Z leaves it) holds back no other process beyond the lock's documented
// bound: not at start-up, and not the server when it traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "client/pym_connection.h"
#include "diag/oru_shared_resource_name.h"
#include "norvanepym/pym_server.h"
#include "platform/common.h"
#include "platform/platform.h"
#if !defined(_WIN32)
#include "platform/linux/handles.h"
#endif
#include "primitives/pym_shared_memory.h"
#include "server_fixture.h"
#include "support/platform_test_support.h"
#include "support/settings_location.h"

namespace pymtest {
namespace {

namespace client = pym::client;
using Clock = std::chrono::steady_clock;

// Takes the lock of the shared resource name with the suffix given (as Pym::initialize takes
// the initialization mutex, or a trace record the file lock), says so and stays.
PYM_CHILD_ROLE(namedLockHolder) {
    OruMutexSemaphore lock(getOruSharedResourceName(), args.text(0).c_str(), OruSemOwned);
    CHILD_EXPECT(lock.getSema4Id() != 0);
    args.pipe(1).send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

#if !defined(_WIN32)
// Takes the name lock of the IPC area's file (byte 0, as a process opening the area holds it
// for a moment inside Pym::initialize), says so and stays.
PYM_CHILD_ROLE(areaNameLockHolder) {
    std::string directory;
    CHILD_EXPECT(pym::platform::detail::objectDirectory(&directory));
    const std::string area = std::string(getOruSharedResourceName()) + "mem";
    const std::string file = directory + "/pym-" + pym::platform::objectNameStem(area.c_str());
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    CHILD_EXPECT(fd >= 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    CHILD_EXPECT(::fcntl(fd, F_OFD_SETLK, &lock) == 0);
    args.pipe(0).send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}
#endif

// Connects, says so, and once told makes one region: status 0 when that took less than the
// milliseconds given.
PYM_CHILD_ROLE(connectedCaller) {
    const long long boundMs = static_cast<long long>(args.number(0));
    CHILD_EXPECT(Pym::initialize() == 0);
    args.pipe(1).send(1);
    CHILD_EXPECT(args.pipe(2).receive() == 1);
    const auto start = Clock::now();
    Pym::Status status;
    void* region = Pym::allocate("while stopped", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    CHILD_EXPECT(elapsedMs(start) < boundMs);
    return 0;
}

// Starts the server (or finds it) and leaves it running.
PYM_CHILD_ROLE(serverStarter) {
    CHILD_EXPECT(Pym::initialize() == 0);
    return 0;
}

// Initializes and makes one region; status 0 when that took less than the milliseconds given.
// With argument 1 set, a failed initialize is allowed, within the bound and with a reason.
PYM_CHILD_ROLE(boundedInitializer) {
    const long long boundMs = static_cast<long long>(args.number(0));
    const bool mayFail = args.number(1) == 1;
    const auto start = Clock::now();
    const int rc = Pym::initialize();
    if (rc != 0 && mayFail) {
        const long long tookMs = elapsedMs(start);
        std::fprintf(stderr, "initialize failed in %lld ms: %s\n", tookMs, Pym::lastErrorText());
        CHILD_EXPECT(std::strlen(Pym::lastErrorText()) > 0);
        CHILD_EXPECT(tookMs < boundMs);
        return 0;
    }
    CHILD_EXPECT(rc == 0);
    Pym::Status status;
    const std::string name = "after the stop." + std::to_string(pym::platform::currentProcessId());
    void* region = Pym::allocate(name.c_str(), 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    const long long tookMs = elapsedMs(start);
    std::fprintf(stderr, "initialize and a region in %lld ms\n", tookMs);
    CHILD_EXPECT(tookMs < boundMs);
    return 0;
}

// The lock a process stopped inside Pym::initialize may hold.
enum class HeldAtStartUp {
    initializationMutex,  ///< held while it starts a server
    areaNameLock,         ///< held for a moment while it opens the IPC area (Linux)
};

struct StoppedAtStartUp {
    const char* what;
    bool isServerRunning;
    HeldAtStartUp held;
    int boundMs;   ///< how long another client's initialize may take
    bool mayFail;  ///< whether it may then fail, with a reason
};

void PrintTo(const StoppedAtStartUp& c, std::ostream* os) {
    *os << c.what;
}

// With a server running, a client joins it without the mutex; without one it waits for the
// mutex no longer than its bound, then starts the one server itself. A holder of the area's
// name lock keeps a new client from opening the area past the name lock's bound: its initialize
// fails then, with the reason, while connected clients go on, and once the holder has gone the
// next one connects.
const StoppedAtStartUp stoppedAtStartUp[] = {
    {"AServerRuns", true, HeldAtStartUp::initializationMutex, 2000, false},
    {"NoServerRuns", false, HeldAtStartUp::initializationMutex, client::initLockWaitMs + 5000,
     false},
#if !defined(_WIN32)
    {"AServerRunsAndTheAreasNameLockIsHeld", true, HeldAtStartUp::areaNameLock,
     4 * pym::platform::detail::nameLockWaitMs + 3000, true},
#endif
};

class StoppedInsideInitializeTest : public ServerTest,
                                    public ::testing::WithParamInterface<StoppedAtStartUp> {};

TEST_P(StoppedInsideInitializeTest, HoldsBackNoOtherInitializeBeyondTheBound) {
    const StoppedAtStartUp& c = GetParam();
    if (c.isServerRunning) {
        ASSERT_EQ(runSelf("serverStarter"), 0);
    }
    SyncPipe connected;
    SyncPipe go;
    std::optional<ChildProcess> caller;
    if (c.isServerRunning) {
        caller.emplace(spawnSelf("connectedCaller", {2000, connected, go}));
        ASSERT_EQ(connected.receive(), 1);
    }
    SyncPipe holding;
    ChildProcess holder = c.held == HeldAtStartUp::initializationMutex
                              ? spawnSelf("namedLockHolder", {"init", holding})
                              : spawnSelf("areaNameLockHolder", {holding});
    ASSERT_EQ(holding.receive(), 1);
    ASSERT_TRUE(holder.stop());
    EXPECT_EQ(runSelf("boundedInitializer", {c.boundMs, c.mayFail ? 1 : 0}, c.boundMs + 5000), 0);
    if (c.isServerRunning) {
        go.send(1);
        EXPECT_EQ(caller->wait(), 0);
    }
    EXPECT_EQ(findServers(d_name).size(), 1u);
    holder.kill();
    // The holder gone, the next client connects at once.
    EXPECT_EQ(runSelf("boundedInitializer", {2000, 0}, 7000), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedInsideInitializeTest, ::testing::ValuesIn(stoppedAtStartUp),
                         [](const auto& info) { return std::string(info.param.what); });

// Calls of every kind for a while, each well within a second; status 0 when all succeeded.
PYM_CHILD_ROLE(callerBesideAStoppedTracer) {
    CHILD_EXPECT(Pym::initialize() == 0);
    long long worstMs = 0;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        const std::string name = "traced." + std::to_string(i % 5);
        Pym::Status status;
        void* region = Pym::allocate(name.c_str(), 64, &status);
        CHILD_EXPECT(region);
        if (status == Pym::doesNotExist) {
            CHILD_EXPECT(Pym::complete(region) == 0);
        }
        std::size_t size = 0;
        int count = 0;
        CHILD_EXPECT(Pym::query(name.c_str(), &size, &count, &status) == region);
        CHILD_EXPECT(Pym::release(region) == 0);
        worstMs = std::max(worstMs, elapsedMs(start));
    }
    std::fprintf(stderr, "slowest call round %lld ms\n", worstMs);
    CHILD_EXPECT(worstMs < 1000);
    return 0;
}

using StoppedTracerTest = ServerTest;

// Tracing at every level, the server writes records at once and on every request; a client
// stopped while it holds the trace file lock stalls neither the server nor any other client, and
// the records still reach the file.
TEST_F(StoppedTracerTest, AProcessStoppedHoldingTheTraceFileLockHoldsBackNoCall) {
    SettingsLocation settings;
    const std::string logDirectory = makeTempDir("stoppedtracer");
    settings.setValue("LogLevel", "4");
    settings.setValue("LogPath", logDirectory);
    ASSERT_EQ(runSelf("serverStarter"), 0);
    SyncPipe holding;
    ChildProcess holder = spawnSelf("namedLockHolder", {"log", holding});
    ASSERT_EQ(holding.receive(), 1);
    ASSERT_TRUE(holder.stop());
    const auto before = std::filesystem::file_size(logDirectory + "/tts.log");
    EXPECT_EQ(runSelf("callerBesideAStoppedTracer", {}, 15000), 0);
    EXPECT_GT(std::filesystem::file_size(logDirectory + "/tts.log"), before);
    holder.kill();
}

// Builds the server's side of the channel in this process, as a host does first; status 0 when
// that succeeded as the argument (1 or 0) says it should. One that fails must have made no IPC
// area; one that succeeds takes its channel down again.
PYM_CHILD_ROLE(serverBuilder) {
    const bool isExpectedToServe = args.number(0) == 1;
    const auto start = Clock::now();
    PymIpcMemory* parea = Pym::initializeServer();
    std::fprintf(stderr, "initializeServer answered %p after %lld ms\n",
                 static_cast<void*>(parea), elapsedMs(start));
    if (!isExpectedToServe) {
        CHILD_EXPECT(parea == nullptr);
        void* pfound = PymSharedMemory::openNamed(getOruSharedResourceName(), "mem", 1);
        CHILD_EXPECT(pfound == nullptr);
        return 0;
    }
    CHILD_EXPECT(parea != nullptr);
    CHILD_EXPECT(Pym::freeMemory() == 0);
    return 0;
}

using ServerLockTest = ServerTest;

// The server lock alone keeps a second server out: a first server stopped after it took the
// lock, before it made and published its area, leaves an area that names nobody, and a second
// server must still give up within its bound without making one. Once the first has ended, the
// lock it held is had at once.
TEST_F(ServerLockTest, ASecondServerGivesWayToAFirstThatHoldsTheLockButHasPublishedNothing) {
    SyncPipe holding;
    ChildProcess first = spawnSelf("namedLockHolder", {"srv", holding});
    ASSERT_EQ(holding.receive(), 1);
    ASSERT_TRUE(first.stop());
    EXPECT_EQ(runSelf("serverBuilder", {0}, 10000), 0);
    first.kill();
    EXPECT_EQ(runSelf("serverBuilder", {1}, 10000), 0);
}

}  // namespace
}  // namespace pymtest
