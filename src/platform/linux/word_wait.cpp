// word_wait.cpp - sleeping on a 32-bit word of shared memory: the futex, shared (not private),
// so that a word in a segment is one futex for every process that maps it.
#include "platform/linux/sys_call.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {

// SYS_futex takes the C library's timespec only when its seconds are a long.
static_assert(sizeof(timespec{}.tv_sec) == sizeof(long));

WaitResult detail::waitOnWordUntil(std::uint32_t* word, std::uint32_t expected,
                                   const Deadline& deadline) {
    timespec at{};
    if (!deadline.isInfinite())
        at = detail::monotonicTimespec(deadline);
    long rc = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected,
                        deadline.isInfinite() ? nullptr : &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == 0)
        return WaitResult::signalled;
    switch (errno) {
        case EAGAIN:  // the word had changed already
        case EINTR:
            return WaitResult::signalled;
        case ETIMEDOUT:
            return WaitResult::timedOut;
        default:
            setLastError(errno);
            return WaitResult::failed;
    }
}

WaitResult waitOnWord(std::uint32_t* word, std::uint32_t expected, int timeoutMs) {
    return detail::waitOnWordUntil(word, expected, Deadline(timeoutMs));
}

void wakeWord(std::uint32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool mayRunOnSeveralCpus() {
    static const bool s_isSeveral = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }();
    return s_isSeveral;
}

int currentCpu() {
    // The C library reads it from the kernel's per-thread record or its vDSO, without a call.
    return ::sched_getcpu();
}

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace pym::platform
