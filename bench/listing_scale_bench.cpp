// listing_scale_bench.cpp - `pymctl ls`, `ls --json` and one `watch` frame against a server that
// holds many regions, beside programs that share no code with the project and handle the same
// bytes, in one run.
//
// For each store size (10^5 and 10^6 regions of 64 bytes by default) a holder process fills a
// fresh server and keeps every region. Then each command runs `--runs` times, its output going
// to /dev/null: the tool's wall time, its CPU (user + system), its peak resident memory, and the
// CPU the server burned meanwhile (it writes the listing the tool reads). The baselines read
// files of the very bytes the tool printed (written once, untimed): `cat` (moving the bytes),
// `wc -l` (looking at each of them) and `sort` in the C locale (ordering that many lines, which
// the tool must do by name). Reported: median, p99 (of so few runs: the slowest) and the spread,
// and the medians as ratios to `cat`'s.
// Another client's requests meanwhile: a prober process queries one region back to back, and
// the longest, p99 and median of its requests are told for each `pymctl ls` run and, as the
// baseline, for an equally long stretch without a listing just before it. A server that
// serves nobody while it writes a listing shows here as a longest request of the listing's
// length.
// With --hold the server is filled with the first size and kept, measured by nothing, until
// standard input ends: for profiling the tool and the server by hand.
// Usage: listing_scale_bench [--sizes=100000,1000000] [--runs=5] [--hold]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

#include "bench_latencies.h"
#include "bench_options.h"
#include "bench_processes.h"
#include "bench_server.h"

namespace {

using pymbench::nowNs;

constexpr std::uint32_t regionBytes = 64;

using pymbench::scheduledCpuSeconds;

struct Control {
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<int> serverPid{0};
};

/// What the prober measured over one stretch: its requests' latencies.
struct ProbeStretch {
    std::int64_t count = 0;
    std::int64_t overMs = 0;  ///< requests that took more than a millisecond
    double medianUs = 0, p99Us = 0, maxUs = 0;
};

/// The prober's orders and answers. `stretch` is the stretch being measured (-1: none, -2:
/// end); `done` the last stretch whose figures are written.
struct ProbeControl {
    static constexpr int maxStretches = 64;
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<int> stretch{-1};
    std::atomic<int> done{-1};
    ProbeStretch stretches[maxStretches];
};

/// One run of a program: wall and CPU seconds, peak resident MiB, the server's CPU meanwhile.
struct Run {
    double wall = 0, cpu = 0, peakMiB = 0, serverCpu = 0;
    int status = 0;
};

/// Runs `argv` with its standard output on `outPath` (created), standard error kept.
Run runProgram(const std::vector<std::string>& argv, const char* outPath, pid_t server) {
    Run run;
    const double serverBefore = server ? scheduledCpuSeconds(server) : 0;
    const std::int64_t start = nowNs();
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0)
            std::_Exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    rusage usage{};
    ::wait4(child, &run.status, 0, &usage);
    run.wall = static_cast<double>(nowNs() - start) / 1e9;
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB
    run.serverCpu = server ? scheduledCpuSeconds(server) - serverBefore : 0;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return pymbench::quantileOf(v, 0.5);
}
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return pymbench::quantileOf(v, 0.99);
}

struct Measured {
    std::string what;
    double wallMedian = 0, wallP99 = 0, wallMin = 0, cpuMedian = 0, peakMiB = 0, serverCpu = 0;
    bool failed = false;
};

Measured measureProgram(const std::string& what, const std::vector<std::string>& argv,
                        int runs, pid_t server) {
    Measured m;
    m.what = what;
    std::vector<double> walls, cpus, servers;
    for (int i = 0; i < runs; ++i) {
        Run r = runProgram(argv, "/dev/null", server);
        m.failed |= !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0;
        walls.push_back(r.wall);
        cpus.push_back(r.cpu);
        servers.push_back(r.serverCpu);
        m.peakMiB = std::max(m.peakMiB, r.peakMiB);
    }
    m.wallMedian = median(walls);
    m.wallP99 = p99(walls);
    m.wallMin = *std::min_element(walls.begin(), walls.end());
    m.cpuMedian = median(cpus);
    m.serverCpu = median(servers);
    return m;
}

long linesOf(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    long lines = 0;
    char block[1 << 16];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, f)) > 0;)
        lines += std::count(block, block + got, '\n');
    std::fclose(f);
    return lines;
}

