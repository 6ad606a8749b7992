// store_live_bench.cpp - attach, query and allocate through a real server as its store grows,
// against a bare round trip of the same block through a pipe to an echo process.
//
// One client, regions of 64 bytes named "store.region.N", 10^3 to 10^5 regions (--max=N for
// more). Every request is timed on its own: the counters give the median and 99th percentile in
// ns, and the CPU the server (or the echo process) burned per request beside the client's own
// CPU column. The baseline uses none of the library's code: it is the floor any server reached
// through the kernel sets.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_latencies.h"
#include "channel/pym_channel_client.h"
#include "norvanepym/pym_server.h"

namespace {

std::string nameOf(std::int64_t i) {
    return std::string("store.region.").append(std::to_string(i));
}

/// CPU seconds process `pid` has used, from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13)
        return 0;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (std::stod(fields[11]) + std::stod(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// The latencies, and the CPU process `other` burned per operation since `otherCpuBefore`.
void reportWithOtherSide(benchmark::State& state, pymbench::Latencies& latencies, pid_t other,
                         double otherCpuBefore) {
    if (latencies.count() == 0)
        return;
    state.counters["other_side_cpu_ns"] =
        (cpuSeconds(other) - otherCpuBefore) * 1e9 / static_cast<double>(latencies.count());
    latencies.report(state);
}

pid_t serverPid() {
    return pym::channel::connectedServerPid();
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

void liveAttach(benchmark::State& state) {
    if (!fill(state.range(0)))
        return state.SkipWithError("fill failed");
    pymbench::Latencies latencies;
    const double before = cpuSeconds(serverPid());
    std::int64_t i = 0;
    std::size_t size;
    Pym::Status status;
    for (auto _ : state) {
        const std::string name = nameOf((i++ * 7919) % state.range(0));
        latencies.time(
            [&] { benchmark::DoNotOptimize(Pym::attach(name.c_str(), &size, &status)); });
    }
    reportWithOtherSide(state, latencies, serverPid(), before);
}

void liveQuery(benchmark::State& state) {
    if (!fill(state.range(0)))
        return state.SkipWithError("fill failed");
    pymbench::Latencies latencies;
    const double before = cpuSeconds(serverPid());
    std::int64_t i = 0;
    std::size_t size;
    int count;
    Pym::Status status;
    for (auto _ : state) {
        const std::string name = nameOf((i++ * 7919) % state.range(0));
        latencies.time(
            [&] { benchmark::DoNotOptimize(Pym::query(name.c_str(), &size, &count, &status)); });
    }
    reportWithOtherSide(state, latencies, serverPid(), before);
}

void liveAllocate(benchmark::State& state) {
    if (!fill(state.range(0)))
        return state.SkipWithError("fill failed");
    pymbench::Latencies latencies;
    const double before = cpuSeconds(serverPid());
    Pym::Status status;
    for (auto _ : state) {
        const std::string name = std::string("new.").append(std::to_string(s_next++));
        latencies.time([&] { benchmark::DoNotOptimize(Pym::allocate(name.c_str(), 64, &status)); });
    }
    reportWithOtherSide(state, latencies, serverPid(), before);
}

// The baseline: the block to an echo process and back through a socket pair.
int s_socket = -1;
pid_t s_echo = -1;

void barePipe(benchmark::State& state) {
    PymAllIpcParms block{};
    pymbench::Latencies latencies;
    const double before = cpuSeconds(s_echo);
    for (auto _ : state) {
        latencies.time([&] {
            if (write(s_socket, &block, sizeof block) != sizeof block ||
                read(s_socket, &block, sizeof block) != sizeof block)
                state.SkipWithError("echo failed");
        });
    }
    reportWithOtherSide(state, latencies, s_echo, before);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t max = 100000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--max=", 6) == 0) {
            max = std::atoll(argv[i] + 6);
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    const std::string base = "pymlive_" + std::to_string(getpid());
    setenv("ORUINI", base.c_str(), 1);
    std::snprintf(Pym::s_moduleFileName, sizeof Pym::s_moduleFileName, "%s/libnorvanepym.so",
                  PYM_LIBRARY_DIR);
    Pym::s_moduleFileNameLength = static_cast<std::uint32_t>(std::strlen(Pym::s_moduleFileName));

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0)
        return 1;
    s_echo = fork();
    if (s_echo == 0) {
        close(sockets[0]);
        PymAllIpcParms block;
        while (read(sockets[1], &block, sizeof block) == sizeof block)
            if (write(sockets[1], &block, sizeof block) != sizeof block)
                break;
        std::_Exit(0);
    }
    close(sockets[1]);
    s_socket = sockets[0];

    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "no server to measure\n");
        kill(s_echo, SIGKILL);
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
    close(s_socket);
    waitpid(s_echo, nullptr, 0);
    return 0;
}
