// channel_test.cpp - the call channel: its server side in one process, and clients that die or
// fail in the middle of an exchange.

#include <cstring>
#include <new>

#include "client/pym_connection.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

namespace client = pym::client;

// An IPC area in this process's own memory, with real unnamed objects.
class LocalArea : public ::testing::Test {
  protected:
    void SetUp() override {
        d_parea = new (d_storage) PymIpcMemory;
        d_parea->d_callEvent.reset();
        d_savedTimeout = Pym::s_serverTimeout;
    }
    void TearDown() override {
        Pym::s_serverTimeout = d_savedTimeout;
        d_parea->~PymIpcMemory();
    }

    alignas(PymIpcMemory) unsigned char d_storage[sizeof(PymIpcMemory)];
    PymIpcMemory* d_parea = nullptr;
    int d_savedTimeout = -1;
};

PymAllIpcParms filled(unsigned char byte) {
    PymAllIpcParms parms;
    std::memset(&parms, byte, sizeof parms);
    return parms;
}

TEST_F(LocalArea, RecvCallTimesOutWithTheBlockUntouched) {
    Pym::s_serverTimeout = 0;
    PymAllIpcParms block = filled(0xAB);
    const PymAllIpcParms before = block;
    EXPECT_EQ(d_parea->recvCall(&block), 1);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
}

TEST_F(LocalArea, RecvCallWhoseWaitFailsHandsNoBlock) {
    d_parea->d_callEvent.close();
    PymAllIpcParms block = filled(0xAB);
    const PymAllIpcParms before = block;
    EXPECT_EQ(d_parea->recvCall(&block), -1);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
}

TEST_F(LocalArea, ARequestTravelsWholeAndTheAreaIsMarkedUntilTheAnswer) {
    Pym::s_serverTimeout = 0;
    d_parea->d_parms = filled(0x11);
    d_parea->d_parms.header.op = 8;
    d_parea->d_callEvent.post();
    d_parea->d_returnEvent.reset();
    PymAllIpcParms block = filled(0);
    ASSERT_EQ(d_parea->recvCall(&block), 0);
    EXPECT_EQ(block.header.op, 8);
    EXPECT_EQ(block.word[PymAllIpcParms::words - 1], 0x11111111u);
    EXPECT_EQ(d_parea->d_parms.header.op, pym::client::requestTakenOp);
    EXPECT_EQ(d_parea->d_callEvent.wait(0), 1);  // reset by the server

    block.header.rc = 0;
    EXPECT_EQ(d_parea->retCall(&block), 0);
    EXPECT_EQ(d_parea->d_returnEvent.wait(0), 0);
    EXPECT_EQ(std::memcmp(&d_parea->d_parms, &block, sizeof block), 0);
}

// Where a client ends while it holds the call mutex.
enum class Stage { afterLock, afterReset, afterPartialWrite, afterPost };

class ClientDeathTest : public ServerTest, public ::testing::WithParamInterface<Stage> {};

// Takes the call mutex and leaves the channel at the stage given, then stays until killed.
PYM_CHILD_ROLE(clientDyingWithTheCallMutex) {
    const Stage stage = static_cast<Stage>(args.number(0));
    SyncPipe holding = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::lock() == 0);
    PymIpcMemory* parea = Pym::s_pipcMemory;
    if (stage != Stage::afterLock)
        CHILD_EXPECT(Pym::s_preturnEvent->reset() == 0);
    if (stage == Stage::afterPartialWrite) {
        parea->d_parms.header.op = 1;
        std::memcpy(parea->d_parms.header.name, "half", 4);
    }
    if (stage == Stage::afterPost) {
        PymAllIpcParms query{};
        query.query.op = 8;
        std::strcpy(query.query.name, "nothing");
        parea->d_parms = query;
        CHILD_EXPECT(Pym::s_pcallEvent->post() == 0);
    }
    holding.send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// The next client: gets the mutex and a correct answer, and stays until told.
PYM_CHILD_ROLE(clientAfterTheDeath) {
    SyncPipe served = args.pipe(0);
    SyncPipe checked = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* region = static_cast<char*>(Pym::allocate("after", 32, &status));
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    std::strcpy(region, "answered");
    CHILD_EXPECT(Pym::complete(region) == 0);
    served.send(1);
    // Still alive: a third client must not find the call mutex held by this one.
    CHILD_EXPECT(checked.receive() == 1);
    return 0;
}

// A third client: reaches what the second one made; no half request was served.
PYM_CHILD_ROLE(thirdClientAfterTheDeath) {
    CHILD_EXPECT(Pym::initialize() == 0);
    std::size_t size = 0;
    Pym::Status status;
    auto* region = static_cast<char*>(Pym::attach("after", &size, &status));
    CHILD_EXPECT(region && status == Pym::exists && size == 32);
    CHILD_EXPECT(std::strcmp(region, "answered") == 0);
    // The request the dead client may have left was no allocation.
    CHILD_EXPECT(Pym::attach("half", &size, &status) == nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    return 0;
}

TEST_P(ClientDeathTest, NextClientGetsTheMutexAndACorrectAnswer) {
    const Stage stage = GetParam();
    SyncPipe holding;
    ChildProcess dying =
        spawnSelf("clientDyingWithTheCallMutex", {static_cast<int>(stage), holding});
    ASSERT_EQ(holding.receive(), 1);
    dying.kill();

    SyncPipe served;
    SyncPipe checked;
    ChildProcess next = spawnSelf("clientAfterTheDeath", {served, checked});
    ASSERT_EQ(served.receive(), 1);
    EXPECT_EQ(runSelf("thirdClientAfterTheDeath"), 0);
    checked.send(1);
    EXPECT_EQ(next.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(AtEveryStage, ClientDeathTest,
                         ::testing::Values(Stage::afterLock, Stage::afterReset,
                                           Stage::afterPartialWrite, Stage::afterPost));

using ChannelFailureTest = ServerTest;

// Closes its call event, so the post of a request fails; the channel is idle again.
PYM_CHILD_ROLE(clientWithABrokenPost) {
    SyncPipe failed = args.pipe(0);
    SyncPipe done = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::s_pcallEvent->close() == 0);  // every post now fails
    CHILD_EXPECT(Pym::memoryTimeout(5) == -1);
    CHILD_EXPECT(Pym::s_preturnEvent->wait(0) == 0);  // idle again
    failed.send(1);
    CHILD_EXPECT(done.receive() == 1);
    return 0;
}

// Is served at once: the failed request never reached the server.
PYM_CHILD_ROLE(clientAfterTheFailedPost) {
    CHILD_EXPECT(Pym::initialize() == 0);
    // The failed request never reached the server.
    CHILD_EXPECT(Pym::memoryTimeout(7) == 0);
    return 0;
}

TEST_F(ChannelFailureTest, AFailedPostAfterTheResetLeavesTheChannelIdle) {
    SyncPipe failed;
    SyncPipe done;
    ChildProcess broken = spawnSelf("clientWithABrokenPost", {failed, done});
    ASSERT_EQ(failed.receive(), 1);
    EXPECT_EQ(runSelf("clientAfterTheFailedPost"), 0);
    done.send(1);
    EXPECT_EQ(broken.wait(), 0);
}

}  // namespace
}  // namespace pymtest