/// The prober: queries `name` back to back, and for each stretch the parent names, notes the
/// latency of every request that began in it.
[[noreturn]] void runProber(ProbeControl* control, const char* name) {
    if (Pym::initialize() != 0) {
        control->failed.store(1);
        std::_Exit(1);
    }
    std::vector<std::uint32_t> latencies;  // ns, of the stretch being measured
    latencies.reserve(1 << 22);
    int current = -1;
    const auto close = [&] {
        if (current >= 0 && current < ProbeControl::maxStretches) {
            ProbeStretch& st = control->stretches[current];
            std::sort(latencies.begin(), latencies.end());
            st.count = static_cast<std::int64_t>(latencies.size());
            if (!latencies.empty()) {
                st.medianUs = pymbench::quantileOf(latencies, 0.5) / 1e3;
                st.p99Us = pymbench::quantileOf(latencies, 0.99) / 1e3;
                st.maxUs = latencies.back() / 1e3;
                st.overMs = latencies.end() -
                            std::upper_bound(latencies.begin(), latencies.end(), 1'000'000u);
            }
            control->done.store(current);
        }
        latencies.clear();
    };
    control->ready.store(1);
    for (;;) {
        const int stretch = control->stretch.load();
        if (stretch != current) {
            close();
            current = stretch;
            if (stretch == -2)
                std::_Exit(0);
        }
        if (current < 0) {
            ::usleep(200);
            continue;
        }
        std::size_t size = 0;
        int clients = 0;
        Pym::Status status = Pym::callFailed;  // a query leaves it so only when it failed
        const std::int64_t start = nowNs();
        Pym::query(name, &size, &clients, &status);
        if (status != Pym::exists) {
            control->failed.store(1);
            std::_Exit(1);
        }
        latencies.push_back(
            static_cast<std::uint32_t>(std::min<std::int64_t>(nowNs() - start, UINT32_MAX)));
    }
}

/// Has the prober measure stretch `stretch` while `work` runs, and waits for its figures.
template <class Work>
ProbeStretch probeDuring(ProbeControl* control, int stretch, Work work) {
    control->stretch.store(stretch);
    work();
    control->stretch.store(-1);
    while (control->done.load() < stretch && !control->failed.load())
        ::usleep(200);
    return control->stretches[stretch];
}

void report(std::int64_t n, const std::vector<Measured>& rows, double floor) {
    std::printf("\n%lld regions of %u bytes (%s)\n", static_cast<long long>(n), regionBytes,
                "wall seconds: median / p99, min; CPU seconds; peak resident MiB");
    std::printf("%-28s %8s %8s %8s %8s %8s %10s %9s\n", "", "median", "p99", "min", "CPU",
                "server", "peak MiB", "x cat");
    for (const Measured& m : rows)
        std::printf("%-28s %8.3f %8.3f %8.3f %8.3f %8.3f %10.1f %9.1f%s\n", m.what.c_str(),
                    m.wallMedian, m.wallP99, m.wallMin, m.cpuMedian, m.serverCpu, m.peakMiB,
                    floor > 0 ? m.wallMedian / floor : 0, m.failed ? "  FAILED" : "");
}

