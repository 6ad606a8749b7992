// event.cpp - manual-reset events: one futex word in the object's header page, waited on and
// woken through the word waits of word_wait.cpp.
//
// The word: bit 0 signalled, bit 1 somebody sleeps, bits 2-31 a generation that every set
// advances. A waiter passes when it sees bit 0 or a generation other than the one it started
// with, so a set followed at once by a reset still releases every waiter that was asleep.
// With the sleeper bit, set makes the wake-up call only when somebody sleeps.
#include "platform/linux/sys_call.h"

#include <atomic>
#include <chrono>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

constexpr std::uint32_t signalledBit = 1;
constexpr std::uint32_t sleeperBit = 2;
constexpr std::uint32_t generationStep = 4;
constexpr std::uint32_t generationMask = ~(signalledBit | sleeperBit);

std::atomic_ref<std::uint32_t> eventWord(detail::ObjectHeader* pheader) {
    return std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(detail::payloadOf(pheader)));
}

// Before sleeping, watch the word for a while: a wake-up across CPUs costs several
// microseconds on a virtual machine, and a reply often comes sooner (a request's round trip
// fell from about 25 to 4 microseconds). Only when this process may run on more than one CPU:
// on one, the spinner would only delay the process it waits for.
constexpr auto spinLimit = std::chrono::microseconds(20);
constexpr int checksPerClockRead = 32;

std::uint32_t spinBriefly(std::atomic_ref<std::uint32_t> word, std::uint32_t seen) {
    if (!mayRunOnSeveralCpus())
        return seen;
    const auto end = Deadline::Clock::now() + spinLimit;
    for (;;) {
        for (int i = 0; i < checksPerClockRead; ++i) {
            spinPause();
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
        wakeWord(static_cast<std::uint32_t*>(detail::payloadOf(pheader)));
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
        const WaitResult rc = waitOnWordUntil(pword, seen, deadline);
        if (rc == WaitResult::failed)
            return rc;
        if (rc == WaitResult::timedOut) {
            seen = word.load(std::memory_order_acquire);
            bool isSignalled = (seen & signalledBit) || (seen & generationMask) != startGeneration;
            return isSignalled ? WaitResult::signalled : WaitResult::timedOut;
        }
        // Woken, changed already, or interrupted: read the word again.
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
