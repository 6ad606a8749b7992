// spaced_bench.cpp - one request every millisecond, ours beside a bare futex ping-pong, taken in
// turns by one client process so that both meet the same machine at the same moments.
//
// Ours: Pym::query of an existing region against the real server host. Baseline: an echo
// process and two futex words in shared memory (not private: the words are shared across
// processes, as ours are), the same 296-byte block each way, both sides sleeping in the kernel
// at once, no spin: the floor of a request whose server sleeps between requests.
// Every 0.5 ms the client makes one call, ours and the baseline's in turn, so each side gets one
// request a millisecond and both sleep as long between them. In "blocks" mode a whole
// repetition of ours comes first and then one of the baseline, as a separate-runs bench does.
// Reported per repetition: median, p99 and mean of one call, and per call the CPU the client
// and the serving process (server host or echo) burned; then the ratios ours / baseline of every
// repetition, min / median / max.
// Usage: spaced_bench [calls per side and repetition, default 1000] [repetitions, default 5]
//                     [turns|blocks, default turns]
#include <dirent.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "norvanepym/pym_server.h"

namespace {

constexpr std::size_t blockBytes = 296;
const char* const regionName = "bench.region";
constexpr std::int64_t tickNs = 500'000;

using pymbench::nowNs;

std::int64_t threadCpuNs() {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr,
                     nullptr, 0);
}
void futexAwait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    while (word.load(std::memory_order_acquire) == seen)
        futex(&word, FUTEX_WAIT, seen);
}

struct FutexChannel {
    std::atomic<std::uint32_t> call;
    std::atomic<std::uint32_t> answer;
    char block[blockBytes];
};

[[noreturn]] void echo(FutexChannel* ch) {
    char copy[blockBytes];
    for (std::uint32_t seen = 0;;) {
        futexAwait(ch->call, seen);
        seen = ch->call.load(std::memory_order_acquire);
        std::memcpy(copy, ch->block, sizeof copy);
        std::memcpy(ch->block, copy, sizeof copy);
        ch->answer.store(seen, std::memory_order_release);
        futex(&ch->answer, FUTEX_WAKE, 1);
    }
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
        return static_cast<double>(ns[std::min(ns.size() - 1, static_cast<std::size_t>(
                                                                   q * static_cast<double>(ns.size())))]) /
               1000.0;
    }
    double meanUs() const {
        double sum = 0;
        for (std::int64_t v : ns)
            sum += static_cast<double>(v);
        return sum / static_cast<double>(ns.size()) / 1000.0;
    }
};

