// word_wait.cpp - sleeping on a 32-bit word of shared memory.
//
// WaitOnAddress wakes only threads of the waker's own process, so it cannot keep the promise
// for a word that several processes map. A word in a segment's view has a named event of its
// own instead (segment.cpp): the sleeper resets it, reads the word and waits; the waker
// changes the word, then sets the event, so a wake is never lost between the read and the
// wait. Two sleepers on one word may reset each other's wake; they wait in bounded slices, so
// that costs at most one slice. Any other word is polled: yields for a short while, then
// sleeps of a millisecond.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/common.h"
#include "platform/platform.h"
#include "platform/windows/handles.h"

namespace pym::platform {

namespace {

// Longest sleep on a word's event before the word is read again.
constexpr int eventSliceMs = 20;

WaitResult waitOnEvent(HANDLE event, std::atomic_ref<std::uint32_t> value, std::uint32_t expected,
                       const Deadline& deadline) {
    for (;;) {
        ::ResetEvent(event);
        if (value.load(std::memory_order_acquire) != expected)
            return WaitResult::signalled;
        if (deadline.hasPassed())
            return WaitResult::timedOut;
        const int sliceMs =
            deadline.isInfinite() ? eventSliceMs : std::min(deadline.remainingMs(), eventSliceMs);
        switch (::WaitForSingleObject(event, static_cast<DWORD>(sliceMs))) {
            case WAIT_OBJECT_0:
                return WaitResult::signalled;
            case WAIT_TIMEOUT:
                break;
            default:
                return WaitResult::failed;
        }
    }
}

}  // namespace

WaitResult waitOnWord(std::uint32_t* word, std::uint32_t expected, int timeoutMs) {
    const Deadline deadline(timeoutMs);
    std::atomic_ref<std::uint32_t> value(*word);
    if (value.load(std::memory_order_acquire) != expected)
        return WaitResult::signalled;
    if (HANDLE event = detail::wordEvent(word))
        return waitOnEvent(event, value, expected, deadline);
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

void wakeWord(std::uint32_t* word) {
    if (HANDLE event = detail::wordEvent(word))
        ::SetEvent(event);
}

int currentCpu() {
    PROCESSOR_NUMBER number{};
    ::GetCurrentProcessorNumberEx(&number);
    return static_cast<int>(number.Group) * 64 + static_cast<int>(number.Number);
}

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
