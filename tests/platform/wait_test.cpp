// Waits under signals: an interrupted wait neither ends early nor runs past its time-out.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "support/platform_test_support.h"

// Signals that interrupt system calls are Linux's; a Windows wait has nothing of the kind.
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#define PYM_HAS_SIGNALS 1
#endif

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;

#if PYM_HAS_SIGNALS
// Installs a SIGUSR1 handler without SA_RESTART for the test's duration, so every signal
// interrupts the system call it lands in.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &d_previous);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &d_previous, nullptr); }

  private:
    struct sigaction d_previous {};
};

// An object to wait on that stays unsignalled for the test: an event nobody sets, a mutex
// another thread owns, a process that keeps running.
struct Waitable {
    const char* name;
    std::function<Handle(int runningPid)> make;
    friend void PrintTo(const Waitable& c, std::ostream* os) { *os << c.name; }
};

class WaitUnderSignals : public testing::TestWithParam<Waitable> {};

TEST_P(WaitUnderSignals, KeepsItsTimeOut) {
    InterruptingSignal signal;
    SyncPipe go;
    ChildProcess other = pymtest::spawnSelf(pymtest::untilToldRole, {go});
    ScopedHandle object(GetParam().make(other.pid()));
    ASSERT_TRUE(object);

    std::promise<pthread_t> started;
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value(pthread_self());
        auto start = std::chrono::steady_clock::now();
        WaitResult result = waitFor(object.get(), 300);
        return std::make_pair(result, pymtest::elapsedMs(start));
    });
    pthread_t waiterThread = started.get_future().get();
    for (int i = 0; i < 20; ++i) {
        pym::platform::sleepMs(10);
        ::pthread_kill(waiterThread, SIGUSR1);
    }
    auto [result, waitedMs] = waiter.get();
    EXPECT_EQ(result, WaitResult::timedOut);
    EXPECT_GE(waitedMs, 300);
    EXPECT_LT(waitedMs, 2000);
    go.send();
}

INSTANTIATE_TEST_SUITE_P(
    Objects, WaitUnderSignals,
    testing::Values(Waitable{"event", [](int) { return createEvent(nullptr, false, nullptr); }},
                    // Owned by the test's thread, not the waiter's.
                    Waitable{"mutex", [](int) { return createMutex(nullptr, true, nullptr); }},
                    Waitable{"process", [](int pid) { return openProcess(pid); }}),
    [](const testing::TestParamInfo<Waitable>& info) { return info.param.name; });

TEST(Wait, AnInfiniteEventWaitUnderSignalsEndsOnlyWhenSet) {
    InterruptingSignal signal;
    ScopedHandle event(createEvent(nullptr, false, nullptr));
    std::promise<pthread_t> started;
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value(pthread_self());
        return waitFor(event.get(), infiniteMs);
    });
    pthread_t waiterThread = started.get_future().get();
    for (int i = 0; i < 10; ++i) {
        pym::platform::sleepMs(10);
        ::pthread_kill(waiterThread, SIGUSR1);
    }
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(setEvent(event.get()));
    EXPECT_EQ(waiter.get(), WaitResult::signalled);
}

#endif  // PYM_HAS_SIGNALS

// The longest time-out an int holds is a wait like any other: it neither ends at once nor
// fails, and ends when the object is signalled.
TEST(Wait, TheLongestTimeOutWaitsUntilTheObjectIsSignalled) {
    struct Case {
        const char* name;
        std::function<Handle(int runningPid)> make;
        std::function<void(Handle object, SyncPipe& go)> signal;
    };
    const Case cases[] = {
        {"event", [](int) { return createEvent(nullptr, false, nullptr); },
         [](Handle event, SyncPipe&) { ASSERT_TRUE(setEvent(event)); }},
        // Owned by the test's thread, not the waiter's.
        {"mutex", [](int) { return createMutex(nullptr, true, nullptr); },
         [](Handle mutex, SyncPipe&) { ASSERT_TRUE(releaseMutex(mutex)); }},
        {"process", [](int pid) { return openProcess(pid); },
         [](Handle, SyncPipe& go) { go.send(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncPipe go;
        ChildProcess other = pymtest::spawnSelf(pymtest::untilToldRole, {go});
        ScopedHandle object(c.make(other.pid()));
        ASSERT_TRUE(object);
        auto waiter = std::async(std::launch::async, [&] {
            return waitFor(object.get(), std::numeric_limits<int>::max());
        });
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
        c.signal(object.get(), go);
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), WaitResult::signalled);
        go.send();
    }
}

TEST(Wait, ASegmentIsNotWaitable) {
    ScopedHandle segment(createSegment(nullptr, 64, nullptr));
    EXPECT_EQ(waitFor(segment.get(), 0), WaitResult::failed);
}

}  // namespace
