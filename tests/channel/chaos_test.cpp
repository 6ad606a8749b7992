// chaos_test.cpp - workers that verify every answer they are given, while a faulty writer among
// them spoils the request slots of the others at random: no worker crashes, none is handed a
// wrong region or wrong bytes, every call returns within its bound, a failed call says why, and
// once the writer stops every worker is served in full again.
//
// The run lasts PYM_CHAOS_SECONDS (default 2) with PYM_CHAOS_WORKERS workers (default 4);
// scripts/chaos runs it for longer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channel/pym_channel_client.h"
#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

namespace channel = pym::channel;
using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

int chaosMs() {
    return 1000 * setting("PYM_CHAOS_SECONDS", 2);
}

// The most one call may take: a request whose slot words were spoiled goes back and is rung
// again within a tenth of a second; a claim waits up to 2 s for forged owner words to clear.
constexpr long callBoundMs = 3000;
constexpr int namesPerWorker = 8;
// How long the test waits for a child's tally once it has told the child to stop.
constexpr int reportWaitMs = 10000;

std::string regionName(int worker, int k) {
    return "chaos." + std::to_string(worker) + "." + std::to_string(k);
}
std::uint32_t regionSize(int k) {
    return 16u << k;  // 16 bytes to 2 KiB
}
// The byte at offset i of region (worker, k): a function of the name and the offset alone, so
// any process can tell whether a region it was handed is the one it asked for, whole.
unsigned char expectedByte(int worker, int k, std::uint32_t i) {
    return static_cast<unsigned char>(worker * 37 + k * 11 + i * 7 + 1);
}

struct Tally {
    long calls = 0;
    long failed = 0;
    long verified = 0;
    long wrong = 0;     ///< a region handed out with the wrong size or bytes
    long overran = 0;   ///< a call that took longer than callBoundMs
    long unexplained = 0;  ///< a failed call without a reason
};

// One call, timed; its failure must come with a reason.
template <class Call>
bool timed(Tally& tally, Call call) {
    const auto start = Clock::now();
    const bool ok = call();
    ++tally.calls;
    if (elapsedMs(start) >= callBoundMs)
        ++tally.overran;
    if (!ok) {
        ++tally.failed;
        if (std::strlen(Pym::lastErrorText()) == 0)
            ++tally.unexplained;
    }
    return ok;
}

bool isRegionRight(const void* region, int worker, int k) {
    const auto* bytes = static_cast<const unsigned char*>(region);
    for (std::uint32_t i = 0; i < regionSize(k); ++i)
        if (bytes[i] != expectedByte(worker, k, i))
            return false;
    return true;
}

// One step of a worker: allocate one of its own names (filling and completing it when new, else
// checking it), attach one of another worker's names and check it, then release both.
void step(Tally& tally, int self, int workers, std::mt19937& random) {
    const int k = static_cast<int>(random() % namesPerWorker);
    const std::string own = regionName(self, k);
    Pym::Status status = Pym::callFailed;
    void* region = nullptr;
    timed(tally, [&] {
        region = Pym::allocate(own.c_str(), regionSize(k), &status);
        return region != nullptr || status == Pym::beingInitialized;
    });
    if (region && status == Pym::doesNotExist) {
        auto* bytes = static_cast<unsigned char*>(region);
        for (std::uint32_t i = 0; i < regionSize(k); ++i)
            bytes[i] = expectedByte(self, k, i);
        timed(tally, [&] { return Pym::complete(region) == 0; });
    } else if (region) {
        ++(isRegionRight(region, self, k) ? tally.verified : tally.wrong);
    }
    const int other = static_cast<int>(random() % workers);
    const int j = static_cast<int>(random() % namesPerWorker);
    const std::string theirs = regionName(other, j);
    std::size_t size = 0;
    void* attached = nullptr;
    timed(tally, [&] {
        attached = Pym::attach(theirs.c_str(), &size, &status);
        return attached != nullptr || status == Pym::doesNotExist ||
               status == Pym::beingInitialized;
    });
    if (attached) {
        ++(size == regionSize(j) && isRegionRight(attached, other, j) ? tally.verified
                                                                     : tally.wrong);
        timed(tally, [&] { return Pym::release(attached) == 0; });
    }
    if (region)
        timed(tally, [&] { return Pym::release(region) == 0; });
}

// A worker: steps until told to stop, then (the writer gone) gives up whatever a changed request
// or a spoiled answer left it holding unseen and steps again, every call now served. Reports
// its tally.
PYM_CHILD_ROLE(chaosWorker) {
    const int self = static_cast<int>(args.number(0));
    const int workers = static_cast<int>(args.number(1));
    SyncPipe ready = args.pipe(2);
    SyncPipe stop = args.pipe(3);
    ValuePipe report(args.pipe(4));
    CHILD_EXPECT(Pym::initialize() == 0);
    std::mt19937 random(static_cast<unsigned>(self * 7919 + 17));
    Tally tally;
    ready.send(1);
    while (stop.receive(0) != 1)
        step(tally, self, workers, random);
    // A request the writer changed in the slot before the server read it was carried out as
    // changed, in this process's name (a reservation, say, where an allocate was asked); the
    // answer did not echo the call, so the call failed. What such requests left is given up.
    if (Pym::releaseNow(("chaos." + std::to_string(self) + ".").c_str()) != 0) {
        std::fprintf(stderr, "worker %d: releaseNow: %s\n", self, Pym::lastErrorText());
        return 1;
    }
    for (int k = 0; k < namesPerWorker; ++k)
        Pym::finishAllocations(regionName(self, k).c_str());  // -1 where none was reserved
    Tally calm;
    for (int n = 0; n < 4 * namesPerWorker; ++n)
        step(calm, self, workers, random);
    for (long value : {tally.calls, tally.failed, tally.verified, tally.wrong, tally.overran,
                       tally.unexplained, calm.failed + calm.wrong + calm.overran})
        report.send(static_cast<unsigned long long>(value));
    if (calm.failed != 0)
        std::fprintf(stderr, "worker %d, calm: %s\n", self, Pym::lastErrorText());
    return 0;
}

