// shutdown_desk_test.cpp - the shutdown desk, the words of the tail through which a tool of
// either width asks the server to end: the server's side in this process, and tools as real
// processes against the real server host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "channel/pym_ipc_layout.h"
#include "channel/pym_shutdown_desk.h"
#include "diag/oru_shared_resource_name.h"
#include "local_area.h"
#include "norvanepym/pym.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "primitives/pym_shared_memory.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

namespace channel = pym::channel;
namespace platform = pym::platform;

template <class T>
std::atomic_ref<T> word(T& w) {
    return std::atomic_ref<T>(w);
}

// Writes an ask into the desk as a tool does: claim, check word, ask; then the doorbell.
void writeAsk(channel::ShutdownDesk& desk, int pid, std::uint32_t ask, std::uint32_t check) {
    word(desk.d_askerPid).store(pid);
    word(desk.d_askCheck).store(check);
    word(desk.d_ask).store(ask);
}

// The pid of a process that has ended.
int endedPid() {
    ChildProcess child = spawnSelf(exitAtOnceRole);
    const int pid = child.pid();
    child.wait();
    return pid;
}

class LocalDesk : public LocalAreaFixture {
  protected:
    channel::ShutdownDesk& desk() { return tail().d_shutdown; }

    // Process `pid` takes region `name`, as the server's half serves it for that process (the
    // channel serves only slots whose owners proved their claims, which this process can do for
    // itself only): it holds it until the store is reset.
    void holdRegion(int pid = platform::currentProcessId(), const char* name = "held") {
        PymAllIpcParms block{};
        block.allocate.op = PymAllIpcParms::opAllocate;
        std::strcpy(block.allocate.name, name);
        block.allocate.sharedMemorySize = 64;
        block.allocate.pid = pid;
        Pym::serve(&block);
        ASSERT_NE(block.allocate.serverSharedMemory, 0u);
    }

    // One turn of the host's loop: the op of the request taken, or -1 when none came.
    int serveOne() {
        PymAllIpcParms block{};
        if (d_parea->recvCall(&block) != 0)
            return -1;
        const int op = block.header.op;
        Pym::serve(&block);
        d_parea->retCall(&block);
        return op;
    }
};

enum class Asker { self, ended, none };
enum class Expect { shutdown, refusal, nothing };

struct AskCase {
    const char* what;
    bool isHeld;        ///< this process holds a region
    bool isForced;
    Asker asker;
    bool isCheckRight;
    Expect expect;
};

const AskCase askCases[] = {
    {"nothing held", false, false, Asker::self, true, Expect::shutdown},
    {"held, not forced", true, false, Asker::self, true, Expect::refusal},
    {"held, forced", true, true, Asker::self, true, Expect::shutdown},
    {"wrong check word", false, true, Asker::self, false, Expect::nothing},
    {"asker ended", false, true, Asker::ended, true, Expect::nothing},
    {"no asker", false, true, Asker::none, true, Expect::nothing},
};

void PrintTo(const AskCase& c, std::ostream* os) {
    *os << c.what;
}

class LocalDeskAsk : public LocalDesk, public ::testing::WithParamInterface<AskCase> {};

