// connection_test.cpp - start-up of the server host, reconnection, and calls without a server.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "channel/pym_channel_client.h"
#include "channel/pym_ipc_layout.h"
#include "client/pym_connection.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "server_fixture.h"
#include "support/platform_test_support.h"
#include "support/report_capture.h"

namespace pymtest {
namespace {

namespace channel = pym::channel;
namespace client = pym::client;

using Clock = std::chrono::steady_clock;

#if !defined(_WIN32)
std::string programOf(int pid) {
    char buffer[4096];
    ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string result = resolved ? resolved : path;
    std::free(resolved);
    return result;
}

// Writes an executable stand-in for the server host into `directory`.
void writeStandIn(const std::string& directory, const char* script) {
    std::string path = directory + "/norvanepym.exe";
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
}
#endif

using StartUpTest = ServerTest;

// The first initialize of the name: starts the host; tells its pid.
PYM_CHILD_ROLE(firstInitializer) {
    ValuePipe firstServer(args.pipe(0));
    CHILD_EXPECT(Pym::initialize() == 0);
    firstServer.send(static_cast<unsigned>(Pym::s_pipcMemory->d_serverPid));
    return 0;
}

// Initializes (twice) against the running host, tells its pid and shuts it down.
PYM_CHILD_ROLE(secondInitializer) {
    ValuePipe secondServer(args.pipe(0));
    CHILD_EXPECT(Pym::initialize() == 0);
    secondServer.send(static_cast<unsigned>(Pym::s_pipcMemory->d_serverPid));
    // A second initialize of a connected process sends one more request.
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::shutdown() == 0);
    return 0;
}

TEST_F(StartUpTest, FirstInitializeStartsTheHostFromTheLibraryDirectorySecondStartsNothing) {
    ValuePipe firstServer;
    ASSERT_EQ(runSelf("firstInitializer", {firstServer}), 0);
    const int serverPid = static_cast<int>(firstServer.receive());
    // The host outlives the client that started it, and runs the program beside the library.
    ASSERT_TRUE(isRunning(serverPid));
#if !defined(_WIN32)  // a process's program is read from /proc
    EXPECT_EQ(programOf(serverPid), canonical(std::string(PYM_LIBRARY_DIR) + "/norvanepym.exe"));
#endif
    EXPECT_EQ(findServers(d_name).size(), 1u);

    ValuePipe secondServer;
    ASSERT_EQ(runSelf("secondInitializer", {secondServer}), 0);
    EXPECT_EQ(static_cast<int>(secondServer.receive()), serverPid);
    EXPECT_TRUE(awaitEnd(serverPid, 5000));
}

// Initializes at the go and tells the pid of the server it reached.
PYM_CHILD_ROLE(simultaneousInitializer) {
    SyncPipe go = args.pipe(0);
    ValuePipe seen(args.pipe(1));
    CHILD_EXPECT(go.receive() == 1);
    CHILD_EXPECT(Pym::initialize() == 0);
    seen.send(static_cast<unsigned>(channel::connectedServerPid()));
    return 0;
}

TEST_F(StartUpTest, SimultaneousInitializesStartOneServer) {
    constexpr int processes = 6;
    SyncPipe go;
    ValuePipe seen;
    std::vector<ChildProcess> children;
    for (int i = 0; i < processes; ++i)
        children.push_back(spawnSelf("simultaneousInitializer", {go, seen}));
    for (int i = 0; i < processes; ++i)
        go.send(1);
    for (auto& child : children)
        EXPECT_EQ(child.wait(), 0);
    const unsigned long long first = seen.receive();
    for (int i = 1; i < processes; ++i)
        EXPECT_EQ(seen.receive(), first);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

// Initializes with no host beside the library (traced into the file given), then with one.
PYM_CHILD_ROLE(initializerWithoutHost) {
    const std::string traceFile = args.text(0);
    const std::string emptyDirectory = args.text(1);
    OruTrace trace;
    trace.d_pfile = std::fopen(traceFile.c_str(), "w");
    CHILD_EXPECT(trace.d_pfile);
    setOruTrace(&trace);
    useLibraryDirectory(emptyDirectory);
    CHILD_EXPECT(Pym::initialize() == -1);
    std::fflush(trace.d_pfile);
    useLibraryDirectory(PYM_LIBRARY_DIR);
    CHILD_EXPECT(Pym::initialize() == 0);
    setOruTrace(nullptr);
    return 0;
}

TEST_F(StartUpTest, MissingHostFailsAfterTwoErrorTracesAndALaterCallTriesAgain) {
    const std::string emptyDirectory = makeTempDir("nohost");
    const std::string traceFile = emptyDirectory + "/trace.log";
    ASSERT_EQ(runSelf("initializerWithoutHost", {traceFile, emptyDirectory}), 0);
    std::ifstream in(traceFile);
    std::vector<std::string> errors;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("E ", 0) == 0)
            errors.push_back(line);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_NE(errors[0].find("CreateProcess failed.  Error = "), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("client: unable to start memory manager: norvanepym.exe  rc = -1"),
              std::string::npos)
        << errors[1];
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

#if !defined(_WIN32)  // the stand-in hosts below are shell scripts

// Initializes with the host in the directory given, which ends at once: fails within the
// start-up bound.
PYM_CHILD_ROLE(initializerOfAQuittingHost) {
    useLibraryDirectory(args.text(0));
    auto start = Clock::now();
    CHILD_EXPECT(Pym::initialize() == -1);
    CHILD_EXPECT(elapsedMs(start) < client::startupTimeoutMs);
    return 0;
}

TEST_F(StartUpTest, HostThatEndsBeforeBuildingTheAreaFailsStartUpAtOnce) {
    const std::string directory = makeTempDir("quits");
    writeStandIn(directory, "exit 3");
    useLibraryDirectory(directory);
    ASSERT_EQ(runSelf("initializerOfAQuittingHost", {directory}), 0);
}

// Initializes with the host in the directory given, which never builds the area: fails within
// the bound (of its own wait and, at most, of one other client's before it).
PYM_CHILD_ROLE(initializerOfAHangingHost) {
    useLibraryDirectory(args.text(0));
    auto start = Clock::now();
    CHILD_EXPECT(Pym::initialize() == -1);
    CHILD_EXPECT(elapsedMs(start) < 3 * client::startupTimeoutMs);
    return 0;
}

TEST_F(StartUpTest, HostThatNeverBuildsTheAreaFailsStartUpAfterTheBoundAndFreesTheNextClient) {
    const std::string directory = makeTempDir("hangs");
    writeStandIn(directory, "while :; do sleep 1; done");
    useLibraryDirectory(directory);
    // Two clients: the one that waits on the initialization mutex meanwhile gets its own try
    // once the other's bounded wait has passed.
    ChildProcess first = spawnSelf("initializerOfAHangingHost", {directory});
    ChildProcess second = spawnSelf("initializerOfAHangingHost", {directory});
    EXPECT_EQ(first.wait(3 * client::startupTimeoutMs + 10000), 0);
    EXPECT_EQ(second.wait(3 * client::startupTimeoutMs + 10000), 0);
}

#endif  // !_WIN32

// Under the shared resource name given: initializes, allocates and shuts down.
PYM_CHILD_ROLE(sharedResourceNameUser) {
    const std::string name = args.text(0);
    setEnvironment("ORUINI", name.c_str());
    CHILD_EXPECT(Pym::getSharedResourceName() == name);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("r", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::complete(region) == 0);
    CHILD_EXPECT(Pym::shutdown() == 0);
    return 0;
}

// Every shared resource name of 1 to 259 characters works, also where the objects' names (the
// value and a suffix) run past 259 characters.
TEST_F(StartUpTest, EveryLengthOfTheSharedResourceNameGivesAWorkingClient) {
    for (std::size_t length : {std::size_t{200}, std::size_t{255}, std::size_t{256},
                               std::size_t{257}, std::size_t{259}}) {
        SCOPED_TRACE(length);
        std::string name = d_name;
        name.resize(length, 'n');
        const int rc = runSelf("sharedResourceNameUser", {name});
        EXPECT_EQ(rc, 0);
        killServers(name);
    }
}

// Calls every client half before initialize: each fails and sends nothing.
PYM_CHILD_ROLE(callerBeforeInitialize) {
    Pym::Status status = Pym::exists;
    std::size_t size = 7;
    int count = 7;
    char local[8];
    CHILD_EXPECT(Pym::allocate("a", 8, &status) == nullptr);
    CHILD_EXPECT(status == Pym::callFailed);
    CHILD_EXPECT(Pym::attach("a", &size, &status) == nullptr);
    status = Pym::exists;
    CHILD_EXPECT(Pym::query("a", &size, &count, &status) == nullptr);
    CHILD_EXPECT(status == Pym::exists && count == 7);
    CHILD_EXPECT(Pym::access("", &status) == -1);
    CHILD_EXPECT(Pym::complete(local) == -1);
    CHILD_EXPECT(Pym::release(static_cast<void*>(local)) == -1);
    CHILD_EXPECT(Pym::release("") == -1);
    CHILD_EXPECT(Pym::releaseNow(static_cast<void*>(local)) == -1);
    CHILD_EXPECT(Pym::releaseNow("") == -1);
    CHILD_EXPECT(Pym::startAllocations("a", &status) == -1);
    CHILD_EXPECT(Pym::finishAllocations("a") == -1);
    CHILD_EXPECT(Pym::memoryTimeout(5) == -1);
    CHILD_EXPECT(Pym::serverTimeout(5) == -1);
    CHILD_EXPECT(Pym::dump("/dev/null") == -1);
    CHILD_EXPECT(Pym::shutdown() == -1);
    CHILD_EXPECT(Pym::waitForTermination() == -1);
    return 0;
}

TEST_F(StartUpTest, ClientHalvesBeforeInitializeFailAndSendNothing) {
    ASSERT_EQ(runSelf("callerBeforeInitialize"), 0);
    // Nothing was sent: no server was started, and no IPC area exists.
    EXPECT_TRUE(findServers(d_name).empty());
    EXPECT_EQ(pym::platform::openSegment((d_name + "mem").c_str()), pym::platform::noHandle);
}

// Holds the initialization mutex, as Pym::initialize does, until killed.
PYM_CHILD_ROLE(killedDuringStartUp) {
    SyncPipe holding = args.pipe(0);
    // As Pym::initialize holds it from its start until the channel is joined.
    OruMutexSemaphore initMutex(Pym::getSharedResourceName(), "init", OruSemOwned);
    holding.send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// Initializes twice.
PYM_CHILD_ROLE(twiceInitializer) {
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::initialize() == 0);  // the mutex was given back
    return 0;
}

TEST_F(StartUpTest, AClientKilledDuringItsStartUpHoldsNoOtherClientBack) {
    SyncPipe holding;
    ChildProcess dying = spawnSelf("killedDuringStartUp", {holding});
    ASSERT_EQ(holding.receive(), 1);
    dying.kill();
    EXPECT_EQ(runSelf("twiceInitializer"), 0);
}

class ServerDeathTest : public ServerTest {
  protected:
    /// For a child that says on `connected` that it is connected and on `server` whom to: kills
    /// that server, waits for its end and tells the child so on `killed`.
    void killReportedServer(SyncPipe& connected, ValuePipe& server, SyncPipe& killed) {
        ASSERT_EQ(connected.receive(), 1);
        const int serverPid = static_cast<int>(server.receive());
        ASSERT_TRUE(killProcess(serverPid));
        ASSERT_TRUE(awaitEnd(serverPid, 5000));
        killed.send(1);
    }
};

// Connected, sees every call fail once its server is killed, then starts a fresh one.
PYM_CHILD_ROLE(clientOfADyingServer) {
    SyncPipe connected = args.pipe(0);
    SyncPipe killed = args.pipe(1);
    ValuePipe server(args.pipe(2));
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("before", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::complete(region) == 0);
    const int oldServer = channel::connectedServerPid();
    server.send(static_cast<unsigned>(oldServer));
    connected.send(1);
    CHILD_EXPECT(killed.receive() == 1);

    auto start = Clock::now();
    std::size_t size = 1;
    CHILD_EXPECT(Pym::allocate("after", 64, &status) == nullptr);
    CHILD_EXPECT(status == Pym::callFailed);
    CHILD_EXPECT(Pym::attach("before", &size, &status) == nullptr);
    CHILD_EXPECT(status == Pym::callFailed && size == 0);
    CHILD_EXPECT(Pym::complete(region) == -1);
    CHILD_EXPECT(Pym::release(region) == -1);
    CHILD_EXPECT(Pym::serverTimeout(0) == -1);
    CHILD_EXPECT(Pym::shutdown() == -1);
    CHILD_EXPECT(Pym::waitForTermination() == -1);
    CHILD_EXPECT(elapsedMs(start) < 5000);

    // A new server, started by this initialize, serves the same process again.
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(channel::connectedServerPid() != oldServer);
    void* again = Pym::allocate("before", 64, &status);
    CHILD_EXPECT(again && status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::complete(again) == 0);
    CHILD_EXPECT(Pym::shutdown() == 0);
    return 0;
}

TEST_F(ServerDeathTest, CallsFailWithinBoundsAndTheNextInitializeStartsAFreshServer) {
    SyncPipe connected;
    SyncPipe killed;
    ValuePipe server;
    ChildProcess client = spawnSelf("clientOfADyingServer", {connected, killed, server});
    ASSERT_NO_FATAL_FAILURE(killReportedServer(connected, server, killed));
    EXPECT_EQ(client.wait(), 0);
}

// Calls a dead server in a tight loop for 3 s; tells how many bytes of trace that wrote.
PYM_CHILD_ROLE(tightLoopCaller) {
    SyncPipe connected = args.pipe(0);
    SyncPipe killed = args.pipe(1);
    ValuePipe server(args.pipe(2));
    ValuePipe traceBytes(args.pipe(3));
    TraceCapture capture(OruTrace::defaultFields, 1);  // as without any settings
    CHILD_EXPECT(Pym::initialize() == 0);
    server.send(static_cast<unsigned>(channel::connectedServerPid()));
    connected.send(1);
    CHILD_EXPECT(killed.receive() == 1);
    long long calls = 0;
    for (auto start = Clock::now(); elapsedMs(start) < 3000; ++calls) {
        Pym::Status status;
        CHILD_EXPECT(Pym::allocate("after", 64, &status) == nullptr);
    }
    std::fprintf(stderr, "%lld calls, %zu bytes of trace\n", calls, capture.text().size());
    CHILD_EXPECT(calls > 1000);  // the loop really was tight
    traceBytes.send(capture.text().size());
    return 0;
}

// A client that goes on calling after its server died writes a bounded trace at the default
// settings: repeated failure records are counted, not written one by one.
TEST_F(ServerDeathTest, AClientCallingADeadServerInATightLoopWritesABoundedTrace) {
    SyncPipe connected;
    SyncPipe killed;
    ValuePipe server;
    ValuePipe traceBytes;
    ChildProcess client = spawnSelf("tightLoopCaller", {connected, killed, server, traceBytes});
    ASSERT_NO_FATAL_FAILURE(killReportedServer(connected, server, killed));
    const unsigned long long bytes = traceBytes.receive();
    EXPECT_EQ(client.wait(), 0);
    EXPECT_LE(bytes, 1024u * 1024u);
}

#if !defined(_WIN32)  // stopping a process (SIGSTOP) is Linux's
// Calls a stopped server and gives up once it is killed.
PYM_CHILD_ROLE(waiterOnAStoppedServer) {
    SyncPipe ready = args.pipe(0);
    ValuePipe server(args.pipe(1));
    CHILD_EXPECT(Pym::initialize() == 0);
    server.send(static_cast<unsigned>(channel::connectedServerPid()));
    CHILD_EXPECT(ready.receive() == 1);
    // The server is stopped: this exchange waits until it is killed.
    auto start = Clock::now();
    Pym::Status status;
    CHILD_EXPECT(Pym::allocate("x", 64, &status) == nullptr);
    CHILD_EXPECT(status == Pym::callFailed);
    CHILD_EXPECT(elapsedMs(start) < 10000);
    // The call mutex was given back: another call does not wait for it.
    CHILD_EXPECT(Pym::shutdown() == -1);
    return 0;
}

TEST_F(ServerDeathTest, ClientWaitingForAnAnswerGivesUpWhenTheServerDies) {
    SyncPipe ready;
    ValuePipe server;
    ChildProcess client = spawnSelf("waiterOnAStoppedServer", {ready, server});
    const int serverPid = static_cast<int>(server.receive());
    ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
    ready.send(1);
    pym::platform::sleepMs(300);
    ASSERT_TRUE(killProcess(serverPid));
    EXPECT_EQ(client.wait(), 0);
}
#endif

#if !defined(_WIN32)  // fork is Linux's
// Connects and takes a region, then forks: the child calls from a slot of its own (the one it
// inherited stays its parent's) and ends; the parent goes on in its slot.
PYM_CHILD_ROLE(forkingClient) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("parent", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    const int parentSlot = channel::ownSlot();
    const pid_t child = ::fork();
    if (child == 0) {
        Pym::Status childStatus;
        void* own = Pym::allocate("child", 64, &childStatus);
        const bool isServed = own && childStatus == Pym::doesNotExist && Pym::complete(own) == 0;
        std::_Exit(isServed && channel::ownSlot() != parentSlot ? 0 : 1);
    }
    CHILD_EXPECT(child > 0);
    int childStatus = -1;
    const auto start = Clock::now();
    while (::waitpid(child, &childStatus, WNOHANG) != child) {
        if (elapsedMs(start) >= 10000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &childStatus, 0);
            break;
        }
        pym::platform::sleepMs(5);
    }
    CHILD_EXPECT(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
    CHILD_EXPECT(channel::ownSlot() == parentSlot);
    std::size_t size = 0;
    CHILD_EXPECT(Pym::query("parent", &size, nullptr, &status) == region && size == 64);
    return 0;
}

using ForkTest = ServerTest;

TEST_F(ForkTest, AChildForkedAfterTheConnectionCallsFromASlotOfItsOwn) {
    EXPECT_EQ(runSelf("forkingClient"), 0);
}
#endif

#if !defined(_WIN32)
// Whether the page at `address` is mapped in this process.
bool isMapped(const void* address) {
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) &
                                          ~static_cast<std::uintptr_t>(page - 1));
    unsigned char resident = 0;
    return ::mincore(start, static_cast<std::size_t>(page), &resident) == 0;
}
#endif

