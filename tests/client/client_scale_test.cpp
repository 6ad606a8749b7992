// client_scale_test.cpp - far more client processes than the IPC area's own request slots, all
// connecting at the same moment, each with a region of its own; every one connects, and one of
// them stopped in the middle of its calls delays none of the others.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

using Clock = std::chrono::steady_clock;

// What a client that could not connect sends in place of its index.
constexpr int failedToConnect = -2;

std::string regionOf(int index) {
    return "many." + std::to_string(index);
}

// Once told, connects, allocates and attaches a region of its own and says so; when told again,
// attaches its neighbour's region and reads what the neighbour wrote there.
int oneOfManyClients(int index, int count, SyncPipe& connect, SyncPipe& ready, SyncPipe& go) {
    CHILD_EXPECT(connect.receive(120000) >= 0);
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "client %d: %s: %s\n", index, Pym::errorName(Pym::lastError()),
                     Pym::lastErrorText());
        ready.send(failedToConnect);
        return 1;
    }
    Pym::Status status;
    auto* own = static_cast<char*>(Pym::allocate(regionOf(index).c_str(), 32, &status));
    CHILD_EXPECT(own && status == Pym::doesNotExist);
    std::strcpy(own, regionOf(index).c_str());
    CHILD_EXPECT(Pym::complete(own) == 0);
    std::size_t size = 0;
    CHILD_EXPECT(Pym::attach(regionOf(index).c_str(), &size, &status) == own);
    CHILD_EXPECT(status == Pym::exists && size == 32);
    ready.send(index);
    CHILD_EXPECT(go.receive(120000) >= 0);
    const std::string neighbour = regionOf((index + 1) % count);
    auto* other = static_cast<char*>(Pym::attach(neighbour.c_str(), &size, &status));
    CHILD_EXPECT(other && status == Pym::exists && std::strcmp(other, neighbour.c_str()) == 0);
    CHILD_EXPECT(Pym::release(other) == 0);
    CHILD_EXPECT(Pym::release(own) == 0);
    CHILD_EXPECT(Pym::release(own) == 0);
    return 0;
}

PYM_CHILD_ROLE(oneOfManyClients) {
    SyncPipe connect = args.pipe(2);
    SyncPipe ready = args.pipe(3);
    SyncPipe go = args.pipe(4);
    return oneOfManyClients(static_cast<int>(args.number(0)), static_cast<int>(args.number(1)),
                            connect, ready, go);
}

// On Linux the clients are forked from the test process, which never connects itself: a
// thousand of them then share the test program's pages instead of each loading it anew (under
// the address sanitizer that is the difference between a few and twenty gigabytes).
ChildProcess startClient(int index, int count, SyncPipe& connect, SyncPipe& ready, SyncPipe& go) {
#if defined(_WIN32)
    return spawnSelf("oneOfManyClients", {index, count, connect, ready, go});
#else
    return ChildProcess([&connect, &ready, &go, index, count] {
        return oneOfManyClients(index, count, connect, ready, go);
    });
#endif
}

// Calls without pause until it is stopped, then killed.
PYM_CHILD_ROLE(callsUntilStopped) {
    SyncPipe ready = args.pipe(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("many.stopped", 32, &status);
    CHILD_EXPECT(region && Pym::complete(region) == 0);
    ready.send(-1);
    for (;;) {
        std::size_t size;
        int count;
        Pym::query("many.stopped", &size, &count, &status);
        Pym::attach("many.stopped", &size, &status);
        Pym::release(region);
    }
}

// Starts `count` clients and one that is stopped while it calls. The clients connect only once
// all of them have started, so that they claim slots, fill pages and wait for new ones all at
// the same moment; every one of them must connect.
void connectManyAndStopOne(int count) {
    ASSERT_GT(count, pym::channel::slotCount);
    SyncPipe connect;
    SyncPipe ready;
    SyncPipe go;
    ChildProcess stopped = spawnSelf("callsUntilStopped", {ready});
    ASSERT_EQ(ready.receive(), -1);
    std::vector<ChildProcess> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        clients.push_back(startClient(i, count, connect, ready, go));
    for (int i = 0; i < count; ++i)
        connect.send(i);
    std::vector<bool> isReady(static_cast<std::size_t>(count), false);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const int index = ready.receive(120000);
        ASSERT_TRUE(index == failedToConnect || (index >= 0 && index < count))
            << "only " << i << " clients answered";
        if (index == failedToConnect)
            ++failed;
        else
            isReady[static_cast<std::size_t>(index)] = true;
    }
    ASSERT_EQ(failed, 0) << "clients that could not connect, of " << count << " at once";
    // Every client is connected and holds its region now: the stopped one stalls none of them.
    ASSERT_TRUE(stopped.stop());
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        go.send(i);
    for (ChildProcess& c : clients)
        failed += c.wait(120000) == 0 ? 0 : 1;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_EQ(failed, 0);
    // Far below what a client waits on a server that does not take its request.
    EXPECT_LT(seconds, 25) << "the clients' last calls took " << seconds << " s";
    stopped.kill();
}

using ClientScaleTest = ServerTest;

#if !defined(_WIN32)
TEST_F(ClientScaleTest, AThousandClientProcessesConnectAtOnceAndAStoppedOneStallsNone) {
    connectManyAndStopOne(1024);
}
#else
// Under Wine every process start and every kernel object call goes through the one wine
// server (a process start costs tens of milliseconds there): one page of slots beyond the
// area's own, not a thousand processes.
TEST_F(ClientScaleTest, ClientProcessesBeyondTheAreasOwnSlotsConnectAndAStoppedOneStallsNone) {
    connectManyAndStopOne(pym::channel::slotCount + 8);
}
#endif

}  // namespace
}  // namespace pymtest