TEST_P(LocalDeskAsk, TheServerEndsRefusesWithTheHoldersOrIgnoresTheAsk) {
    const AskCase& c = GetParam();
    if (c.isHeld)
        holdRegion();
    const int self = platform::currentProcessId();
    const int pid = c.asker == Asker::self ? self : c.asker == Asker::ended ? endedPid() : 0;
    const std::uint32_t ask = (0x1234u << 1) | (c.isForced ? channel::askForceBit : 0);
    writeAsk(desk(), pid, ask, channel::askCheckOf(pid, ask) ^ (c.isCheckRight ? 0 : 1));
    d_parea->d_callEvent.post();

    EXPECT_EQ(serveOne(), c.expect == Expect::shutdown ? PymAllIpcParms::opShutdown : -1);
    switch (c.expect) {
        case Expect::shutdown:
            EXPECT_EQ(word(desk().d_answeredAsk).load(), ask);
            EXPECT_EQ(desk().d_result, channel::shutdownEnding);
            break;
        case Expect::refusal:
            EXPECT_EQ(word(desk().d_answeredAsk).load(), ask);
            EXPECT_EQ(desk().d_result, channel::shutdownRefused);
            EXPECT_EQ(desk().d_holderCount, 1);
            EXPECT_EQ(desk().d_holders[0], self);
            EXPECT_EQ(desk().d_holders[1], 0);
            break;
        case Expect::nothing:
            EXPECT_EQ(word(desk().d_answeredAsk).load(), 0u);
            break;
    }
    // Each ask is looked at once: the doorbell rung again for it finds nothing to do.
    word(desk().d_answeredAsk).store(0);
    d_parea->d_callEvent.post();
    EXPECT_EQ(serveOne(), -1);
    EXPECT_EQ(word(desk().d_answeredAsk).load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalDeskAsk, ::testing::ValuesIn(askCases),
                         [](const auto& info) { return caseName(info.param.what); });

TEST_F(LocalDesk, ARefusalNamesTheFirstHoldersLowestFirstAndCountsThemAll) {
    // More live holders than the desk has words for, taking their regions in no order.
    constexpr int holders = channel::askHolderWords + 2;
    std::vector<SyncPipe> tells(holders);
    std::vector<ChildProcess> children;
    std::vector<int> pids;
    for (int k = 0; k < holders; ++k) {
        children.push_back(spawnSelf(untilToldRole, {tells[static_cast<std::size_t>(k)]}));
        pids.push_back(children.back().pid());
    }
    for (int j = 0; j < holders; ++j) {
        const int k = (holders - 1) * j % holders;  // 0, then the others from the last down
        holdRegion(pids[static_cast<std::size_t>(k)], ("held" + std::to_string(k)).c_str());
    }
    const int self = platform::currentProcessId();
    const std::uint32_t ask = 99u << 1;
    writeAsk(desk(), self, ask, channel::askCheckOf(self, ask));
    EXPECT_EQ(serveOne(), -1);
    EXPECT_EQ(desk().d_result, channel::shutdownRefused);
    EXPECT_EQ(desk().d_holderCount, holders);
    std::sort(pids.begin(), pids.end());
    for (int k = 0; k < channel::askHolderWords; ++k)
        EXPECT_EQ(desk().d_holders[k], pids[static_cast<std::size_t>(k)]) << k;
    for (SyncPipe& tell : tells)
        tell.send(1);
    for (ChildProcess& child : children)
        EXPECT_EQ(child.wait(), 0);
}

TEST_F(LocalDesk, TheDeskIsOpenFromTheStartAndPutBackAfterAStrayWrite) {
    EXPECT_EQ(desk().d_open, channel::deskOpen);
    word(desk().d_open).store(0);
    EXPECT_EQ(serveOne(), -1);
    EXPECT_EQ(desk().d_open, channel::deskOpen);
}

TEST_F(LocalDesk, AnAskIsTakenBeforeRequestsThatWaitSoNoLoadKeepsItWaiting) {
    // Every slot's owner asks at once, again and again; the ask comes first all the same.
    const int self = platform::currentProcessId();
    channel::ChannelTail* ptail = channel::tailOf(d_parea);
    for (int i = 0; i < channel::slotCount; ++i)
        claimSlot(i);
    for (int i = 0; i < channel::slotCount; ++i) {
        channel::ChannelSlot& slot = ptail->d_slots[i];
        slot.d_ownerPid = self;
        slot.d_parms = PymAllIpcParms{};
        slot.d_parms.timeout.op = PymAllIpcParms::opMemoryTimeout;
        channel::sealRequest(slot);
        word(slot.d_state).store(channel::slotWord(1, channel::slotRequested));
        ptail->d_ready[i / 32] |= 1u << (i % 32);
    }
    const std::uint32_t ask = (77u << 1) | channel::askForceBit;
    writeAsk(desk(), self, ask, channel::askCheckOf(self, ask));
    EXPECT_EQ(serveOne(), PymAllIpcParms::opShutdown);
    EXPECT_EQ(word(desk().d_answeredAsk).load(), ask);
}

// ---- Tools as real processes against the real server host ----

using ShutdownDeskTest = ServerTest;

// Takes a region and holds it until told.
PYM_CHILD_ROLE(deskRegionHolder) {
    SyncPipe ready = args.pipe(0);
    SyncPipe done = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("desk.held", 64, &status);
    CHILD_EXPECT(region && Pym::complete(region) == 0);
    ready.send(platform::currentProcessId());
    CHILD_EXPECT(done.receive() == 1);
    return 0;
}

// Asks at the desk of this build's own tail, as a tool of the other width asks at the other
// width's: the outcome, and for a refusal the first holder, on the pipe.
PYM_CHILD_ROLE(deskAsker) {
    const bool force = args.number(0) != 0;
    const int timeoutMs = static_cast<int>(args.number(1));
    SyncPipe answer = args.pipe(2);
    const channel::DeskAnswer a = channel::askShutdownAtDesk(force, timeoutMs, channel::tailOffset);
    if (!a.reason.empty())
        std::fprintf(stderr, "ask: %s\n", a.reason.c_str());
    answer.send(static_cast<int>(a.outcome));
    answer.send(a.holders.empty() ? 0 : a.holders[0]);
    answer.send(a.holderCount);
    return 0;
}

// Claims the desk for `pid`, as an asker that ended or stopped before giving it back would.
PYM_CHILD_ROLE(deskClaimer) {
    const int pid = static_cast<int>(args.number(0));
    auto* parea = static_cast<PymIpcMemory*>(
        PymSharedMemory::openNamed(getOruSharedResourceName(), "mem", 0));
    CHILD_EXPECT(parea != nullptr);
    word(channel::tailOf(parea)->d_shutdown.d_askerPid).store(pid);
    return 0;
}

// Makes an area under the shared resource name given: the live server's, its desk closed, as
// a server of an earlier version leaves it. Stays until killed.
PYM_CHILD_ROLE(closedDeskForger) {
    const std::string forgedName = args.text(0);
    SyncPipe made = args.pipe(1);
    auto* preal = static_cast<const unsigned char*>(
        PymSharedMemory::openNamed(getOruSharedResourceName(), "mem", 0));
    CHILD_EXPECT(preal != nullptr);
    PymSharedMemory forged(forgedName.c_str(), "mem", channel::areaSize);
    auto* pcopy = static_cast<unsigned char*>(forged.getAddress());
    CHILD_EXPECT(pcopy != nullptr);
    std::memcpy(pcopy, preal, channel::areaSize);
    channel::tailOf(reinterpret_cast<PymIpcMemory*>(pcopy))->d_shutdown.d_open = 0;
    made.send(1);
    for (;;)
        platform::sleepMs(1000);
}

PYM_CHILD_ROLE(deskServerStarter) {
    CHILD_EXPECT(Pym::initialize() == 0);
    return 0;
}

struct Asked {
    int outcome = -1;
    int firstHolder = -1;
    int holderCount = -1;
};

Asked ask(bool force, int timeoutMs) {
    SyncPipe answer;
    ChildProcess asker = spawnSelf("deskAsker", {force ? 1 : 0, timeoutMs, answer});
    Asked a;
    a.outcome = answer.receive(timeoutMs + 10000);
    a.firstHolder = answer.receive();
    a.holderCount = answer.receive();
    EXPECT_EQ(asker.wait(), 0);
    return a;
}

constexpr int outcomeOf(channel::DeskAnswer::Outcome o) {
    return static_cast<int>(o);
}

TEST_F(ShutdownDeskTest, AToolIsToldTheLiveHoldersUnlessItForcesAndTheServerThenEnds) {
    ASSERT_EQ(runSelf("deskServerStarter"), 0);
    const std::vector<int> servers = findServers(d_name);
    ASSERT_EQ(servers.size(), 1u);
    SyncPipe ready, done;
    ChildProcess holder = spawnSelf("deskRegionHolder", {ready, done});
    ASSERT_EQ(ready.receive(), holder.pid());

    const Asked refused = ask(false, 10000);
    EXPECT_EQ(refused.outcome, outcomeOf(channel::DeskAnswer::Outcome::refused));
    EXPECT_EQ(refused.firstHolder, holder.pid());
    EXPECT_EQ(refused.holderCount, 1);
    EXPECT_TRUE(isRunning(servers[0]));

    const Asked forced = ask(true, 10000);
    EXPECT_EQ(forced.outcome, outcomeOf(channel::DeskAnswer::Outcome::ending));
    EXPECT_TRUE(awaitEnd(servers[0], 10000));
    done.send(1);
    holder.wait();
}

TEST_F(ShutdownDeskTest, ADeskLeftByAnEndedAskerIsTakenAndOneALiveProcessHoldsIsWaitedForBoundedly) {
    ASSERT_EQ(runSelf("deskServerStarter"), 0);
    const std::vector<int> servers = findServers(d_name);
    ASSERT_EQ(servers.size(), 1u);
    // This test process runs: the desk it holds stays its own, and the asker gives up.
    ASSERT_EQ(runSelf("deskClaimer", {platform::currentProcessId()}), 0);
    EXPECT_EQ(ask(true, 300).outcome, outcomeOf(channel::DeskAnswer::Outcome::busy));
    EXPECT_TRUE(isRunning(servers[0]));

    ASSERT_EQ(runSelf("deskClaimer", {endedPid()}), 0);
    EXPECT_EQ(ask(true, 10000).outcome, outcomeOf(channel::DeskAnswer::Outcome::ending));
    EXPECT_TRUE(awaitEnd(servers[0], 10000));
}

TEST_F(ShutdownDeskTest, AServerWithoutADeskIsToldAtOnceNotWaitedFor) {
    ASSERT_EQ(runSelf("deskServerStarter"), 0);
    const std::string forgedName = d_name + "f";
    SyncPipe made;
    ChildProcess forger = spawnSelf("closedDeskForger", {forgedName, made});
    ASSERT_EQ(made.receive(), 1);
    setEnvironment("ORUINI", forgedName.c_str());
    const auto start = std::chrono::steady_clock::now();
    const Asked asked = ask(true, 30000);
    const auto waited = std::chrono::steady_clock::now() - start;
    setEnvironment("ORUINI", d_name.c_str());
    EXPECT_EQ(asked.outcome, outcomeOf(channel::DeskAnswer::Outcome::noDesk));
    EXPECT_LT(waited, std::chrono::seconds(15));  // the ask's own bound is 30 s
    forger.kill();
    EXPECT_EQ(findServers(d_name).size(), 1u);  // the real server was never asked
}

TEST_F(ShutdownDeskTest, WithNoServerTheToolIsToldSoAtOnce) {
    EXPECT_EQ(ask(true, 10000).outcome, outcomeOf(channel::DeskAnswer::Outcome::noServer));
}

}  // namespace
}  // namespace pymtest