// Whether the 4096 bytes at `region` still hold the letter of their index.
bool holdsPattern(const volatile unsigned char* region) {
    for (int i = 0; i < 4096; ++i)
        if (region[i] != static_cast<unsigned char>('a' + i % 26))
            return false;
    return true;
}

// One thread reads two completed regions without pause while another, once the server has
// died, reconnects; the reader survives and reads the same bytes throughout. The dead server's
// names are gone; its regions' views go once both are released.
PYM_CHILD_ROLE(readerDuringReconnect) {
    SyncPipe connected = args.pipe(0);
    SyncPipe killed = args.pipe(1);
    ValuePipe server(args.pipe(2));
    CHILD_EXPECT(Pym::initialize() == 0);
    unsigned char* regions[2] = {};
    for (int r = 0; r < 2; ++r) {
        Pym::Status status;
        regions[r] = static_cast<unsigned char*>(
            Pym::allocate(r == 0 ? "read.first" : "read.second", 4096, &status));
        CHILD_EXPECT(regions[r] && status == Pym::doesNotExist);
        for (int i = 0; i < 4096; ++i)
            regions[r][i] = static_cast<unsigned char>('a' + i % 26);
        CHILD_EXPECT(Pym::complete(regions[r]) == 0);
    }
    std::atomic<bool> isReading{true};
    std::atomic<long> reads{0};
    std::atomic<bool> isIntact{true};
    std::thread reader([&] {
        while (isReading) {
            for (unsigned char* region : regions)
                if (!holdsPattern(region))
                    isIntact = false;
            ++reads;
        }
    });
    server.send(static_cast<unsigned>(channel::connectedServerPid()));
    connected.send(1);
    const bool isKilled = killed.receive() == 1;
    const int rc = isKilled ? Pym::initialize() : -1;
    const long readsAtReconnect = reads;
    for (auto start = Clock::now(); reads < readsAtReconnect + 100 && elapsedMs(start) < 5000;)
        pym::platform::sleepMs(1);
    isReading = false;
    reader.join();
    CHILD_EXPECT(rc == 0);
    CHILD_EXPECT(isIntact);
    CHILD_EXPECT(reads >= readsAtReconnect + 100);

    // The names went with their server.
    std::size_t size = 0;
    Pym::Status status = Pym::exists;
    CHILD_EXPECT(Pym::attach("read.first", &size, &status) == nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    // Released, the first region goes; the view stays while the second is held.
    CHILD_EXPECT(Pym::release(regions[0]) == 0);
    CHILD_EXPECT(holdsPattern(regions[1]));
    CHILD_EXPECT(Pym::releaseNow(regions[1]) == 0);
#if !defined(_WIN32)
    CHILD_EXPECT(!isMapped(regions[1]));
#endif
    CHILD_EXPECT(Pym::release(regions[1]) == -1);  // no longer this process's
    return 0;
}

TEST_F(ServerDeathTest, AThreadReadingARegionSurvivesAnotherThreadsReconnect) {
    SyncPipe connected;
    SyncPipe killed;
    ValuePipe server;
    ChildProcess client = spawnSelf("readerDuringReconnect", {connected, killed, server});
    ASSERT_NO_FATAL_FAILURE(killReportedServer(connected, server, killed));
    EXPECT_EQ(client.wait(), 0);
}

// Keeps the first server's area mapped; after its death reconnects to a new live server.
PYM_CHILD_ROLE(reconnectingClient) {
    SyncPipe connected = args.pipe(0);
    SyncPipe killed = args.pipe(1);
    ValuePipe newServer(args.pipe(2));
    CHILD_EXPECT(Pym::initialize() == 0);
    connected.send(channel::connectedServerPid());
    CHILD_EXPECT(killed.receive() == 1);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(channel::isServerRunning());
    newServer.send(static_cast<unsigned>(channel::connectedServerPid()));
    Pym::Status status;
    const std::string own = "own" + std::to_string(pym::platform::currentProcessId());
    CHILD_EXPECT(Pym::allocate(own.c_str(), 16, &status) != nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    return 0;
}

TEST_F(ServerDeathTest, ReconnectionNeverAdoptsFromTheAreaAnEndedServerLeft) {
    // Two clients keep the first server's area mapped; after its death each reconnects to one
    // new live server.
    SyncPipe connected;
    SyncPipe killed;
    ValuePipe newServer;
    std::vector<ChildProcess> clients;
    for (int i = 0; i < 2; ++i)
        clients.push_back(spawnSelf("reconnectingClient", {connected, killed, newServer}));
    const int first = connected.receive();
    EXPECT_EQ(connected.receive(), first);
    ASSERT_TRUE(killProcess(first));
    ASSERT_TRUE(awaitEnd(first, 5000));
    killed.send(1);
    killed.send(1);
    for (auto& c : clients)
        EXPECT_EQ(c.wait(), 0);
    const unsigned long long a = newServer.receive();
    EXPECT_EQ(newServer.receive(), a);
    EXPECT_NE(static_cast<int>(a), first);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

// Connected, then (its server killed and another started meanwhile) makes one call, as a client
// that has not yet noticed the end does: the new server must not carry it out, since this
// process never connected to it; the call fails with the reason.
PYM_CHILD_ROLE(clientAcrossARestart) {
    const std::string name = "orphan." + std::to_string(args.number(0));
    SyncPipe connected = args.pipe(1);
    SyncPipe restarted = args.pipe(2);
    ValuePipe server(args.pipe(3));
    CHILD_EXPECT(Pym::initialize() == 0);
    server.send(static_cast<unsigned>(channel::connectedServerPid()));
    connected.send(1);
    CHILD_EXPECT(restarted.receive() == 1);
    const auto start = Clock::now();
    Pym::Status status = Pym::exists;
    CHILD_EXPECT(Pym::startAllocations(name.c_str(), &status) == -1);
    CHILD_EXPECT(Pym::lastError() == Pym::Error::serverEnded);
    CHILD_EXPECT(elapsedMs(start) < 5000);
    return 0;
}

// Connects (starting a server), keeps it busy with calls until told, then tells whether any of
// the names the other clients asked for was reserved.
PYM_CHILD_ROLE(busyClientOfTheNewServer) {
    const int others = static_cast<int>(args.number(0));
    SyncPipe up = args.pipe(1);
    SyncPipe look = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    up.send(1);
    Pym::Status status;
    while (look.receive(0) != 1)
        CHILD_EXPECT(Pym::query("busy", nullptr, nullptr, &status) == nullptr);
    for (int i = 0; i < others; ++i) {
        const std::string name = "orphan." + std::to_string(i);
        CHILD_EXPECT(Pym::query(name.c_str(), nullptr, nullptr, &status) == nullptr);
        CHILD_EXPECT(status == Pym::doesNotExist);
    }
    return 0;
}

// A server serves only the processes that connected to it: a request that a client of the
// killed server makes in its slot of the area is refused by the server started since, not
// carried out (the client finds its server ended and may reconnect). The new server is kept
// busy, so that it looks at the slots while the clients call.
TEST_F(ServerDeathTest, ANewServerServesNoCallOfAClientThatHasNotReconnected) {
    constexpr int clientCount = 3;
    SyncPipe connected;
    SyncPipe restarted;
    ValuePipe server;
    std::vector<ChildProcess> clients;
    for (int i = 0; i < clientCount; ++i)
        clients.push_back(spawnSelf("clientAcrossARestart", {i, connected, restarted, server}));
    for (int i = 0; i < clientCount; ++i)
        ASSERT_EQ(connected.receive(), 1);
    const int first = static_cast<int>(server.receive());
    for (int i = 1; i < clientCount; ++i)
        ASSERT_EQ(static_cast<int>(server.receive()), first);
    ASSERT_TRUE(killProcess(first));
    ASSERT_TRUE(awaitEnd(first, 5000));
    SyncPipe up;
    SyncPipe look;
    ChildProcess busy = spawnSelf("busyClientOfTheNewServer", {clientCount, up, look});
    ASSERT_EQ(up.receive(), 1);
    for (int i = 0; i < clientCount; ++i)
        restarted.send(1);
    for (ChildProcess& client : clients)
        EXPECT_EQ(client.wait(), 0);
    look.send(1);
    EXPECT_EQ(busy.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

// Waits for the server's end, then sees a second wait fail at once.
PYM_CHILD_ROLE(terminationWaiter) {
    SyncPipe waiting = args.pipe(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    waiting.send(1);
    CHILD_EXPECT(Pym::waitForTermination() == 0);
    CHILD_EXPECT(!channel::isServerRunning());
    // Now that it has ended, a second wait fails at once.
    auto start = Clock::now();
    CHILD_EXPECT(Pym::waitForTermination() == -1);
    CHILD_EXPECT(elapsedMs(start) < 1000);
    return 0;
}

// Is served while the other waits, then shuts the server down.
PYM_CHILD_ROLE(shutdownCaller) {
    CHILD_EXPECT(Pym::initialize() == 0);
    // Served while the other client waits for the server's end.
    CHILD_EXPECT(Pym::memoryTimeout(10) == 0);
    CHILD_EXPECT(Pym::serverTimeout(0) == -1);
    CHILD_EXPECT(Pym::shutdown() == 0);
    return 0;
}

TEST_F(ServerDeathTest, ShutdownEndsTheServerAndWaitForTerminationSeesIt) {
    SyncPipe waiting;
    ChildProcess waiter = spawnSelf("terminationWaiter", {waiting});
    ASSERT_EQ(waiting.receive(), 1);
    ASSERT_EQ(runSelf("shutdownCaller"), 0);
    EXPECT_EQ(waiter.wait(), 0);
    EXPECT_TRUE(findServers(d_name).empty());
}

// What a tool asks without connecting: the server that runs, and whether a process has ended.
PYM_CHILD_ROLE(toolProbes) {
    CHILD_EXPECT(Pym::runningServerPid() == 0);  // none started yet
    const int self = pym::platform::currentProcessId();
    CHILD_EXPECT(Pym::waitForProcess(self, 0) == 1);
    CHILD_EXPECT(Pym::waitForProcess(self, 50) == 1);
    CHILD_EXPECT(Pym::initialize() == 0);
    const int server = channel::connectedServerPid();
    CHILD_EXPECT(server > 0 && Pym::runningServerPid() == server);
    // A running process forged into the area's server words is no server: it holds no mutex
    // under the handle the area publishes.
    const int bystander = static_cast<int>(args.number(0));
    PymIpcMemory* parea = Pym::s_pipcMemory;
    parea->d_serverPid = bystander;
    channel::tailOf(parea)->d_serverPid = bystander;
    channel::tailOf(parea)->d_serverPidCheck = ~bystander;
    CHILD_EXPECT(Pym::runningServerPid() != bystander);
    CHILD_EXPECT(Pym::shutdown() == 0);
    CHILD_EXPECT(Pym::waitForProcess(server, 10000) == 0);
    CHILD_EXPECT(Pym::runningServerPid() == 0);  // the area left behind names no running server
    return 0;
}

TEST_F(ServerDeathTest, ARunningServerIsFoundWithoutConnectingAndItsEndWaitedFor) {
    SyncPipe done;
    ChildProcess bystander = spawnSelf(untilToldRole, {done});
    EXPECT_EQ(runSelf("toolProbes", {bystander.pid()}), 0);
    done.send(1);
    EXPECT_EQ(bystander.wait(), 0);
    ChildProcess ended = spawnSelf(exitAtOnceRole);
    const int pid = ended.pid();
    ASSERT_EQ(ended.wait(), 0);
    EXPECT_EQ(Pym::waitForProcess(pid, 1000), 0) << "an ended process, or none of that pid";
}

// Sleeps the seconds given.
PYM_CHILD_ROLE(sleeper) {
    const int seconds = static_cast<int>(args.number(0));
    Pym::sleep(seconds);
    return 0;
}

// Pym::sleep takes the whole int range: a count whose milliseconds do not fit an int still
// sleeps, a count of 0 or less returns at once.
TEST(PymSleep, EverySecondCountOfTheIntRangeSleepsOrReturnsAtOnce) {
    struct Case {
        int seconds;
        bool sleeps;
    };
    const Case cases[] = {{std::numeric_limits<int>::min(), false},
                          {-1, false},
                          {0, false},
                          {2147483, true},
                          {2147484, true},
                          {std::numeric_limits<int>::max(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ChildProcess sleeper = spawnSelf("sleeper", {c.seconds});
        // A sleeper still asleep when the time runs out is killed: wait() answers -1.
        EXPECT_EQ(sleeper.wait(c.sleeps ? 300 : 5000), c.sleeps ? -1 : 0);
    }
}

}  // namespace
}  // namespace pymtest
