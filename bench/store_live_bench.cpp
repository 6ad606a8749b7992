// store_live_bench.cpp - attach, query and allocate through a real server as its store grows,
// against a bare round trip of the same block through a pipe to an echo process.
//
// One client, regions of 64 bytes named "store.region.N", 10^3 to 10^5 regions (--max=N for
// more). Every request is timed on its own: the counters give the median and 99th percentile in
// ns, and the CPU the server (or the echo process) burned per request beside the client's own
// CPU column. The baseline uses none of the library's code: it is the floor any server reached
// through the kernel sets.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_baselines.h"
#include "bench_latencies.h"
#include "bench_options.h"
#include "bench_processes.h"
#include "bench_server.h"

namespace {

using pymbench::processCpuSeconds;

std::string nameOf(std::int64_t i) {
    return std::string("store.region.").append(std::to_string(i));
}

/// The latencies, and the CPU process `other` burned per operation since `otherCpuBefore`.
void reportWithOtherSide(benchmark::State& state, pymbench::Latencies& latencies, pid_t other,
                         double otherCpuBefore) {
    if (latencies.count() == 0)
        return;
    state.counters["other_side_cpu_ns"] =
        (processCpuSeconds(other) - otherCpuBefore) * 1e9 / static_cast<double>(latencies.count());
    latencies.report(state);
}

pid_t serverPid() {
    return pymbench::connectedServer();
}

std::int64_t s_filled = 0;
std::int64_t s_next = 0;

bool fill(std::int64_t n) {
    Pym::Status status;
    for (; s_filled < n; ++s_filled) {
        void* p = Pym::allocate(nameOf(s_filled).c_str(), 64, &status);
        if (!p || Pym::complete(p) != 0)
            return false;
    }
    s_next = std::max(s_next, s_filled);
    return true;
}

// Times `call` of a name among the state.range(0) regions, scattered, each iteration, with the
// server's CPU beside it.
template <class Call>
void timeOnExisting(benchmark::State& state, Call&& call) {
    if (!fill(state.range(0)))
        return state.SkipWithError("fill failed");
    pymbench::Latencies latencies;
    const double before = processCpuSeconds(serverPid());
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string name = nameOf((i++ * 7919) % state.range(0));
        latencies.time([&] { call(name.c_str()); });
    }
    reportWithOtherSide(state, latencies, serverPid(), before);
}

void liveAttach(benchmark::State& state) {
    std::size_t size;
    Pym::Status status;
    timeOnExisting(state, [&](const char* name) {
        benchmark::DoNotOptimize(Pym::attach(name, &size, &status));
    });
}

void liveQuery(benchmark::State& state) {
    std::size_t size;
    int count;
    Pym::Status status;
    timeOnExisting(state, [&](const char* name) {
        benchmark::DoNotOptimize(Pym::query(name, &size, &count, &status));
    });
}

void liveAllocate(benchmark::State& state) {
    if (!fill(state.range(0)))
        return state.SkipWithError("fill failed");
    pymbench::Latencies latencies;
    const double before = processCpuSeconds(serverPid());
    Pym::Status status;
    for (auto _ : state) {
        const std::string name = std::string("new.").append(std::to_string(s_next++));
        latencies.time([&] { benchmark::DoNotOptimize(Pym::allocate(name.c_str(), 64, &status)); });
    }
    reportWithOtherSide(state, latencies, serverPid(), before);
}

// The baseline: the block to an echo process and back through a socket pair.
pymbench::SocketPairEcho s_echo(sizeof(PymAllIpcParms));

void barePipe(benchmark::State& state) {
    PymAllIpcParms block{};
    pymbench::Latencies latencies;
    const double before = processCpuSeconds(s_echo.echoPid());
    for (auto _ : state) {
        latencies.time([&] {
            if (!s_echo.call(&block))
                state.SkipWithError("echo failed");
        });
    }
    reportWithOtherSide(state, latencies, s_echo.echoPid(), before);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t max = pymbench::takeNumberOption(argc, argv, "--max=", 100000);
    pymbench::useNameOfThisRun("pymlive_");
    pymbench::useServerOfThisBuild();
    if (!s_echo.start())
        return 1;
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "no server to measure\n");
        s_echo.stop();
        return 1;
    }
    for (std::int64_t n = 1000; n <= max; n *= 10) {
        const int ops = 20000;
        auto add = [&](const char* name, auto f) {
            benchmark::RegisterBenchmark(name, f)->Arg(n)->Iterations(ops)->Unit(
                benchmark::kNanosecond);
        };
        add("live/attach", liveAttach);
        add("live/query", liveQuery);
        add("baseline/pipe_round_trip", barePipe);
        add("live/allocate", liveAllocate);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Pym::shutdown();
    s_echo.stop();
    return 0;
}
