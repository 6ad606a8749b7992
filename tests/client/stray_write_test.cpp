// stray_write_test.cpp - one stray write into the IPC area, by a client that maps it read-write,
// breaks the channel for nobody for good, and never leads to a second server.
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "client/pym_channel.h"
#include "client/pym_connection.h"
#include "norvanepym/pym.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

namespace client = pym::client;

struct StrayWrite {
    const char* what;
    void (*spoil)(PymIpcMemory* parea);
};

client::ChannelSlot& ownSlot(PymIpcMemory* parea) {
    return client::tailOf(parea)->d_slots[client::ownSlot()];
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
         std::memset(client::tailOf(parea)->d_ready, 0xFF, sizeof client::tailOf(parea)->d_ready);
     }},
};

class StrayWriteTest : public ServerTest, public ::testing::WithParamInterface<StrayWrite> {};

TEST_P(StrayWriteTest, TheWriterGoesOnAndANewClientReachesTheSameServer) {
    SyncPipe spoiled;
    SyncPipe checked;
    ChildProcess writer([&] {
        CHILD_EXPECT(Pym::initialize() == 0);
        Pym::Status status;
        auto* kept = static_cast<char*>(Pym::allocate("kept", 64, &status));
        CHILD_EXPECT(kept && status == Pym::doesNotExist);
        std::strcpy(kept, "still here");
        CHILD_EXPECT(Pym::complete(kept) == 0);
        GetParam().spoil(Pym::s_pipcMemory);
        for (int i = 0; i < 100; ++i) {
            std::size_t size = 0;
            int count = 0;
            CHILD_EXPECT(Pym::query("kept", &size, &count, &status) == kept);
        }
        spoiled.send(1);
        CHILD_EXPECT(checked.receive() == 1);
        CHILD_EXPECT(Pym::initialize() == 0);
        return 0;
    });
    ASSERT_EQ(spoiled.receive(), 1);
    EXPECT_EQ(runChild([] {
                  CHILD_EXPECT(Pym::initialize() == 0);
                  std::size_t size = 0;
                  Pym::Status status;
                  auto* kept = static_cast<char*>(Pym::attach("kept", &size, &status));
                  CHILD_EXPECT(kept && std::strcmp(kept, "still here") == 0);
                  return 0;
              }),
              0);
    checked.send(1);
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrayWriteTest, ::testing::ValuesIn(strayWrites),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

using SecondServerTest = ServerTest;

TEST_F(SecondServerTest, AnAreaThatNamesNoServerStartsNoSecondOneWhileTheFirstLives) {
    SyncPipe spoiled;
    SyncPipe refused;
    ChildProcess writer([&] {
        CHILD_EXPECT(Pym::initialize() == 0);
        Pym::Status status;
        void* kept = Pym::allocate("kept", 64, &status);
        CHILD_EXPECT(kept && Pym::complete(kept) == 0);
        // Both places that name the server.
        Pym::s_pipcMemory->d_serverPid = 1;
        client::tailOf(Pym::s_pipcMemory)->d_serverPid = 1;
        spoiled.send(1);
        CHILD_EXPECT(refused.receive() == 1);
        // The next initialize of a client that holds the server itself mends the area.
        CHILD_EXPECT(Pym::initialize() == 0);
        spoiled.send(2);
        CHILD_EXPECT(refused.receive() == 2);
        return 0;
    });
    ASSERT_EQ(spoiled.receive(), 1);
    EXPECT_EQ(runChild([] {
                  CHILD_EXPECT(Pym::initialize() == -1);
                  return 0;
              }),
              0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
    refused.send(1);
    ASSERT_EQ(spoiled.receive(), 2);
    EXPECT_EQ(runChild([] {
                  CHILD_EXPECT(Pym::initialize() == 0);
                  std::size_t size = 0;
                  Pym::Status status;
                  CHILD_EXPECT(Pym::attach("kept", &size, &status) != nullptr);
                  return 0;
              }),
              0);
    refused.send(2);
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

TEST_F(SecondServerTest, AServerStartedBesideALiveOneEndsWithoutTouchingItsChannel) {
    ValuePipe server;
    SyncPipe done;
    ChildProcess first([&] {
        CHILD_EXPECT(Pym::initialize() == 0);
        server.send(static_cast<unsigned>(client::connectedServerPid()));
        CHILD_EXPECT(done.receive() == 1);
        CHILD_EXPECT(Pym::memoryTimeout(3) == 0);
        return 0;
    });
    const int serverPid = static_cast<int>(server.receive());
    ASSERT_GT(serverPid, 0);
    // A host run by hand, as a second server would be.
    ASSERT_EQ(runChild([&] {
                  int pid = -1;
                  CHILD_EXPECT(Pym::startProcess("norvanepym.exe", &pid) == 0);
                  CHILD_EXPECT(awaitEnd(pid, 8000));
                  return 0;
              }),
              0);
    done.send(1);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
    EXPECT_TRUE(isRunning(serverPid));
}

}  // namespace
}  // namespace pymtest
