// wait_bench.cpp - how soon many processes waiting for one region learn that it is complete,
// and what the wait costs, beside a baseline that shares no code with the project, in one run.
//
//   waitFor     ours: N processes in Pym::waitFor, answered by the server at complete
//   polling     ours as it was: N processes attaching every 1 ms until the region exists
//   futex       baseline: N processes in FUTEX_WAIT on one word, woken by FUTEX_WAKE
// For each, R rounds: the waiters settle into their wait, the run watches a quiet window of
// 100 ms (the requests the server answered in it, the CPU the server and the waiters burned),
// then completes the region (or posts the word) and takes, per waiter, the time from just
// before complete until its call returned. Reported: median, p99 and the largest of these, the
// answers in the window and the CPU.
// Usage: wait_bench [waiters, default 100] [rounds, default 10]
#include <linux/futex.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_latencies.h"
#include "bench_processes.h"
#include "bench_server.h"
#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym.h"

namespace {

using pymbench::futex;
using pymbench::nowNs;
using pymbench::processCpuSeconds;

constexpr std::int64_t windowNs = 100'000'000;

enum class Kind { waitFor, polling, futex };

// What the parent and its waiters share.
struct Board {
    std::atomic<int> round{-1};    ///< the round the waiters are to wait in
    std::atomic<int> settled{0};   ///< waiters about to wait, over all rounds
    std::atomic<int> returned{0};  ///< waiters whose call returned, over all rounds
    std::atomic<std::uint32_t> futexWord{0};
    std::atomic<int> failures{0};
};

// A name per kind and round, so that no run finds another's regions.
std::string regionName(Kind kind, int round) {
    return std::string(kind == Kind::polling ? "bench.poll." : "bench.wait.") +
           std::to_string(round);
}

// One waiter: per round, waits as `kind` says and notes when its call returned.
[[noreturn]] void runWaiter(Kind kind, int index, int rounds, Board* board,
                            std::int64_t* returnedAt) {
    if (kind != Kind::futex && Pym::initialize() != 0) {
        board->failures.fetch_add(1);
        std::_Exit(1);
    }
    for (int r = 0; r < rounds; ++r) {
        while (board->round.load() < r)
            ::usleep(200);  // between rounds: outside every measured window
        const std::string name = regionName(kind, r);
        board->settled.fetch_add(1);
        void* p = nullptr;
        Pym::Status status = Pym::callFailed;
        std::size_t size = 0;
        switch (kind) {
            case Kind::waitFor:
                p = Pym::waitFor(name.c_str(), 20000, &status, &size);
                break;
            case Kind::polling:
                while (!(p = Pym::attach(name.c_str(), &size, &status)) &&
                       status == Pym::beingInitialized)
                    ::usleep(1000);
                break;
            case Kind::futex:
                while (board->futexWord.load() <= static_cast<std::uint32_t>(r))
                    futex(&board->futexWord, FUTEX_WAIT, static_cast<std::uint32_t>(r));
                p = board;
                break;
        }
        returnedAt[r * 4096 + index] = nowNs();
        if (!p)
            board->failures.fetch_add(1);
        else if (kind != Kind::futex)
            Pym::release(p);
        board->returned.fetch_add(1);
    }
    std::_Exit(0);
}

// Ends the run, and the server it started.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    Pym::shutdown();
    std::exit(1);
}

std::uint32_t answersGiven() {
    return std::atomic_ref<std::uint32_t>(pym::channel::tailOf(Pym::s_pipcMemory)->d_answers)
        .load();
}

struct Outcome {
    std::vector<double> latenciesUs;
    std::uint64_t answersInWindows = 0;
    double serverCpuInWindows = 0, waiterCpuInWindows = 0, windowsSeconds = 0;
    int failures = 0;
};

