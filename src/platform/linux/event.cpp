// event.cpp - manual-reset events: one futex word in the object's header page.
//
// The word: bit 0 signalled, bit 1 somebody sleeps, bits 2-31 a generation that every set
// advances. A waiter passes when it sees bit 0 or a generation other than the one it started
// with, so a set followed at once by a reset still releases every waiter that was asleep.
// With the sleeper bit, set makes the wake-up call only when somebody sleeps.
#include "platform/linux/sys_call.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

constexpr std::uint32_t signalledBit = 1;
constexpr std::uint32_t sleeperBit = 2;
constexpr std::uint32_t generationStep = 4;
constexpr std::uint32_t generationMask = ~(signalledBit | sleeperBit);

// SYS_futex takes the C library's timespec only when its seconds are a long.
static_assert(sizeof(timespec{}.tv_sec) == sizeof(long));

std::atomic_ref<std::uint32_t> eventWord(detail::ObjectHeader* pheader) {
    return std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(detail::payloadOf(pheader)));
}

// Shared (not private) futex calls: the word lies in memory that other processes map.
long futexWait(std::uint32_t* word, std::uint32_t expected, const timespec* absoluteMonotonic) {
    return ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, absoluteMonotonic, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::uint32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Before sleeping, watch the word for a while: a wake-up across CPUs costs several
// microseconds on a virtual machine, and a reply often comes sooner (a request's round trip
// fell from about 25 to 4 microseconds). Only when this process may run on more than one CPU:
// on one, the spinner would only delay the process it waits for.
constexpr auto spinLimit = std::chrono::microseconds(20);
constexpr int checksPerClockRead = 32;

bool isWorthSpinning() {
    static const bool s_isWorthSpinning = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }();
    return s_isWorthSpinning;
}

std::uint32_t spinBriefly(std::atomic_ref<std::uint32_t> word, std::uint32_t seen) {
    if (!isWorthSpinning())
        return seen;
    const auto end = Deadline::Clock::now() + spinLimit;
    for (;;) {
        for (int i = 0; i < checksPerClockRead; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            std::uint32_t now = word.load(std::memory_order_acquire);
            if (now != seen)
                return now;
        }
        if (Deadline::Clock::now() >= end)
            return seen;
    }
}

bool setWord(detail::ObjectHeader* pheader) {
    auto word = eventWord(pheader);
    std::uint32_t old = word.load(std::memory_order_relaxed);
    for (;;) {
        if (old & signalledBit)
            return true;
        std::uint32_t next = ((old & generationMask) + generationStep) | signalledBit;
        if (word.compare_exchange_weak(old, next, std::memory_order_acq_rel))
            break;
    }
    if (old & sleeperBit)
        futexWakeAll(static_cast<std::uint32_t*>(detail::payloadOf(pheader)));
    return true;
}

}  // namespace

namespace detail {

bool initialiseEvent(ObjectHeader* pheader, bool isSignalled) {
    eventWord(pheader).store(isSignalled ? signalledBit : 0, std::memory_order_release);
    return true;
}

WaitResult waitEvent(ObjectHeader* pheader, int timeoutMs, bool mayWatch) {
    auto word = eventWord(pheader);
    std::uint32_t seen = word.load(std::memory_order_acquire);
    if (seen & signalledBit)
        return WaitResult::signalled;
    if (timeoutMs == 0)
        return WaitResult::timedOut;
    const std::uint32_t startGeneration = seen & generationMask;
    if (mayWatch)
        seen = spinBriefly(word, seen);
    if ((seen & signalledBit) || (seen & generationMask) != startGeneration)
        return WaitResult::signalled;
    const Deadline deadline(timeoutMs);
    auto* pword = static_cast<std::uint32_t*>(payloadOf(pheader));
    for (;;) {
        if ((seen & signalledBit) || (seen & generationMask) != startGeneration)
            return WaitResult::signalled;
        if (!(seen & sleeperBit)) {
            if (!word.compare_exchange_weak(seen, seen | sleeperBit, std::memory_order_acq_rel))
                continue;
            seen |= sleeperBit;
        }
        timespec at{};
        if (!deadline.isInfinite())
            at = detail::monotonicTimespec(deadline);
        if (futexWait(pword, seen, deadline.isInfinite() ? nullptr : &at) != 0) {
            // EAGAIN (the word changed) and EINTR mean: read the word again.
            if (errno == ETIMEDOUT) {
                seen = word.load(std::memory_order_acquire);
                bool isSignalled =
                    (seen & signalledBit) || (seen & generationMask) != startGeneration;
                return isSignalled ? WaitResult::signalled : WaitResult::timedOut;
            }
            if (errno != EAGAIN && errno != EINTR) {
                setLastError(errno);
                return WaitResult::failed;
            }
        }
        seen = word.load(std::memory_order_acquire);
    }
}

}  // namespace detail

Handle createEvent(const SecurityAttributes* attributes, bool initiallySignalled, const char* name,
                   bool* alreadyExisted) {
    detail::ObjectShape shape{detail::Kind::event, 0,
                              [initiallySignalled](detail::ObjectHeader* p) {
                                  return detail::initialiseEvent(p, initiallySignalled);
                              }};
    return detail::createObject(attributes, shape, name, alreadyExisted);
}

Handle openEvent(const char* name) {
    return detail::openObject(detail::Kind::event, name);
}

bool setEvent(Handle event) {
    detail::Entry entry;
    if (!detail::findHandle(event, detail::Kind::event, &entry))
        return false;
    return setWord(entry.pheader);
}

WaitResult waitForEventAsleep(Handle event, int timeoutMs) {
    detail::Entry entry;
    if (!detail::findHandle(event, detail::Kind::event, &entry))
        return WaitResult::failed;
    return detail::waitEvent(entry.pheader, timeoutMs, false);
}

bool resetEvent(Handle event) {
    detail::Entry entry;
    if (!detail::findHandle(event, detail::Kind::event, &entry))
        return false;
    eventWord(entry.pheader).fetch_and(~signalledBit, std::memory_order_acq_rel);
    return true;
}

}  // namespace pym::platform