void measureSize(std::int64_t n, int runs, const std::string& pymctl, const std::string& dir,
                 bool hold) {
    auto* control = pymbench::sharedArray<Control>(1);
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (Pym::initialize() != 0) {
            control->failed.store(1);
            std::_Exit(1);
        }
        control->serverPid.store(pymbench::connectedServer());
        Pym::Status status;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::string name = "scale.region." + std::to_string(i);
            void* p = Pym::allocate(name.c_str(), regionBytes, &status);
            if (!p || Pym::complete(p) != 0) {
                control->failed.store(1);
                std::_Exit(1);
            }
        }
        control->ready.store(1);
        for (;;)
            ::pause();
    }
    while (!control->ready.load() && !control->failed.load())
        ::usleep(1000);
    if (control->failed.load()) {
        std::printf("%lld regions: the holder failed\n", static_cast<long long>(n));
        pymbench::endProcess(holder);
        return;
    }
    const pid_t server = control->serverPid.load();
    if (hold) {
        std::printf("ORUINI=%s: %lld regions held by pid %d, server pid %d; end standard input "
                    "to stop\n",
                    std::getenv("ORUINI"), static_cast<long long>(n), static_cast<int>(holder),
                    static_cast<int>(server));
        std::fflush(stdout);
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        pymbench::endProcess(holder);
        runProgram({pymctl, "shutdown", "--force"}, "/dev/null", 0);
        return;
    }

    // The bytes each command prints, for the baselines and a check that every region is shown.
    const std::string tableFile = dir + "/ls.txt", jsonFile = dir + "/ls.json";
    runProgram({pymctl, "ls"}, tableFile.c_str(), server);
    runProgram({pymctl, "ls", "--json"}, jsonFile.c_str(), server);
    const long tableLines = linesOf(tableFile);
    std::printf("\n`pymctl ls` printed %ld lines (%lld regions)\n", tableLines,
                static_cast<long long>(n));

    std::vector<Measured> rows;
    rows.push_back(measureProgram("cat (ls's bytes)", {"cat", tableFile}, runs, 0));
    rows.push_back(measureProgram("wc -l (ls's bytes)", {"wc", "-l", tableFile}, runs, 0));
    rows.push_back(measureProgram("sort (ls's lines)", {"sort", tableFile}, runs, 0));
    rows.push_back(measureProgram("cat (ls --json's bytes)", {"cat", jsonFile}, runs, 0));
    rows.push_back(measureProgram("pymctl ls", {pymctl, "ls"}, runs, server));
    rows.push_back(measureProgram("pymctl ls --json", {pymctl, "ls", "--json"}, runs, server));
    rows.push_back(
        measureProgram("pymctl watch -c 1", {pymctl, "watch", "-c", "1"}, runs, server));
    report(n, rows, rows[0].wallMedian);

    // Another client's requests while `pymctl ls` runs, against a stretch as long without one.
    auto* probe = pymbench::sharedArray<ProbeControl>(1);
    const pid_t prober = ::fork();
    if (prober == 0)
        runProber(probe, "scale.region.0");
    while (!probe->ready.load() && !probe->failed.load())
        ::usleep(1000);
    std::vector<ProbeStretch> quiet, during;
    std::vector<double> probedWalls;  // of pymctl ls beside the prober
    const int probeRuns = std::min(runs, ProbeControl::maxStretches / 2);
    for (int i = 0; i < probeRuns && !probe->failed.load(); ++i) {
        const std::int64_t stretchNs =
            static_cast<std::int64_t>(rows[4].wallMedian * 1e9);  // pymctl ls's median
        quiet.push_back(probeDuring(probe, 2 * i, [&] {
            const std::int64_t end = nowNs() + stretchNs;
            while (nowNs() < end)
                ::usleep(1000);
        }));
        during.push_back(probeDuring(probe, 2 * i + 1, [&] {
            probedWalls.push_back(runProgram({pymctl, "ls"}, "/dev/null", server).wall);
        }));
    }
    probe->stretch.store(-2);
    ::waitpid(prober, nullptr, 0);
    if (probe->failed.load()) {
        std::printf("the prober failed\n");
    } else {
        std::printf("\nanother client's queries, back to back (microseconds; per run: requests, "
                    "median / p99 / longest, and how many took over 1 ms)\n");
        double quietMax = 0, duringMax = 0;
        for (std::size_t i = 0; i < quiet.size(); ++i) {
            std::printf("  run %zu  no listing: %8lld  %5.1f / %6.1f / %9.1f %4lld    during ls: "
                        "%8lld  %5.1f / %6.1f / %9.1f %4lld\n",
                        i + 1, static_cast<long long>(quiet[i].count), quiet[i].medianUs,
                        quiet[i].p99Us, quiet[i].maxUs, static_cast<long long>(quiet[i].overMs),
                        static_cast<long long>(during[i].count), during[i].medianUs,
                        during[i].p99Us, during[i].maxUs,
                        static_cast<long long>(during[i].overMs));
            quietMax = std::max(quietMax, quiet[i].maxUs);
            duringMax = std::max(duringMax, during[i].maxUs);
        }
        std::vector<double> quietMaxes, duringMaxes;
        for (const ProbeStretch& st : quiet)
            quietMaxes.push_back(st.maxUs);
        for (const ProbeStretch& st : during)
            duringMaxes.push_back(st.maxUs);
        std::printf("  longest request: median of runs %.1f us without a listing, %.1f us during "
                    "ls (%.1fx); longest of all %.1f / %.1f us\n",
                    median(quietMaxes), median(duringMaxes),
                    median(quietMaxes) > 0 ? median(duringMaxes) / median(quietMaxes) : 0,
                    quietMax, duringMax);
        std::printf("  pymctl ls beside the prober: median %.3f s wall\n", median(probedWalls));
    }

    pymbench::endProcess(holder);
    runProgram({pymctl, "shutdown", "--force"}, "/dev/null", 0);
    ::unlink(tableFile.c_str());
    ::unlink(jsonFile.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> sizes = {100000, 1000000};
    int runs = 5;
    bool hold = false;
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: listing_scale_bench [--sizes=100000,1000000] [--runs=5] "
                     "[--hold]\n");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
            if ((sizes = pymbench::numbersOf(argv[i] + 8)).empty())
                return usage();
        } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            runs = std::max(1, std::atoi(argv[i] + 7));
        } else if (std::strcmp(argv[i], "--hold") == 0) {
            hold = true;
        } else {
            return usage();
        }
    }
    pymbench::useServerOfThisBuild();
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("LC_ALL", "C", 1);  // sort bytewise, as the tool orders names

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pymls_XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    int run = 0;
    for (std::int64_t n : sizes) {
        pymbench::useNameOfThisRun("pymls_", run++);
        measureSize(n, runs, PYM_PYMCTL_PATH, dir, hold);
        if (hold)
            break;
    }
    ::rmdir(dir.c_str());
    return 0;
}
