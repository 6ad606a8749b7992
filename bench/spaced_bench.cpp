// spaced_bench.cpp - one request every millisecond, ours beside futex ping-pongs that share no
// code with the project, taken in turns by one client process so that all meet the same machine
// at the same moments.
//
// Ours: Pym::query of an existing region against the real server host. Baselines, each an echo
// process and futex words in shared memory (not private: the words are shared across
// processes, as ours are), the same 296-byte block each way:
//   futex ping-pong           both sides sleep in the kernel at once and always wake the other:
//                             the floor of a request whose server sleeps between requests;
//   futex ping-pong watching  the same with the client's watch of ours: each side is woken only
//                             when it sleeps, and the client watches up to 50 us for the answer
//                             when the echo went to sleep on another CPU than the client's.
// In turns (the default) the client makes one call every third of a millisecond, ours and the
// baselines' in turn, so each side gets one request a millisecond; in "blocks" a repetition's
// calls of each side come one side after the other, as separate runs would.
// Placement: "free" leaves it to the system; "one" puts the client, the server and the echoes on
// one CPU (they share it); "two" the client on one CPU and the server and the echoes on another.
// Reported per repetition: median, p99 and mean of one call, and per call the CPU the client
// and the serving process (server host or echo) burned (the scheduler's count); then the ratios
// of ours to each baseline in every repetition, min / median / max.
// Usage: spaced_bench [calls per side and repetition, default 1000] [repetitions, default 5]
//                     [turns|blocks, default turns] [free|one|two, default free]
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_latencies.h"
#include "bench_processes.h"
#include "bench_server.h"

