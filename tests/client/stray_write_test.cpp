// stray_write_test.cpp - one stray write into the IPC area, by a client that maps it read-write,
// breaks the channel for nobody for good, and never leads to a second server.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "channel/pym_channel_client.h"
#include "channel/pym_channel_server.h"
#include "channel/pym_ipc_layout.h"
#include "client/pym_connection.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

namespace channel = pym::channel;

struct StrayWrite {
    const char* what;
    void (*spoil)(PymIpcMemory* parea);
};

channel::ChannelSlot& ownSlot(PymIpcMemory* parea) {
    return channel::tailOf(parea)->d_slots[channel::ownSlot()];
}

const StrayWrite strayWrites[] = {
    {"server pid in the head", [](PymIpcMemory* parea) { parea->d_serverPid = 1; }},
    {"call event handle in the head",
     [](PymIpcMemory* parea) {
         std::memset(static_cast<void*>(&parea->d_callEvent), 0x3C, sizeof parea->d_callEvent);
     }},
    {"call mutex handle in the head",
     [](PymIpcMemory* parea) {
         std::memset(static_cast<void*>(&parea->d_mutex), 0, sizeof parea->d_mutex);
     }},
    {"own slot's state word",
     [](PymIpcMemory* parea) {
         std::atomic_ref<std::uint32_t>(ownSlot(parea).d_state).store(0xDEADBEEFu);
     }},
    {"own slot's owner word",
     [](PymIpcMemory* parea) {
         std::atomic_ref<std::int32_t>(ownSlot(parea).d_ownerPid).store(0);
     }},
    {"ready bits",
     [](PymIpcMemory* parea) {
         std::memset(channel::tailOf(parea)->d_ready, 0xFF, sizeof channel::tailOf(parea)->d_ready);
     }},
    {"ready page summary cleared",
     [](PymIpcMemory* parea) {
         std::atomic_ref<std::uint32_t>(channel::tailOf(parea)->d_readyPages).store(0);
     }},
    {"ready page summary set",
     [](PymIpcMemory* parea) {
         std::atomic_ref<std::uint32_t>(channel::tailOf(parea)->d_readyPages).store(~0u);
     }},
    // Hints that the server sleeps on a CPU other than every client's: the client watches for
    // answers that a wake-up brings, or that come at once.
    {"server's sleep hints",
     [](PymIpcMemory* parea) {
         channel::ChannelTail* ptail = channel::tailOf(parea);
         std::atomic_ref<std::uint32_t>(ptail->d_serverCpu).store(0xFFFFFFFFu);
         std::atomic_ref<std::uint32_t>(ptail->d_serverSleeps).store(1);
     }},
};

// Makes a region, spoils one word of the area (case `index`), goes on calling, and once told
// initializes again.
PYM_CHILD_ROLE(strayWriter) {
    const StrayWrite& stray = strayWrites[args.number(0)];
    SyncPipe spoiled = args.pipe(1);
    SyncPipe checked = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* kept = static_cast<char*>(Pym::allocate("kept", 64, &status));
    CHILD_EXPECT(kept && status == Pym::doesNotExist);
    std::strcpy(kept, "still here");
    CHILD_EXPECT(Pym::complete(kept) == 0);
    stray.spoil(Pym::s_pipcMemory);
    for (int i = 0; i < 100; ++i) {
        std::size_t size = 0;
        int count = 0;
        CHILD_EXPECT(Pym::query("kept", &size, &count, &status) == kept);
    }
    spoiled.send(1);
    CHILD_EXPECT(checked.receive() == 1);
    CHILD_EXPECT(Pym::initialize() == 0);
    return 0;
}

// A new client reaches the region: the same server.
PYM_CHILD_ROLE(clientFindingTheRegion) {
    CHILD_EXPECT(Pym::initialize() == 0);
    std::size_t size = 0;
    Pym::Status status;
    auto* kept = static_cast<char*>(Pym::attach("kept", &size, &status));
    CHILD_EXPECT(kept && std::strcmp(kept, "still here") == 0);
    return 0;
}

class StrayWriteTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(StrayWriteTest, TheWriterGoesOnAndANewClientReachesTheSameServer) {
    SCOPED_TRACE(strayWrites[GetParam()].what);
    SyncPipe spoiled;
    SyncPipe checked;
    ChildProcess writer = spawnSelf("strayWriter", {GetParam(), spoiled, checked});
    ASSERT_EQ(spoiled.receive(), 1);
    EXPECT_EQ(runSelf("clientFindingTheRegion"), 0);
    checked.send(1);
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrayWriteTest,
                         ::testing::Range(0, static_cast<int>(std::size(strayWrites))),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = strayWrites[info.param].what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

using SecondServerTest = ServerTest;

// Spoils both words that name the server; once told, mends them by initializing again.
PYM_CHILD_ROLE(writerOfBothServerWords) {
    SyncPipe spoiled = args.pipe(0);
    SyncPipe refused = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* kept = static_cast<char*>(Pym::allocate("kept", 64, &status));
    CHILD_EXPECT(kept && Pym::complete(kept) == 0);
    std::strcpy(kept, "still here");
    // The server puts its words back whenever it looks after the area, which it may still do
    // after answering the request above: spoil them only once it sleeps waiting for requests,
    // as no client wakes it before the refused one has looked.
    channel::ChannelTail* ptail = channel::tailOf(Pym::s_pipcMemory);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (channel::atomicWord(ptail->d_serverSleeps).load() != 1) {
        CHILD_EXPECT(std::chrono::steady_clock::now() < deadline);
        pym::platform::sleepMs(1);
    }
    Pym::s_pipcMemory->d_serverPid = 1;
    ptail->d_serverPid = 1;
    spoiled.send(1);
    CHILD_EXPECT(refused.receive() == 1);
    // The next initialize of a client that holds the server itself mends the area.
    CHILD_EXPECT(Pym::initialize() == 0);
    spoiled.send(2);
    CHILD_EXPECT(refused.receive() == 2);
    return 0;
}

PYM_CHILD_ROLE(clientFindingNoServer) {
    CHILD_EXPECT(Pym::initialize() == -1);
    return 0;
}

TEST_F(SecondServerTest, AnAreaThatNamesNoServerStartsNoSecondOneWhileTheFirstLives) {
    SyncPipe spoiled;
    SyncPipe refused;
    ChildProcess writer = spawnSelf("writerOfBothServerWords", {spoiled, refused});
    ASSERT_EQ(spoiled.receive(), 1);
    EXPECT_EQ(runSelf("clientFindingNoServer"), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
    refused.send(1);
    ASSERT_EQ(spoiled.receive(), 2);
    EXPECT_EQ(runSelf("clientFindingTheRegion"), 0);
    refused.send(2);
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

PYM_CHILD_ROLE(clientOfTheFirstServer) {
    ValuePipe server(args.pipe(0));
    SyncPipe done = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    server.send(static_cast<unsigned>(channel::connectedServerPid()));
    CHILD_EXPECT(done.receive() == 1);
    CHILD_EXPECT(Pym::memoryTimeout(3) == 0);
    return 0;
}

// Starts a host by hand, as a second server would be started, and waits for its end.
PYM_CHILD_ROLE(starterOfASecondHost) {
    int pid = -1;
    CHILD_EXPECT(Pym::startProcess("norvanepym.exe", &pid) == 0);
    CHILD_EXPECT(awaitEnd(pid, 8000));
    return 0;
}

TEST_F(SecondServerTest, AServerStartedBesideALiveOneEndsWithoutTouchingItsChannel) {
    ValuePipe server;
    SyncPipe done;
    ChildProcess first = spawnSelf("clientOfTheFirstServer", {server, done});
    const int serverPid = static_cast<int>(server.receive());
    ASSERT_GT(serverPid, 0);
    ASSERT_EQ(runSelf("starterOfASecondHost"), 0);
    done.send(1);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
    EXPECT_TRUE(isRunning(serverPid));
}

}  // namespace
}  // namespace pymtest