// The faulty writer: a client like the others, which writes over the slots of the others, one
// at a time, with random bytes, random state words, random owner words or a spoiled block.
PYM_CHILD_ROLE(faultyWriter) {
    SyncPipe ready = args.pipe(0);
    SyncPipe stop = args.pipe(1);
    ValuePipe report(args.pipe(2));
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    CHILD_EXPECT(Pym::query("chaos.none", nullptr, nullptr, &status) == nullptr);
    channel::ChannelTail* ptail = channel::tailOf(Pym::s_pipcMemory);
    std::mt19937 random(12345);
    ready.send(1);
    unsigned long long writes = 0;
    while (stop.receive(0) != 1) {
        // Mostly the slots the workers use (those with an owner word), now and then any.
        std::vector<int> owned;
        for (int i = 0; i < channel::slotCount; ++i)
            if (i != channel::ownSlot() &&
                std::atomic_ref<std::int32_t>(ptail->d_slots[i].d_ownerPid).load() != 0)
                owned.push_back(i);
        for (int n = 0; n < 16; ++n) {
            const int i = !owned.empty() && random() % 4 != 0
                              ? owned[random() % owned.size()]
                              : static_cast<int>(random() % channel::slotCount);
            if (i == channel::ownSlot())
                continue;
            channel::ChannelSlot& slot = ptail->d_slots[i];
            switch (random() % 5) {
                case 0: {
                    auto* bytes = reinterpret_cast<unsigned char*>(&slot);
                    for (std::size_t b = 0; b < sizeof slot; ++b)
                        bytes[b] = static_cast<unsigned char>(random());
                    break;
                }
                case 1:
                    std::atomic_ref<std::uint32_t>(slot.d_state).store(random());
                    break;
                case 2: {
                    // A state the protocol knows, under the request number already there.
                    auto state = std::atomic_ref<std::uint32_t>(slot.d_state);
                    const std::uint32_t word = state.load();
                    state.store((word & ~channel::slotStateMask) | (random() % 7));
                    break;
                }
                case 3:
                    std::atomic_ref<std::int32_t>(slot.d_ownerPid)
                        .store(random() % 2 ? 1 : static_cast<std::int32_t>(random()));
                    break;
                default:
                    for (int w = 0; w < 8; ++w)
                        slot.d_parms.word[random() % PymAllIpcParms::words] =
                            static_cast<std::uint32_t>(random());
                    break;
            }
            ++writes;
        }
        pym::platform::sleepMs(1);
    }
    report.send(writes);
    return 0;
}

class ChaosTest : public ServerTest {};

TEST_F(ChaosTest, WorkersVerifyEveryAnswerWhileAFaultyWriterSpoilsTheirSlots) {
    const int workers = setting("PYM_CHAOS_WORKERS", 4);
    const int runMs = chaosMs();
    SyncPipe ready;
    std::vector<SyncPipe> stops(workers + 1);
    std::vector<ValuePipe> reports(workers + 1);
    std::vector<ChildProcess> children;
    for (int w = 0; w < workers; ++w)
        children.push_back(spawnSelf("chaosWorker", {w, workers, ready, stops[w], reports[w]}));
    for (int w = 0; w < workers; ++w)
        ASSERT_EQ(ready.receive(), 1);
    children.push_back(spawnSelf("faultyWriter", {ready, stops[workers], reports[workers]}));
    ASSERT_EQ(ready.receive(), 1);
    pym::platform::sleepMs(runMs);
    // The writer stops first, so that the workers' calm round runs without it.
    stops[workers].send(1);
    const unsigned long long writes = reports[workers].receive(reportWaitMs);
    EXPECT_EQ(children[workers].wait(), 0);
    for (int w = 0; w < workers; ++w)
        stops[w].send(1);
    Tally total;
    long calmFaults = 0;
    for (int w = 0; w < workers; ++w) {
        const long long values[7] = {
            static_cast<long long>(reports[w].receive(reportWaitMs)), static_cast<long long>(reports[w].receive(reportWaitMs)),
            static_cast<long long>(reports[w].receive(reportWaitMs)), static_cast<long long>(reports[w].receive(reportWaitMs)),
            static_cast<long long>(reports[w].receive(reportWaitMs)), static_cast<long long>(reports[w].receive(reportWaitMs)),
            static_cast<long long>(reports[w].receive(reportWaitMs))};
        total.calls += values[0];
        total.failed += values[1];
        total.verified += values[2];
        total.wrong += values[3];
        total.overran += values[4];
        total.unexplained += values[5];
        calmFaults += values[6];
        EXPECT_EQ(children[w].wait(), 0) << "worker " << w;
    }
    std::printf("chaos: %d workers, %d ms, %llu faulty writes; %ld calls, %ld failed, %ld regions "
                "verified, %ld wrong, %ld over %ld ms, %ld failed without a reason\n",
                workers, runMs, writes, total.calls, total.failed, total.verified, total.wrong,
                total.overran, callBoundMs, total.unexplained);
    EXPECT_GT(total.verified, 0);
    EXPECT_EQ(total.wrong, 0);
    EXPECT_EQ(total.overran, 0);
    EXPECT_EQ(total.unexplained, 0);
    EXPECT_EQ(calmFaults, 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

}  // namespace
}  // namespace pymtest
