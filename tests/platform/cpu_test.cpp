// The CPU a thread runs on, as the channel tells its clients where the server went to sleep.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// The CPUs this process may run on.
std::vector<int> allowedCpus() {
    std::vector<int> cpus;
#if defined(_WIN32)
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
        for (int cpu = 0; cpu < static_cast<int>(8 * sizeof process); ++cpu)
            if (process & (DWORD_PTR{1} << cpu))
                cpus.push_back(cpu);
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
#endif
    return cpus;
}

// Holds the calling thread to CPU `cpu` alone: false when the system refuses.
bool holdTo(int cpu) {
#if defined(_WIN32)
    return ::SetThreadAffinityMask(::GetCurrentThread(), DWORD_PTR{1} << cpu) != 0;
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
#endif
}

TEST(CurrentCpu, IsTheOneCpuAThreadIsHeldTo) {
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    // The first and the last CPU the process may use, each on a thread of its own so that the
    // test's thread keeps where it may run.
    for (int cpu : {cpus.front(), cpus.back()}) {
        bool isHeld = false;
        int seen = -2;
        std::thread([&] {
            isHeld = holdTo(cpu);
            seen = pym::platform::currentCpu();
        }).join();
        ASSERT_TRUE(isHeld) << "CPU " << cpu;
        EXPECT_EQ(seen, cpu);
    }
}

}  // namespace
