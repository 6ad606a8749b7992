// bench_processes.h - what the benchmarks that run processes of their own share: a clock all
// processes of the machine read alike, the CPU a process has burned, memory their children
// share, the CPUs they may run on, and their end.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace pymbench {

/// Nanoseconds of the monotonic clock, the same in every process.
inline std::int64_t nowNs() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

/// Sleeps until the monotonic clock reads `atNs` (at once when it has passed).
inline void sleepUntil(std::int64_t atNs) {
    const timespec at{static_cast<time_t>(atNs / 1'000'000'000),
                      static_cast<long>(atNs % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

/// CPU seconds that process `pid` has used so far (user + system); 0 when it cannot be read.
inline double processCpuSeconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f)
        return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p)
        return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers before utime (field 14).
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The share of one CPU that process `pid` burned while this one slept `seconds`.
inline double cpuShareOver(pid_t pid, double seconds) {
    const double cpu0 = processCpuSeconds(pid);
    ::usleep(static_cast<useconds_t>(seconds * 1e6));
    return (processCpuSeconds(pid) - cpu0) / seconds;
}

/// Nanoseconds that every thread of process `pid` has run so far, from the scheduler's own count
/// (exact where the CPU-time clock ticks in 10 ms steps); 0 when it cannot be read.
inline std::int64_t scheduledRunNs(pid_t pid) {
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

/// The same in seconds.
inline double scheduledCpuSeconds(pid_t pid) {
    return static_cast<double>(scheduledRunNs(pid)) / 1e9;
}

/// CPU seconds this process has used so far (user + system, every thread).
inline double ownCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/// `count` value-initialised T in memory that forked children share with their parent.
template <class T>
T* sharedArray(std::size_t count = 1) {
    void* p = ::mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    T* array = static_cast<T*>(p);
    for (std::size_t i = 0; i < count; ++i)
        new (array + i) T{};
    return array;
}

/// Ends child process `pid` at once and reaps it.
inline void endProcess(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

/// Waits for each of `children` to end; how many did not exit with status 0.
inline int waitForChildren(const std::vector<pid_t>& children) {
    int failed = 0;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed;
}

/// The CPUs this process may run on, in ascending order (none when they cannot be read).
inline std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    return cpus;
}

/// Lets thread or process `task` (0: the caller) run on `cpus` alone; false when refused.
inline bool pin(pid_t task, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return ::sched_setaffinity(task, sizeof set, &set) == 0;
}

/// Raises this process's limit of open files to the hard limit, for benches of many connections.
inline void raiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace pymbench