Outcome measure(Kind kind, int waiters, int rounds, pid_t server) {
    Board* board = pymbench::sharedArray<Board>();
    auto* returnedAt = pymbench::sharedArray<std::int64_t>(static_cast<std::size_t>(rounds) * 4096);
    std::vector<void*> regions;
    if (kind != Kind::futex) {
        for (int r = 0; r < rounds; ++r) {
            Pym::Status status = Pym::callFailed;
            void* p = Pym::allocate(regionName(kind, r).c_str(), 64, &status);
            if (!p || status != Pym::doesNotExist)
                die("cannot allocate " + regionName(kind, r));
            regions.push_back(p);
        }
    }
    std::vector<pid_t> children;
    for (int i = 0; i < waiters; ++i) {
        const pid_t child = ::fork();
        if (child == 0)
            runWaiter(kind, i, rounds, board, returnedAt);
        children.push_back(child);
    }
    Outcome outcome;
    for (int r = 0; r < rounds; ++r) {
        board->round.store(r);
        while (board->settled.load() < waiters * (r + 1))
            ::usleep(100);
        ::usleep(20'000);  // each is in its wait now
        const std::uint32_t answers = kind == Kind::futex ? 0 : answersGiven();
        const double serverCpu = server > 0 ? processCpuSeconds(server) : 0;
        double waiterCpu = 0;
        for (pid_t c : children)
            waiterCpu -= processCpuSeconds(c);
        const std::int64_t windowStart = nowNs();
        while (nowNs() - windowStart < windowNs)
            ::usleep(1000);
        outcome.windowsSeconds += static_cast<double>(nowNs() - windowStart) / 1e9;
        for (pid_t c : children)
            waiterCpu += processCpuSeconds(c);
        outcome.waiterCpuInWindows += waiterCpu;
        if (kind != Kind::futex) {
            outcome.answersInWindows += answersGiven() - answers;
            outcome.serverCpuInWindows += processCpuSeconds(server) - serverCpu;
        }
        const std::int64_t completedAt = nowNs();
        if (kind == Kind::futex) {
            board->futexWord.store(static_cast<std::uint32_t>(r + 1));
            futex(&board->futexWord, FUTEX_WAKE, INT_MAX);
        } else if (Pym::complete(regions[static_cast<std::size_t>(r)]) != 0) {
            die("complete failed");
        }
        while (board->returned.load() < waiters * (r + 1))
            ::usleep(100);
        for (int i = 0; i < waiters; ++i)
            outcome.latenciesUs.push_back(
                static_cast<double>(returnedAt[r * 4096 + i] - completedAt) / 1000.0);
    }
    for (pid_t c : children) {
        int status = 0;
        ::waitpid(c, &status, 0);
    }
    for (void* p : regions)
        Pym::release(p);
    outcome.failures = board->failures.load();
    return outcome;
}

void report(const char* what, Outcome& o, int waiters) {
    std::sort(o.latenciesUs.begin(), o.latenciesUs.end());
    const double median = pymbench::quantileOf(o.latenciesUs, 0.5);
    const double p99 = pymbench::quantileOf(o.latenciesUs, 0.99);
    const double worst = o.latenciesUs.empty() ? 0 : o.latenciesUs.back();
    std::printf("%-10s %d waiters  median %8.1f us  p99 %8.1f us  max %8.1f us  "
                "answers/s in the wait %8.0f  server CPU %5.1f%%  waiters' CPU %6.1f%%%s\n",
                what, waiters, median, p99, worst,
                static_cast<double>(o.answersInWindows) / o.windowsSeconds,
                100 * o.serverCpuInWindows / o.windowsSeconds,
                100 * o.waiterCpuInWindows / o.windowsSeconds,
                o.failures ? "  (some calls failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int waiters = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (waiters < 1 || waiters > 120 || rounds < 1 || rounds > 100) {
        std::fprintf(stderr, "usage: wait_bench [waiters, 1 to 120] [rounds, 1 to 100]\n");
        return 2;
    }
    pymbench::useNameOfThisRun("pymbench_wait_");
    pymbench::useServerOfThisBuild();
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "no server to measure\n");
        return 1;
    }
    const pid_t server = pymbench::connectedServer();
    std::printf("time from complete (or the futex post) until each waiter's call returned; "
                "%d rounds\n\n", rounds);
    Outcome futexOutcome = measure(Kind::futex, waiters, rounds, -1);
    report("futex", futexOutcome, waiters);
    Outcome waitOutcome = measure(Kind::waitFor, waiters, rounds, server);
    report("waitFor", waitOutcome, waiters);
    Outcome pollOutcome = measure(Kind::polling, waiters, rounds, server);
    report("polling", pollOutcome, waiters);
    const auto worst = [](const Outcome& o) { return o.latenciesUs.empty() ? 0.0 : o.latenciesUs.back(); };
    const auto median = [](const Outcome& o) { return pymbench::quantileOf(o.latenciesUs, 0.5); };
    std::printf("\nratios in this run:\n");
    std::printf("  waitFor / futex (median):               %7.2f\n",
                median(futexOutcome) > 0 ? median(waitOutcome) / median(futexOutcome) : 0.0);
    std::printf("  waitFor: largest time after complete:   %7.2f ms  (goal <= 5)\n",
                worst(waitOutcome) / 1000);
    std::printf("  waitFor: answers during the waits:      %7llu     (goal 0: nobody polls)\n",
                static_cast<unsigned long long>(waitOutcome.answersInWindows));
    std::printf("  polling / waitFor (median):             %7.2f\n",
                median(waitOutcome) > 0 ? median(pollOutcome) / median(waitOutcome) : 0.0);
    Pym::shutdown();
    return 0;
}
