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
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "norvanepym/pym_server.h"

namespace {

constexpr std::size_t blockBytes = 296;
const char* const regionName = "bench.region";

using pymbench::nowNs;
using pymbench::processCpuSeconds;

// A latency histogram in shared memory, so that client processes can fill it: 32 buckets per
// power of two of nanoseconds.
struct Histogram {
    static constexpr int perOctave = 32;
    static constexpr int buckets = 40 * perOctave;
    std::uint64_t counts[buckets];
    std::uint64_t calls;

    static int bucketOf(std::int64_t ns) {
        if (ns < 1)
            ns = 1;
        const double octave = std::log2(static_cast<double>(ns));
        int b = static_cast<int>(octave * perOctave);
        return std::clamp(b, 0, buckets - 1);
    }
    static double valueOf(int bucket) { return std::exp2((bucket + 0.5) / perOctave); }
    void add(std::int64_t ns) {
        ++counts[bucketOf(ns)];
        ++calls;
    }
    void merge(const Histogram& other) {
        for (int i = 0; i < buckets; ++i)
            counts[i] += other.counts[i];
        calls += other.calls;
    }
    double quantileUs(double q) const {
        const std::uint64_t wanted = static_cast<std::uint64_t>(q * static_cast<double>(calls));
        std::uint64_t seen = 0;
        for (int i = 0; i < buckets; ++i) {
            seen += counts[i];
            if (seen > wanted)
                return valueOf(i) / 1000.0;
        }
        return 0;
    }
};

template <class T>
T* sharedObject() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    return new (p) T{};
}

struct Result {
    std::string what;
    double medianUs = 0, p99Us = 0, callsPerSecond = 0, serverCpu = 0;
};

std::vector<Result> s_results;

void report(const std::string& what, const Histogram& h, double seconds, double serverCpuSeconds) {
    Result r;
    r.what = what;
    r.medianUs = h.quantileUs(0.5);
    r.p99Us = h.quantileUs(0.99);
    r.callsPerSecond = static_cast<double>(h.calls) / seconds;
    r.serverCpu = serverCpuSeconds / seconds;
    std::printf("%-44s median %8.2f us  p99 %8.2f us  %10.0f calls/s  server CPU %5.0f%%\n",
                what.c_str(), r.medianUs, r.p99Us, r.callsPerSecond, 100 * r.serverCpu);
    std::fflush(stdout);
    s_results.push_back(r);
}

const Result* find(const std::string& what) {
    for (const Result& r : s_results)
        if (r.what == what)
            return &r;
    return nullptr;
}

