// round_trip_bench.cpp - what a request costs as a user meets it, beside baselines that share
// no code with the project, in one run.
//
// Ours: Pym::query of an existing region against the real server host (installed build's
// program, started from the library's directory). Baselines, each a client and an echo process
// passing the same 296-byte block each way:
//   spin        a sequence word in shared memory, both sides spinning (the hardware's floor)
//   futex       two futex words in shared memory, both sides sleeping in the kernel
//   socketpair  a Unix stream socket pair, read and write
// Scenarios: calls back to back; calls spaced 1 ms apart; 1, 2, 4 and 8 client processes
// calling back to back together (ours). Reported: median and p99 of one call, calls per second,
// and the CPU that the serving process (server host or echo) burned per second of wall time.
// Usage: round_trip_bench [seconds per scenario, default 1] [ours|baselines]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

// One name for both sides: main passes it to serverHolding before any scenario runs, and query()
// then asks for the same region.
const char* const regionName = "bench.region";

using pymbench::blockBytes;
using pymbench::Histogram;
using pymbench::processCpuSeconds;
using pymbench::sharedArray;

// The figures of one scenario. serverCpu is a fraction of one CPU, so 1.0 means that a full CPU
// was busy for the whole run.
struct Result {
    std::string what;
    double medianUs = 0, p99Us = 0, callsPerSecond = 0, serverCpu = 0;
};

std::vector<Result> s_results;

// Prints one scenario and keeps it for printRatios, which looks it up by the exact text of `what`;
// rewording a label here means rewording it there. Rates divide by the planned seconds, not by a
// measured time: 0.25 s of server CPU in a 0.5 s run is stored as 0.5 and printed as 50%.
void report(const std::string& what, const Histogram& h, double seconds, double serverCpuSeconds) {
    Result r;
    r.what = what;
    r.medianUs = h.quantileUs(0.5);
    r.p99Us = h.quantileUs(0.99);
    r.callsPerSecond = static_cast<double>(h.calls) / seconds;
    r.serverCpu = serverCpuSeconds / seconds;
    std::printf("%-44s median %8.2f us  p99 %8.2f us  %10.0f calls/s  server CPU %5.0f%%\n",
                what.c_str(), r.medianUs, r.p99Us, r.callsPerSecond, 100 * r.serverCpu);
    // Emptied at once, so that no child forked later inherits this text in its copy of the buffer.
    std::fflush(stdout);
    s_results.push_back(r);
}

// Returns null for a scenario that was not run. The pointer goes into s_results, so another
// report() may invalidate it.
const Result* find(const std::string& what) {
    for (const Result& r : s_results)
        if (r.what == what)
            return &r;
    return nullptr;
}

// ---- Baselines: an echo process and a client, no code of ours ----

struct alignas(64) SpinChannel {
    std::atomic<std::uint32_t> sequence;  // odd: request waiting; even: answered
    // 4 bytes of sequence and 60 of padding put the block at offset 64, off the cache line that
    // both sides spin on.
    char pad[60];
    char block[blockBytes];
};

// Runs one baseline at a time and ends its echo before the next starts, so a spinning echo takes
// no CPU from the other baselines.
void measureBaselines(double seconds) {
    char local[blockBytes];
    std::memset(local, 7, sizeof local);
    for (bool isSpaced : {false, true}) {
        // Spaced runs last at most half a second: at 1 ms apart that is about 500 calls.
        const double runSeconds = isSpaced ? std::min(seconds, 0.5) : seconds;
        const char* pattern = isSpaced ? ", 1 ms apart" : ", back to back";
        {
            // Mapped before the fork, so that client and echo see the same channel.
            auto* ch = sharedArray<SpinChannel>();
            pid_t echo = ::fork();
            if (echo == 0) {
                char copy[blockBytes];
                for (std::uint32_t seen = 0;;) {
                    std::uint32_t s;
                    // An odd number is a request. The acquire pairs with the client's release, so
                    // the block is read only after the client has filled it.
                    while (((s = ch->sequence.load(std::memory_order_acquire)) & 1) == 0 ||
                           s == seen) {
                    }
                    std::memcpy(copy, ch->block, sizeof copy);
                    std::memcpy(ch->block, copy, sizeof copy);
                    // Answering request 1 stores 2, and the client's next request is 3; the parity
                    // thus tells whose turn it is.
                    seen = s + 1;
                    ch->sequence.store(seen, std::memory_order_release);
                }
            }
            auto* h = sharedArray<Histogram>();
            const double cpu0 = processCpuSeconds(echo);
            pymbench::drive(
                [&] {
                    std::memcpy(ch->block, local, sizeof local);
                    // Relaxed is enough: the client already read the echo's last answer with
                    // acquire, and nobody else writes until the next request.
                    const std::uint32_t s = ch->sequence.load(std::memory_order_relaxed) + 1;
                    ch->sequence.store(s, std::memory_order_release);
                    // Only the echo changes the word now, so any value other than s is the answer,
                    // and the acquire makes the returned block visible.
                    while (ch->sequence.load(std::memory_order_acquire) == s) {
                    }
                    std::memcpy(local, ch->block, sizeof local);
                },
                runSeconds, isSpaced, *h);
            report(std::string("baseline spin") + pattern, *h, runSeconds, processCpuSeconds(echo) - cpu0);
            // The echo loop has no exit of its own. It is ended only after report() has been given
            // its CPU time.
            pymbench::endProcess(echo);
        }
        {
            pymbench::FutexPingPong pingPong;
            pingPong.start();
            auto* h = sharedArray<Histogram>();
            const double cpu0 = processCpuSeconds(pingPong.echoPid());
            pymbench::drive([&] { pingPong.call(); }, runSeconds, isSpaced, *h);
            report(std::string("baseline futex") + pattern, *h, runSeconds,
                   processCpuSeconds(pingPong.echoPid()) - cpu0);
            pingPong.stop();
        }
        {
            pymbench::SocketPairEcho echo(blockBytes);
            if (!echo.start())
                std::exit(1);
            auto* h = sharedArray<Histogram>();
            const double cpu0 = processCpuSeconds(echo.echoPid());
            pymbench::drive(
                [&] {
                    if (!echo.call(local))
                        std::exit(1);
                },
                runSeconds, isSpaced, *h);
            report(std::string("baseline socketpair") + pattern, *h, runSeconds,
                   processCpuSeconds(echo.echoPid()) - cpu0);
            echo.stop();
        }
    }
}