namespace {

const char* const regionName = "bench.region";

using pymbench::blockBytes;
using pymbench::futex;
using pymbench::nowNs;

std::int64_t threadCpuNs() {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The same ping-pong as a client that watches for the answer as ours does: each side tells in
// a word of its own that it sleeps, and is woken only then; the echo tells the CPU it went to
// sleep on, and the client watches for the answer (at most 50 us) only when it runs on another.
struct WatchingChannel {
    std::atomic<std::uint32_t> call;
    std::atomic<std::uint32_t> echoSleeps;
    std::atomic<std::uint32_t> echoCpu;  // 1 + the CPU the echo went to sleep on
    std::atomic<std::uint32_t> answer;
    std::atomic<std::uint32_t> clientSleeps;
    char block[blockBytes];
};

[[noreturn]] void watchingEcho(WatchingChannel* ch) {
    char copy[blockBytes];
    for (std::uint32_t seen = 0;;) {
        while (ch->call.load() == seen) {
            ch->echoCpu.store(static_cast<std::uint32_t>(::sched_getcpu() + 1),
                              std::memory_order_relaxed);
            ch->echoSleeps.store(1);
            if (ch->call.load() == seen)
                futex(&ch->call, FUTEX_WAIT, seen);
            ch->echoSleeps.store(0);
        }
        seen = ch->call.load(std::memory_order_acquire);
        std::memcpy(copy, ch->block, sizeof copy);
        std::memcpy(ch->block, copy, sizeof copy);
        ch->answer.store(seen);
        if (ch->clientSleeps.load())
            futex(&ch->answer, FUTEX_WAKE, 1);
    }
}

void watchingPing(WatchingChannel* ch, std::uint32_t number) {
    char local[blockBytes] = {};
    std::memcpy(ch->block, local, sizeof local);
    const bool isElsewhere =
        ch->echoCpu.load(std::memory_order_relaxed) != static_cast<std::uint32_t>(::sched_getcpu() + 1);
    ch->call.store(number);
    if (ch->echoSleeps.load())
        futex(&ch->call, FUTEX_WAKE, 1);
    if (isElsewhere) {
        const std::int64_t end = nowNs() + 50'000;
        for (int i = 0; ch->answer.load(std::memory_order_acquire) != number; ++i) {
            __builtin_ia32_pause();
            if (i % 64 == 63 && nowNs() >= end)
                break;
        }
    }
    while (ch->answer.load() != number) {
        ch->clientSleeps.store(1);
        if (ch->answer.load() != number)
            futex(&ch->answer, FUTEX_WAIT, number - 1);
        ch->clientSleeps.store(0);
    }
    std::memcpy(local, ch->block, sizeof local);
}

// One side of the comparison: its calls' times and the CPU both of its processes burned.
struct Side {
    std::vector<std::int64_t> ns;
    std::int64_t clientCpuNs = 0;
    std::int64_t serverCpuNs = 0;

    template <class Call>
    void time(Call&& call) {
        const std::int64_t cpu0 = threadCpuNs();
        const std::int64_t t0 = nowNs();
        call();
        const std::int64_t t1 = nowNs();
        clientCpuNs += threadCpuNs() - cpu0;
        ns.push_back(t1 - t0);
    }
    double quantileUs(double q) {
        std::sort(ns.begin(), ns.end());
        return pymbench::quantileOf(ns, q) / 1000.0;
    }
    double meanUs() const {
        double sum = 0;
        for (std::int64_t v : ns)
            sum += static_cast<double>(v);
        return sum / static_cast<double>(ns.size()) / 1000.0;
    }
};

void query() {
    pymbench::queryExisting(regionName);
}

pymbench::Ratios s_ratios;

void print(const char* what, Side& side, int calls) {
    std::printf("%-38s median %7.2f us  p99 %7.2f us  mean %7.2f us  client CPU %5.2f us  "
                "server CPU %5.2f us per call\n",
                what, side.quantileUs(0.5), side.quantileUs(0.99), side.meanUs(),
                static_cast<double>(side.clientCpuNs) / calls / 1000.0,
                static_cast<double>(side.serverCpuNs) / calls / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string mode = argc > 3 ? argv[3] : "turns";
    const std::string placement = argc > 4 ? argv[4] : "free";
    if (calls <= 0 || repetitions <= 0 || (mode != "turns" && mode != "blocks") ||
        (placement != "free" && placement != "one" && placement != "two")) {
        std::fprintf(stderr, "usage: spaced_bench [calls per side] [repetitions] [turns|blocks] "
                             "[free|one|two]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    pymbench::useNameOfThisRun("pymspaced_");
    pymbench::useServerOfThisBuild();
    const pid_t server = pymbench::serverHolding(regionName);
    pymbench::FutexPingPong pingPong;
    pingPong.start();
    const pid_t echoPid = pingPong.echoPid();
    auto* watching = pymbench::sharedArray<WatchingChannel>(1);
    const pid_t watchingPid = ::fork();
    if (watchingPid == 0)
        watchingEcho(watching);
    auto ping = [&] { pingPong.call(); };
    std::uint32_t watchingNumber = 0;
    auto watchingCall = [&] { watchingPing(watching, ++watchingNumber); };
    if (placement != "free") {
        const std::vector<int> cpus = pymbench::allowedCpus();
        const int clientCpu = cpus.front();
        const int serverCpu = placement == "one" || cpus.size() < 2 ? clientCpu : cpus[1];
        if (!pymbench::pin(0, {clientCpu}) || !pymbench::pin(server, {serverCpu}) ||
            !pymbench::pin(echoPid, {serverCpu}) || !pymbench::pin(watchingPid, {serverCpu})) {
            std::perror("sched_setaffinity");
            return 1;
        }
        std::printf("placement: the client on CPU %d, the server and the echoes on CPU %d\n",
                    clientCpu, serverCpu);
    } else {
        std::printf("placement: where the system puts them\n");
    }
    // Settle all: a first call of each maps and faults in what the later ones touch.
    query();
    ping();
    watchingCall();

    struct Contender {
        const char* what;
        std::function<void()> call;
        pid_t serving;
        Side side;
    };
    std::vector<Contender> contenders = {{"query, 1 ms apart", query, server, {}},
                                         {"futex ping-pong, 1 ms apart", ping, echoPid, {}},
                                         {"futex ping-pong watching, 1 ms apart", watchingCall,
                                          watchingPid, {}}};
    const int sides = static_cast<int>(contenders.size());
    std::printf("one call = one round trip of a %zu-byte block, one call a millisecond on each "
                "side, %s; %d calls a side, %d repetitions; client pid %d, server pid %d\n",
                blockBytes,
                mode == "turns" ? "the sides in turns" : "one side after the other", calls,
                repetitions, static_cast<int>(::getpid()), static_cast<int>(server));
    const std::int64_t tickNs = 1'000'000 / sides;
    for (int rep = 1; rep <= repetitions; ++rep) {
        std::vector<std::int64_t> run0;
        for (Contender& one : contenders) {
            one.side = Side{};
            run0.push_back(pymbench::scheduledRunNs(one.serving));
        }
        std::int64_t next = nowNs();
        if (mode == "turns") {
            // Which side goes first turns round, so no side always follows the same one.
            for (int i = 0; i < calls; ++i)
                for (int k = 0; k < sides; ++k) {
                    next += tickNs;
                    pymbench::sleepUntil(next);
                    Contender& one = contenders[static_cast<std::size_t>((i + k) % sides)];
                    one.side.time(one.call);
                }
        } else {
            for (Contender& one : contenders)
                for (int i = 0; i < calls; ++i) {
                    next += 1'000'000;
                    pymbench::sleepUntil(next);
                    one.side.time(one.call);
                }
        }
        std::printf("\n-- repetition %d\n", rep);
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& one = contenders[k];
            one.side.serverCpuNs = pymbench::scheduledRunNs(one.serving) - run0[k];
            print(one.what, one.side, calls);
        }
        Side& ours = contenders[0].side;
        for (std::size_t k = 1; k < contenders.size(); ++k) {
            Side& other = contenders[k].side;
            const std::string against =
                std::string(k == 1 ? "futex ping-pong" : "futex ping-pong watching");
            s_ratios.note("median, query / " + against,
                          ours.quantileUs(0.5) / other.quantileUs(0.5));
            s_ratios.note("p99, query / " + against,
                          ours.quantileUs(0.99) / other.quantileUs(0.99));
            s_ratios.note(
                "client CPU per call, query / " + against,
                static_cast<double>(ours.clientCpuNs) / static_cast<double>(other.clientCpuNs));
            s_ratios.note(
                "server CPU per call, query / " + against,
                static_cast<double>(ours.serverCpuNs) / static_cast<double>(other.serverCpuNs));
        }
    }
    s_ratios.print(46, 6);
    pingPong.stop();
    pymbench::endProcess(watchingPid);
    Pym::shutdown();
    return 0;
}
