// word_wait.cpp - sleeping on a 32-bit word of shared memory.
//
// WaitOnAddress wakes only threads of the waker's own process, so it cannot keep the promise
// for a word that several processes map. The waiter polls instead: it yields for a short while,
// then sleeps in steps of a millisecond, re-reading the word between steps; wakeWord has
// nothing to do. Only the latency of a sleeping waiter suffers.
#include <windows.h>

#include <atomic>
#include <chrono>

#include "platform/common.h"
#include "platform/platform.h"

namespace pym::platform {

WaitResult waitOnWord(std::uint32_t* word, std::uint32_t expected, int timeoutMs) {
    const Deadline deadline(timeoutMs);
    std::atomic_ref<std::uint32_t> value(*word);
    const auto yieldUntil = Deadline::Clock::now() + std::chrono::microseconds(50);
    for (;;) {
        if (value.load(std::memory_order_acquire) != expected)
            return WaitResult::signalled;
        if (deadline.hasPassed())
            return WaitResult::timedOut;
        if (Deadline::Clock::now() < yieldUntil)
            ::SwitchToThread();
        else
            ::Sleep(1);
    }
}

void wakeWord(std::uint32_t*) {}

bool mayRunOnSeveralCpus() {
    static const bool s_isSeveral = [] {
        DWORD_PTR processMask = 0;
        DWORD_PTR systemMask = 0;
        if (!::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask))
            return false;
        int count = 0;
        for (; processMask; processMask &= processMask - 1)
            ++count;
        return count > 1;
    }();
    return s_isSeveral;
}

void spinPause() {
    YieldProcessor();
}

}  // namespace pym::platform
