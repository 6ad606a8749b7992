// stall_test.cpp - a stopped client delays only itself; clients waiting on a stopped server give
// up within the one request time-out, and what they gave up on is never carried out. Stopping
// a process (SIGSTOP) and a fifo are Linux's.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/pym_channel_client.h"
#include "channel/pym_ipc_layout.h"
#include "client/pym_connection.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "server_fixture.h"
#include "support/settings_location.h"

namespace pymtest {
namespace {

using Clock = std::chrono::steady_clock;

long elapsedUs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

constexpr int otherRunMs = 2500;

// Calls without pause, every kind of step, until killed.
PYM_CHILD_ROLE(busyClient) {
    SyncPipe ready = args.pipe(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    ready.send(1);
    for (unsigned i = 0;; ++i) {
        const std::string name = "busy." + std::to_string(i % 16);
        Pym::Status status;
        void* region = Pym::allocate(name.c_str(), 64, &status);
        if (region && status == Pym::doesNotExist)
            Pym::complete(region);
        std::size_t size;
        int count;
        Pym::query(name.c_str(), &size, &count, &status);
        if (i % 8 == 0)
            Pym::access("busy.", &status);
        if (region)
            Pym::releaseNow(region);
    }
}

// Calls for otherRunMs and reports its slowest call in microseconds, and its failures.
PYM_CHILD_ROLE(timedClient) {
    SyncPipe ready = args.pipe(0);
    ValuePipe worstUs(args.pipe(1));
    ValuePipe failures(args.pipe(2));
    CHILD_EXPECT(Pym::initialize() == 0);
    ready.send(1);
    long worst = 0;
    unsigned failed = 0;
    const auto start = Clock::now();
    for (unsigned i = 0; elapsedUs(start) < otherRunMs * 1000L; ++i) {
        const std::string name = "other." + std::to_string(i % 4);
        const auto before = Clock::now();
        Pym::Status status = Pym::callFailed;
        void* region = Pym::allocate(name.c_str(), 32, &status);
        failed += region ? 0 : 1;
        if (region && status == Pym::doesNotExist)
            failed += Pym::complete(region) == 0 ? 0 : 1;
        std::size_t size;
        int count;
        failed += Pym::query(name.c_str(), &size, &count, &status) == region ? 0 : 1;
        failed += Pym::access("other.", &status) == 0 ? 0 : 1;
        failed += (region && Pym::release(region) == 0) ? 0 : 1;
        worst = std::max(worst, elapsedUs(before));
    }
    worstUs.send(static_cast<unsigned long long>(worst));
    failures.send(failed);
    return 0;
}

using StallTest = ServerTest;

TEST_F(StallTest, AClientStoppedAtRandomPointsOfItsCallsDelaysNoCallOfAnother) {
    SyncPipe busyReady;
    ChildProcess busy = spawnSelf("busyClient", {busyReady});
    ASSERT_EQ(busyReady.receive(), 1);
    SyncPipe otherReady;
    ValuePipe worstUs;
    ValuePipe failures;
    ChildProcess other = spawnSelf("timedClient", {otherReady, worstUs, failures});
    ASSERT_EQ(otherReady.receive(), 1);

    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pauseUs(0, 3000);
    const auto start = Clock::now();
    while (elapsedUs(start) < (otherRunMs - 400) * 1000L) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        ASSERT_EQ(::kill(busy.pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(::kill(busy.pid(), SIGCONT), 0);
    }
    const unsigned long long worst = worstUs.receive();
    EXPECT_EQ(failures.receive(), 0u);
    EXPECT_LT(worst, 1'000'000u) << "slowest call of the other client, in microseconds";
    EXPECT_EQ(other.wait(), 0);
    busy.kill();
}

constexpr int boundMs = 400;
constexpr int waiters = 3;

// Connects, tells its server, and once told allocates while the server is stopped.
PYM_CHILD_ROLE(clientOfAStoppedServer) {
    const int index = static_cast<int>(args.number(0));
    ValuePipe server(args.pipe(1));
    SyncPipe go = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    server.send(static_cast<unsigned>(pym::channel::connectedServerPid()));
    CHILD_EXPECT(go.receive() == 1);
    const auto start = Clock::now();
    const std::string name = "late." + std::to_string(index);
    Pym::Status status;
    CHILD_EXPECT(Pym::allocate(name.c_str(), 64, &status) == nullptr);
    CHILD_EXPECT(status == Pym::callFailed);
    const long tookUs = elapsedUs(start);
    CHILD_EXPECT(tookUs >= boundMs * 1000L && tookUs < 3 * boundMs * 1000L);
    return 0;
}

// After the server went on: none of the withdrawn allocations was carried out.
PYM_CHILD_ROLE(clientAfterTheStop) {
    CHILD_EXPECT(Pym::initialize() == 0);
    for (int i = 0; i < waiters; ++i) {
        const std::string name = "late." + std::to_string(i);
        std::size_t size;
        int count;
        Pym::Status status = Pym::exists;
        Pym::query(name.c_str(), &size, &count, &status);
        CHILD_EXPECT(status == Pym::doesNotExist);
    }
    return 0;
}

TEST_F(StallTest, ClientsWaitingOnAStoppedServerFailWithinTheOneBoundAndNothingIsDoneLater) {
    SettingsLocation settings;
    settings.setValue("RequestTimeout", std::to_string(boundMs));
    ValuePipe server;
    SyncPipe go;
    std::vector<ChildProcess> clients;
    for (int i = 0; i < waiters; ++i)
        clients.push_back(spawnSelf("clientOfAStoppedServer", {i, server, go}));
    int serverPid = 0;
    for (int i = 0; i < waiters; ++i)
        serverPid = static_cast<int>(server.receive());
    ASSERT_GT(serverPid, 0);
    ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
    const auto start = Clock::now();
    for (int i = 0; i < waiters; ++i)
        go.send(1);
    for (auto& c : clients)
        EXPECT_EQ(c.wait(), 0);
    // Together within the one bound, not one after another.
    EXPECT_LT(elapsedUs(start), 3 * boundMs * 1000L);
    ASSERT_EQ(::kill(serverPid, SIGCONT), 0);
    EXPECT_EQ(runSelf("clientAfterTheStop"), 0);
}

constexpr int slowTimeoutMs = 200;
constexpr int readerDelayMs = 800;

// Reads the fifo only a while after the client is about to make its request, so the server's
// dump into it takes at least that long however slowly the client started.
PYM_CHILD_ROLE(lateFifoReader) {
    const std::string fifo = args.text(0);
    SyncPipe requesting = args.pipe(1);
    CHILD_EXPECT(requesting.receive() == 1);
    pym::platform::sleepMs(readerDelayMs);
    FILE* in = std::fopen(fifo.c_str(), "r");
    CHILD_EXPECT(in);
    while (std::fgetc(in) != EOF) {
    }
    std::fclose(in);
    return 0;
}

PYM_CHILD_ROLE(clientOfASlowRequest) {
    const std::string fifo = args.text(0);
    SyncPipe requesting = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    const auto start = Clock::now();
    requesting.send(1);
    CHILD_EXPECT(Pym::dump(fifo.c_str()) == 0);
    CHILD_EXPECT(elapsedUs(start) >= readerDelayMs * 1000L);
    return 0;
}

TEST_F(StallTest, AClientWaitsForASlowServerThatHasTakenItsRequest) {
    SettingsLocation settings;
    settings.setValue("RequestTimeout", std::to_string(slowTimeoutMs));
    // A dump into a fifo that nobody reads for a while keeps the server busy with one request
    // far longer than the time-out.
    static_assert(readerDelayMs >= 4 * slowTimeoutMs);
    const std::string fifo = makeTempDir("slow") + "/dump";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SyncPipe requesting;
    ChildProcess reader = spawnSelf("lateFifoReader", {fifo, requesting});
    ChildProcess client = spawnSelf("clientOfASlowRequest", {fifo, requesting});
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(reader.wait(), 0);
}

constexpr int answerBoundMs = 300;
static_assert(readerDelayMs >= 2 * answerBoundMs);

// Gives up on a dump the server has taken but cannot finish, then calls again, which waits
// until the server has finished that dump.
PYM_CHILD_ROLE(clientGivingUpOnATakenRequest) {
    const std::string fifo = args.text(0);
    SyncPipe requesting = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    const auto start = Clock::now();
    requesting.send(1);
    CHILD_EXPECT(Pym::dump(fifo.c_str()) == -1);
    const long tookUs = elapsedUs(start);
    CHILD_EXPECT(tookUs >= answerBoundMs * 1000L && tookUs < 2 * answerBoundMs * 1000L);
    CHILD_EXPECT(Pym::lastError() == Pym::Error::timedOut);
    CHILD_EXPECT(std::string(Pym::lastErrorText()).find("gave no answer") != std::string::npos);
    Pym::Status status;
    void* region = Pym::allocate("after", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    CHILD_EXPECT(elapsedUs(start) >= readerDelayMs * 1000L);
    CHILD_EXPECT(Pym::complete(region) == 0);
    return 0;
}

TEST_F(StallTest, ARequestTakenButNotAnsweredFailsAfterTheAnswerTimeOutAndTheSlotServesAgain) {
    SettingsLocation settings;
    settings.setValue("AnswerTimeout", std::to_string(answerBoundMs));
    const std::string fifo = makeTempDir("given-up") + "/dump";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SyncPipe requesting;
    ChildProcess reader = spawnSelf("lateFifoReader", {fifo, requesting});
    ChildProcess client = spawnSelf("clientGivingUpOnATakenRequest", {fifo, requesting});
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(reader.wait(), 0);
}

// Gives its slot back and claims another, and stops itself between the writing of its pid into
// the new slot's owner word and the taking of the claim lock; let go, calls until told to stop:
// every call must be served.
PYM_CHILD_ROLE(claimerStoppedInTheGap) {
    SyncPipe stop = args.pipe(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    pym::channel::claimGapHook = [] {
        pym::channel::claimGapHook = nullptr;  // once
        ::raise(SIGSTOP);
    };
    Pym::lock();
    pym::channel::giveSlotBack();
    pym::channel::leaveSlot();
    Pym::unlock();
    long failures = 0;
    while (stop.receive(0) != 1) {
        std::size_t size;
        int count;
        Pym::Status status;
        Pym::query("reclaim.none", &size, &count, &status);
        if (status != Pym::doesNotExist) {
            std::fprintf(stderr, "stopped claimer: %s\n", Pym::lastErrorText());
            ++failures;
        }
        pym::platform::sleepMs(1);
    }
    CHILD_EXPECT(failures == 0);
    return 0;
}

PYM_CHILD_ROLE(clientBesideAStoppedClaimer) {
    const auto start = Clock::now();
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate(("beside." + std::to_string(::getpid())).c_str(), 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    CHILD_EXPECT(elapsedUs(start) < 3'000'000L);
    return 0;
}

// Whether process `pid` is stopped, as /proc tells.
bool isStopped(int pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return false;
    char line[512] = {};
    const bool isRead = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* end = isRead ? std::strrchr(line, ')') : nullptr;
    return end && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

// The slot of the tail whose owner word names `pid` while it is free and nobody holds its claim
// lock: its owner has set its pid there and not yet taken the lock. -1 when there is none.
int slotClaimedWithoutLock(pym::platform::Handle area, int pid) {
    namespace channel = pym::channel;
    const channel::ChannelTail* ptail = channel::tailOf(Pym::s_pipcMemory);
    for (int i = 0; i < channel::slotCount; ++i) {
        const channel::ChannelSlot& slot = ptail->d_slots[i];
        if (std::atomic_ref<const std::int32_t>(slot.d_ownerPid).load() == pid &&
            channel::stateOf(std::atomic_ref<const std::uint32_t>(slot.d_state).load()) ==
                channel::slotFree &&
            pym::platform::segmentByteHolder(area, channel::claimLockOffset(i)) == 0)
            return i;
    }
    return -1;
}

TEST_F(StallTest, AClientStoppedBetweenItsOwnerWordAndTheClaimLockHoldsNobodyBackAndLosesItsSlot) {
    namespace channel = pym::channel;
    ASSERT_EQ(Pym::initialize(), 0);
    const pym::platform::Handle area =
        pym::platform::openSegment((std::string(Pym::getSharedResourceName()) + "mem").c_str());
    ASSERT_NE(area, pym::platform::noHandle);
    SyncPipe stop;
    ChildProcess claimer = spawnSelf("claimerStoppedInTheGap", {stop});
    const auto start = Clock::now();
    while (!isStopped(claimer.pid()) && elapsedUs(start) < 10'000'000L)
        pym::platform::sleepMs(1);
    ASSERT_TRUE(isStopped(claimer.pid()));
    const int slot = slotClaimedWithoutLock(area, claimer.pid());
    ASSERT_GE(slot, 0) << "the claimer stopped elsewhere";
    // Others connect and are served while it stays stopped.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runSelf("clientBesideAStoppedClaimer", {}, 5000), 0);
    // The owner word that no proved claim followed is cleared: the slot is free for others.
    const channel::ChannelSlot& stopped = channel::tailOf(Pym::s_pipcMemory)->d_slots[slot];
    const auto stoppedAt = Clock::now();
    while (std::atomic_ref<const std::int32_t>(stopped.d_ownerPid).load() == claimer.pid() &&
           elapsedUs(stoppedAt) < 3'000'000L) {
        Pym::Status status;
        Pym::query("beside.none", nullptr, nullptr, &status);  // the server looks at the slots
        pym::platform::sleepMs(50);
    }
    EXPECT_NE(std::atomic_ref<const std::int32_t>(stopped.d_ownerPid).load(), claimer.pid());
    // Let go, the claimer finds its owner word gone, claims another slot and is served.
    ASSERT_EQ(::kill(claimer.pid(), SIGCONT), 0);
    pym::platform::sleepMs(100);
    stop.send(1);
    EXPECT_EQ(claimer.wait(), 0);
    pym::platform::closeHandle(area);
}

}  // namespace
}  // namespace pymtest
#endif  // !defined(_WIN32)