// ---- Ours ----

void query() {
    pymbench::queryExisting(regionName);
}

// First measures this process as the single client, then groups of forked clients that start
// together, and last the server with no calls coming in.
void measureOurs(pid_t server, double seconds) {
    for (bool isSpaced : {false, true}) {
        const double runSeconds = isSpaced ? std::min(seconds, 0.5) : seconds;
        auto* h = sharedArray<Histogram>();
        const double cpu0 = processCpuSeconds(server);
        pymbench::drive(query, runSeconds, isSpaced, *h);
        report(isSpaced ? "query, 1 ms apart" : "query, back to back", *h, runSeconds,
               processCpuSeconds(server) - cpu0);
    }
    for (int clients : {1, 2, 4, 8}) {
        std::vector<Histogram*> histograms;
        std::vector<pid_t> children;
        auto* start = sharedArray<std::atomic<int>>();
        for (int i = 0; i < clients; ++i) {
            // Added before the fork, so that the child's copy of the vector holds its own entry;
            // the memory is shared, so the parent can read the counts after the child has gone.
            histograms.push_back(sharedArray<Histogram>());
            pid_t child = ::fork();
            if (child == 0) {
                if (Pym::initialize() != 0)
                    std::_Exit(1);
                // One untimed call before reporting ready keeps the costs of first use out of the
                // histogram.
                query();
                // A starting gate: each child counts itself in and spins until all have arrived,
                // so the timed runs overlap from the start.
                start->fetch_add(1);
                while (start->load() < clients) {
                }
                pymbench::drive(query, seconds, false, *histograms[i]);
                // Leaves without running the exit handlers or flushing the stdio buffers inherited
                // from the parent.
                std::_Exit(0);
            }
            children.push_back(child);
        }
        // The parent does not count itself in; it sleeps between looks, to leave the CPUs to the
        // clients.
        while (start->load() < clients)
            ::usleep(100);
        // Read once all clients are ready, so the server's work for their initialization and first
        // calls is left out.
        const double cpu0 = processCpuSeconds(server);
        const int failed = pymbench::waitForChildren(children);
        const double cpu = processCpuSeconds(server) - cpu0;
        // Quantiles are taken over the calls of all clients together, not averaged from each
        // client's own.
        Histogram all{};
        for (Histogram* one : histograms)
            all.merge(*one);
        report("query, " + std::to_string(clients) + " client processes", all, seconds, cpu);
        if (failed)
            std::printf("  %d client processes failed\n", failed);
    }
    std::printf("%-44s server CPU %5.1f%%\n", "idle server, 1 s",
                100 * pymbench::cpuShareOver(server, 1.0));
}

void printRatios() {
    // Gives 0.0 when either scenario is missing or the divisor is not positive, so a run of "ours"
    // alone shows 0.00 for both baseline ratios. Medians of 3 us and 2 us give 1.50.
    auto ratio = [](const char* a, const char* b, auto field) {
        const Result* ra = find(a);
        const Result* rb = find(b);
        return ra && rb && field(*rb) > 0 ? field(*ra) / field(*rb) : 0.0;
    };
    auto median = [](const Result& r) { return r.medianUs; };
    auto rate = [](const Result& r) { return r.callsPerSecond; };
    std::printf("\nratios in this run:\n");
    std::printf("  query / spin, back to back (median):        %5.2f  (goal <= 1.5)\n",
                ratio("query, back to back", "baseline spin, back to back", median));
    std::printf("  query / futex, 1 ms apart (median):         %5.2f  (goal <= 1.0)\n",
                ratio("query, 1 ms apart", "baseline futex, 1 ms apart", median));
    std::printf("  8 clients / 1 client (calls per second):    %5.2f  (goal >= 1.0)\n",
                ratio("query, 8 client processes", "query, 1 client processes", rate));
    if (const Result* eight = find("query, 8 client processes"))
        std::printf("  8 clients: p99 / median:                    %5.2f  (goal <= 10)\n",
                    eight->medianUs > 0 ? eight->p99Us / eight->medianUs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // atof gives 0 for text that is not a number, so a word in the first place also ends here.
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: round_trip_bench [seconds per scenario]\n");
        return 2;
    }
    pymbench::useNameOfThisRun("pymbench_");
    pymbench::useServerOfThisBuild();
    const pid_t server = pymbench::serverHolding(regionName);
    std::printf("one call = one round trip of a %zu-byte block; %.1f s per scenario\n\n",
                blockBytes, seconds);
    // The choice is read from the second argument, so the seconds must be given with it. Any word
    // other than the two known ones runs both halves.
    const std::string only = argc > 2 ? argv[2] : "";
    if (only != "ours")
        measureBaselines(seconds);
    if (only != "baselines")
        measureOurs(server, seconds);
    printRatios();
    Pym::shutdown();
    return 0;
}
