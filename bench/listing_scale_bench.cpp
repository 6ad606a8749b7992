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