void sleepUntil(std::int64_t atNs) {
    const timespec at{static_cast<time_t>(atNs / 1'000'000'000),
                      static_cast<long>(atNs % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

void query() {
    std::size_t size;
    int count;
    Pym::Status status;
    if (!Pym::query(regionName, &size, &count, &status) || status != Pym::exists) {
        std::fprintf(stderr, "query failed: %s\n", Pym::lastErrorText());
        std::_Exit(1);
    }
}

// Nanoseconds that every thread of process `pid` has run so far (the scheduler's count, exact
// where the CPU-time clock ticks in 10 ms steps); 0 when it cannot be read.
std::int64_t processRunNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::int64_t sum = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (std::FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
                long long ns = 0;
                if (std::fscanf(f, "%lld", &ns) == 1)
                    sum += ns;
                std::fclose(f);
            }
        }
        ::closedir(d);
    }
    return sum;
}

// Puts process `pid` on CPU `cpu` alone; false when the system refuses.
bool pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

std::map<std::string, std::vector<double>> s_ratios;

void note(const std::string& what, double value) {
    s_ratios[what].push_back(value);
}

void print(const char* what, Side& side, int calls) {
    std::printf("%-30s median %7.2f us  p99 %7.2f us  mean %7.2f us  client CPU %5.2f us  "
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
    const std::string base = "pymspaced_" + std::to_string(::getpid());
    ::setenv("ORUINI", base.c_str(), 1);
    std::snprintf(Pym::s_moduleFileName, sizeof Pym::s_moduleFileName, "%s/libnorvanepym.so",
                  PYM_LIBRARY_DIR);
    Pym::s_moduleFileNameLength = static_cast<std::uint32_t>(std::strlen(Pym::s_moduleFileName));

    Pym::Status status;
    void* region = nullptr;
    if (Pym::initialize() != 0 || !(region = Pym::allocate(regionName, 64, &status)) ||
        Pym::complete(region) != 0) {
        std::fprintf(stderr, "no server to measure\n");
        return 1;
    }
    const pid_t server = Pym::s_pipcMemory->d_serverPid;
    auto* ch = pymbench::sharedArray<FutexChannel>(1);
    const pid_t echoPid = ::fork();
    if (echoPid == 0)
        echo(ch);
    std::uint32_t number = 0;
    auto ping = [&] {
        char local[blockBytes] = {};
        std::memcpy(ch->block, local, sizeof local);
        ch->call.store(++number, std::memory_order_release);
        futex(&ch->call, FUTEX_WAKE, 1);
        futexAwait(ch->answer, number - 1);
        std::memcpy(local, ch->block, sizeof local);
    };
    if (placement != "free") {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed))
                cpus.push_back(c);
        const int clientCpu = cpus.front();
        const int serverCpu = placement == "one" || cpus.size() < 2 ? clientCpu : cpus[1];
        if (!pin(0, clientCpu) || !pin(server, serverCpu) || !pin(echoPid, serverCpu)) {
            std::perror("sched_setaffinity");
            return 1;
        }
        std::printf("client on CPU %d, server and echo on CPU %d\n", clientCpu, serverCpu);
    }
    // Settle both: a first call of each maps and faults in what the later ones touch.
    query();
    ping();

    std::printf("one call = one round trip of a %zu-byte block, one call a millisecond on each "
                "side, %s; %d calls a side, %d repetitions; client pid %d, server pid %d, echo pid %d\n",
                blockBytes, mode == "turns" ? "in turns every 0.5 ms" : "one side after the other",
                calls, repetitions, static_cast<int>(::getpid()), static_cast<int>(server),
                static_cast<int>(echoPid));
    for (int rep = 1; rep <= repetitions; ++rep) {
        Side ours, bare;
        const std::int64_t server0 = processRunNs(server);
        const std::int64_t echo0 = processRunNs(echoPid);
        std::int64_t next = nowNs();
        if (mode == "turns") {
            for (int i = 0; i < calls; ++i) {
                // Which side goes first alternates, so neither always follows the other.
                for (int k = 0; k < 2; ++k) {
                    next += tickNs;
                    sleepUntil(next);
                    if ((k == 0) == (i % 2 == 0))
                        ours.time(query);
                    else
                        bare.time(ping);
                }
            }
        } else {
            for (int i = 0; i < calls; ++i) {
                next += 2 * tickNs;
                sleepUntil(next);
                ours.time(query);
            }
            for (int i = 0; i < calls; ++i) {
                next += 2 * tickNs;
                sleepUntil(next);
                bare.time(ping);
            }
        }
        ours.serverCpuNs = processRunNs(server) - server0;
        bare.serverCpuNs = processRunNs(echoPid) - echo0;
        std::printf("\n-- repetition %d\n", rep);
        print("query, 1 ms apart", ours, calls);
        print("futex ping-pong, 1 ms apart", bare, calls);
        note("median, query / futex ping-pong", ours.quantileUs(0.5) / bare.quantileUs(0.5));
        note("p99, query / futex ping-pong", ours.quantileUs(0.99) / bare.quantileUs(0.99));
        note("mean, query / futex ping-pong", ours.meanUs() / bare.meanUs());
        note("server CPU per call, query / futex ping-pong",
             static_cast<double>(ours.serverCpuNs) / static_cast<double>(bare.serverCpuNs));
        note("client CPU per call, query / futex ping-pong",
             static_cast<double>(ours.clientCpuNs) / static_cast<double>(bare.clientCpuNs));
    }
    std::printf("\nratios, one value per repetition (min / median / max):\n");
    for (auto& [what, values] : s_ratios) {
        std::sort(values.begin(), values.end());
        std::printf("  %-46s %6.2f / %6.2f / %6.2f\n", what.c_str(), values.front(),
                    values[values.size() / 2], values.back());
    }
    ::kill(echoPid, SIGKILL);
    ::waitpid(echoPid, nullptr, 0);
    Pym::shutdown();
    return 0;
}