// Runs `call` back to back for `seconds`, or `spaced` calls apart by 1 ms, into `h`.
template <class Call>
void drive(Call&& call, double seconds, bool isSpaced, Histogram& h) {
    const std::int64_t end = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    std::int64_t next = nowNs();
    while (nowNs() < end) {
        if (isSpaced) {
            next += 1'000'000;
            timespec at{static_cast<time_t>(next / 1'000'000'000),
                        static_cast<long>(next % 1'000'000'000)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        const std::int64_t before = nowNs();
        call();
        h.add(nowNs() - before);
    }
}

// ---- Baselines: an echo process and a client, no code of ours ----

struct alignas(64) SpinChannel {
    std::atomic<std::uint32_t> sequence;  // odd: request waiting; even: answered
    char pad[60];
    char block[blockBytes];
};

struct FutexChannel {
    std::atomic<std::uint32_t> call;
    std::atomic<std::uint32_t> answer;
    char block[blockBytes];
};

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr,
                     0);
}

// Waits until *word != seen: sleeping in the kernel every time.
void futexAwait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    while (word.load(std::memory_order_acquire) == seen)
        futex(&word, FUTEX_WAIT, seen);
}

void measureBaselines(double seconds) {
    char local[blockBytes];
    std::memset(local, 7, sizeof local);
    for (bool isSpaced : {false, true}) {
        const double runSeconds = isSpaced ? std::min(seconds, 0.5) : seconds;
        const char* pattern = isSpaced ? ", 1 ms apart" : ", back to back";
        {
            auto* ch = sharedObject<SpinChannel>();
            pid_t echo = ::fork();
            if (echo == 0) {
                char copy[blockBytes];
                for (std::uint32_t seen = 0;;) {
                    std::uint32_t s;
                    while (((s = ch->sequence.load(std::memory_order_acquire)) & 1) == 0 ||
                           s == seen) {
                    }
                    std::memcpy(copy, ch->block, sizeof copy);
                    std::memcpy(ch->block, copy, sizeof copy);
                    seen = s + 1;
                    ch->sequence.store(seen, std::memory_order_release);
                }
            }
            auto* h = sharedObject<Histogram>();
            const double cpu0 = processCpuSeconds(echo);
            drive(
                [&] {
                    std::memcpy(ch->block, local, sizeof local);
                    const std::uint32_t s = ch->sequence.load(std::memory_order_relaxed) + 1;
                    ch->sequence.store(s, std::memory_order_release);
                    while (ch->sequence.load(std::memory_order_acquire) == s) {
                    }
                    std::memcpy(local, ch->block, sizeof local);
                },
                runSeconds, isSpaced, *h);
            report(std::string("baseline spin") + pattern, *h, runSeconds, processCpuSeconds(echo) - cpu0);
            ::kill(echo, SIGKILL);
            ::waitpid(echo, nullptr, 0);
        }
        {
            auto* ch = sharedObject<FutexChannel>();
            pid_t echo = ::fork();
            if (echo == 0) {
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
            auto* h = sharedObject<Histogram>();
            const double cpu0 = processCpuSeconds(echo);
            std::uint32_t number = 0;
            drive(
                [&] {
                    std::memcpy(ch->block, local, sizeof local);
                    ch->call.store(++number, std::memory_order_release);
                    futex(&ch->call, FUTEX_WAKE, 1);
                    futexAwait(ch->answer, number - 1);
                    std::memcpy(local, ch->block, sizeof local);
                },
                runSeconds, isSpaced, *h);
            report(std::string("baseline futex") + pattern, *h, runSeconds,
                   processCpuSeconds(echo) - cpu0);
            ::kill(echo, SIGKILL);
            ::waitpid(echo, nullptr, 0);
        }
        {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                std::exit(1);
            pid_t echo = ::fork();
            if (echo == 0) {
                char copy[blockBytes];
                for (;;) {
                    std::size_t got = 0;
                    while (got < sizeof copy) {
                        ssize_t n = ::read(fds[1], copy + got, sizeof copy - got);
                        if (n <= 0)
                            std::_Exit(0);
                        got += static_cast<std::size_t>(n);
                    }
                    if (::write(fds[1], copy, sizeof copy) != static_cast<ssize_t>(sizeof copy))
                        std::_Exit(0);
                }
            }
            auto* h = sharedObject<Histogram>();
            const double cpu0 = processCpuSeconds(echo);
            drive(
                [&] {
                    if (::write(fds[0], local, sizeof local) != static_cast<ssize_t>(sizeof local))
                        std::exit(1);
                    std::size_t got = 0;
                    while (got < sizeof local) {
                        ssize_t n = ::read(fds[0], local + got, sizeof local - got);
                        if (n <= 0)
                            std::exit(1);
                        got += static_cast<std::size_t>(n);
                    }
                },
                runSeconds, isSpaced, *h);
            report(std::string("baseline socketpair") + pattern, *h, runSeconds,
                   processCpuSeconds(echo) - cpu0);
            ::kill(echo, SIGKILL);
            ::waitpid(echo, nullptr, 0);
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }
}

// ---- Ours ----

void query() {
    std::size_t size;
    int count;
    Pym::Status status;
    if (!Pym::query(regionName, &size, &count, &status) || status != Pym::exists) {
        std::fprintf(stderr, "query failed\n");
        std::_Exit(1);
    }
}

void measureOurs(pid_t server, double seconds) {
    for (bool isSpaced : {false, true}) {
        const double runSeconds = isSpaced ? std::min(seconds, 0.5) : seconds;
        auto* h = sharedObject<Histogram>();
        const double cpu0 = processCpuSeconds(server);
        drive(query, runSeconds, isSpaced, *h);
        report(isSpaced ? "query, 1 ms apart" : "query, back to back", *h, runSeconds,
               processCpuSeconds(server) - cpu0);
    }
    for (int clients : {1, 2, 4, 8}) {
        std::vector<Histogram*> histograms;
        std::vector<pid_t> children;
        auto* start = sharedObject<std::atomic<int>>();
        for (int i = 0; i < clients; ++i) {
            histograms.push_back(sharedObject<Histogram>());
            pid_t child = ::fork();
            if (child == 0) {
                if (Pym::initialize() != 0)
                    std::_Exit(1);
                query();
                start->fetch_add(1);
                while (start->load() < clients) {
                }
                drive(query, seconds, false, *histograms[i]);
                std::_Exit(0);
            }
            children.push_back(child);
        }
        while (start->load() < clients)
            ::usleep(100);
        const double cpu0 = processCpuSeconds(server);
        int failed = 0;
        for (pid_t c : children) {
            int status = 0;
            ::waitpid(c, &status, 0);
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const double cpu = processCpuSeconds(server) - cpu0;
        Histogram all{};
        for (Histogram* one : histograms)
            all.merge(*one);
        report("query, " + std::to_string(clients) + " client processes", all, seconds, cpu);
        if (failed)
            std::printf("  %d client processes failed\n", failed);
    }
    const double cpu0 = processCpuSeconds(server);
    ::usleep(1'000'000);
    std::printf("%-44s server CPU %5.1f%%\n", "idle server, 1 s",
                100 * (processCpuSeconds(server) - cpu0));
}

void printRatios() {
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
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: round_trip_bench [seconds per scenario]\n");
        return 2;
    }
    const std::string base = "pymbench_" + std::to_string(::getpid());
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
    std::printf("one call = one round trip of a %zu-byte block; %.1f s per scenario\n\n",
                blockBytes, seconds);
    const std::string only = argc > 2 ? argv[2] : "";
    if (only != "ours")
        measureBaselines(seconds);
    if (only != "baselines")
        measureOurs(server, seconds);
    printRatios();
    Pym::shutdown();
    return 0;
}
