// Events: manual reset, named lifetime across processes, and waking every waiter.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <thread>
#include <vector>

#include "support/platform_test_support.h"

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;
namespace errors = pymtest::errors;

// Two successful waits in a row show the manual reset: a wait that took the signal away would make
// the second one time out.
TEST(Event, WaitZeroAnswersAtOnceAndLeavesTheStateAlone) {
    ScopedHandle event(createEvent(nullptr, true, nullptr));
    ASSERT_TRUE(event);
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::signalled);
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::signalled);
    ASSERT_TRUE(resetEvent(event.get()));
    // The clock starts before both waits that time out, so the zero wait is held to under 50 ms,
    // and the total must reach the 60 ms of the second.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::timedOut);
    EXPECT_LT(pymtest::elapsedMs(start), 50);
    EXPECT_EQ(waitFor(event.get(), 60), WaitResult::timedOut);
    EXPECT_GE(pymtest::elapsedMs(start), 60);
    ASSERT_TRUE(setEvent(event.get()));
    // Setting an event that is already set succeeds and changes nothing.
    ASSERT_TRUE(setEvent(event.get()));
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::signalled);
}

TEST(Event, SetWakesAWaiterThatIsAlreadyBlocked) {
    ScopedHandle event(createEvent(nullptr, false, nullptr));
    ASSERT_TRUE(event);
    // -1 marks a wait that has not returned yet; the check after the sleep relies on it.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = static_cast<int>(waitFor(event.get(), 10000)); });
    // Gives the thread time to block. Should it start later than that, the test still passes,
    // because the event stays set.
    pym::platform::sleepMs(50);
    EXPECT_EQ(result.load(), -1);
    ASSERT_TRUE(setEvent(event.get()));
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(WaitResult::signalled));
}

// The second creator of a name reaches the first one's event and changes nothing of its state,
// whatever initial state it asks for.
struct SecondCreation {
    const char* name;
    bool firstLeavesSignalled;
    bool secondAsksSignalled;
    friend void PrintTo(const SecondCreation& c, std::ostream* os) { *os << c.name; }
};

// The second creator, in a process of its own: finds the event with its state, and changes it.
PYM_CHILD_ROLE(secondEventCreator) {
    // The order is name, state asked for, state left by the first creator, and must match the list
    // the parent passes.
    const std::string& name = args.text(0);
    const bool asksSignalled = args.number(1) != 0;
    const bool firstLeftSignalled = args.number(2) != 0;
    bool existed = false;
    Handle mine = createEvent(nullptr, asksSignalled, name.c_str(), &existed);
    PYM_CHILD_CHECK(mine != noHandle, 2);
    // Creation succeeds and still reports alreadyExists, through the flag and through the last
    // error alike.
    PYM_CHILD_CHECK(existed && lastError() == errors::alreadyExists, 3);
    // Told the same way when the caller does not ask.
    Handle again = createEvent(nullptr, true, name.c_str());
    // This creation asks for a signalled event and closes its handle again. Neither may touch the
    // state checked below, nor end the event that the first handle still holds.
    PYM_CHILD_CHECK(again != noHandle && lastError() == errors::alreadyExists && closeHandle(again), 6);
    WaitResult expected = firstLeftSignalled ? WaitResult::signalled : WaitResult::timedOut;
    // A zero wait reads the state without changing it. The flip after it is what the parent looks
    // for.
    PYM_CHILD_CHECK(waitFor(mine, 0) == expected, 4);
    // The state is one: what this process does, the first one sees.
    PYM_CHILD_CHECK(firstLeftSignalled ? resetEvent(mine) : setEvent(mine), 5);
    return 0;
}

class EventSecondCreation : public testing::TestWithParam<SecondCreation> {};

TEST_P(EventSecondCreation, ReachesTheSameEventAndKeepsItsState) {
    const SecondCreation c = GetParam();
    const std::string name = pymtest::uniqueName("ev");
    ScopedHandle event(createEvent(nullptr, true, name.c_str()));
    ASSERT_TRUE(event);
    // The event was created signalled, so only the reset case needs a step here.
    if (!c.firstLeavesSignalled) {
        ASSERT_TRUE(resetEvent(event.get()));
    }

    ASSERT_EQ(pymtest::runSelf("secondEventCreator",
                               {name, c.secondAsksSignalled, c.firstLeavesSignalled}),
              0);
    // The expectation is the reverse of what was left: an event left signalled has been reset by
    // the child, and one left reset has been set.
    EXPECT_EQ(waitFor(event.get(), 0),
              c.firstLeavesSignalled ? WaitResult::timedOut : WaitResult::signalled);
}

// In both cases the second creator asks for the opposite of what it finds, so a creation that
// applied its initial state would show.
INSTANTIATE_TEST_SUITE_P(States, EventSecondCreation,
                         testing::Values(SecondCreation{"resetAskedSignalled", false, true},
                                         SecondCreation{"signalledAskedReset", true, false}),
                         [](const testing::TestParamInfo<SecondCreation>& info) {
                             // GoogleTest builds the test's name from this label, so labels must
                             // be unique and hold only letters, digits and underscores.
                             return info.param.name;
                         });

// However the last holder lets go, the name is then free and a new creation is fresh.
enum class LastHolderEnd { closes, exits, isKilled };

struct LastHolder {
    const char* name;
    LastHolderEnd end;
    friend void PrintTo(const LastHolder& c, std::ostream* os) { *os << c.name; }
};

// Holds a reset event of the name until told to close it (when asked to) and to end.
PYM_CHILD_ROLE(eventHolder) {
    const std::string& name = args.text(0);
    const bool closesFirst = args.number(1) != 0;
    SyncPipe ready = args.pipe(2), go = args.pipe(3);
    Handle event = createEvent(nullptr, true, name.c_str());
    PYM_CHILD_CHECK(event != noHandle, 2);
    // Leaves the event reset, so that a later creation found signalled cannot be this one living
    // on.
    PYM_CHILD_CHECK(resetEvent(event), 3);
    ready.send();
    go.receive();
    // The second exchange keeps the process alive after the close, so that the name is freed by
    // closing the handle and not by the process ending.
    if (closesFirst) {
        PYM_CHILD_CHECK(closeHandle(event), 4);
        ready.send();
        go.receive();
    }
    return 0;
}

class EventLastHolder : public testing::TestWithParam<LastHolder> {};

TEST_P(EventLastHolder, EndingFreesTheNameAndTheNextCreationIsSignalled) {
    const LastHolder c = GetParam();
    const std::string name = pymtest::uniqueName("evl");
    SyncPipe ready, go;
    ChildProcess holder = pymtest::spawnSelf(
        "eventHolder", {name, c.end == LastHolderEnd::closes, ready, go});
    ASSERT_EQ(ready.receive(), 0);
    {
        // This handle must be gone before the holder lets go, hence the inner block. Otherwise the
        // test itself would be the last holder and the name would stay taken.
        ScopedHandle seen(openEvent(name.c_str()));
        ASSERT_TRUE(seen) << "error " << lastError();
        EXPECT_EQ(waitFor(seen.get(), 0), WaitResult::timedOut);
    }
    switch (c.end) {
        case LastHolderEnd::closes:
            go.send();
            // The second ready message comes after closeHandle, so from here on the holder has no
            // handle, though it still runs.
            ASSERT_EQ(ready.receive(), 0);
            break;
        case LastHolderEnd::exits:
            go.send();
            ASSERT_EQ(holder.wait(), 0);
            break;
        case LastHolderEnd::isKilled:
            // A killed process runs no cleanup of its own, so the name has to come free without
            // its help.
            ASSERT_EQ(holder.kill(), ChildProcess::killedStatus);
            break;
    }
    EXPECT_EQ(openEvent(name.c_str()), noHandle);
    EXPECT_EQ(lastError(), errors::noSuchObject);
    // Starts as true, so that the check below proves createEvent wrote false.
    bool existed = true;
    ScopedHandle fresh(createEvent(nullptr, true, name.c_str(), &existed));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(existed);
    EXPECT_EQ(waitFor(fresh.get(), 0), WaitResult::signalled);
    // Lets the holder that closed its handle leave its second receive; in the other two cases the
    // process has already ended.
    go.send();
}

INSTANTIATE_TEST_SUITE_P(Ends, EventLastHolder,
                         testing::Values(LastHolder{"closes", LastHolderEnd::closes},
                                         LastHolder{"exits", LastHolderEnd::exits},
                                         LastHolder{"isKilled", LastHolderEnd::isKilled}),
                         [](const testing::TestParamInfo<LastHolder>& info) {
                             return info.param.name;
                         });

// Opens the event and waits for it in `threads` threads; succeeds when every one was released.
PYM_CHILD_ROLE(eventWaiters) {
    const std::string& name = args.text(0);
    const int threadCount = static_cast<int>(args.number(1));
    SyncPipe ready = args.pipe(2);
    Handle mine = openEvent(name.c_str());
    PYM_CHILD_CHECK(mine != noHandle, 2);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            // The wait is bounded, so a waiter that was passed over ends after 10 s and turns into
            // status 3 instead of a hang.
            if (waitFor(mine, 10000) == WaitResult::signalled)
                ++released;
        });
    }
    // Says that the threads were started, not that they are asleep, which is why the parent sleeps
    // before it sets the event.
    ready.send();
    for (auto& thread : threads)
        thread.join();
    return released == threadCount ? 0 : 3;
}

// A set followed at once by a reset must release every waiter that was asleep, in every
// process and thread.
TEST(Event, SetThenResetReleasesEveryWaiter) {
    // Six processes of four threads make 24 waiters. One that merely looked at the state again on
    // waking could find it reset and go back to sleep, so a set has to release those already
    // waiting, whatever follows.
    constexpr int processCount = 6;
    constexpr int threadsPerProcess = 4;
    const std::string name = pymtest::uniqueName("evw");
    ScopedHandle event(createEvent(nullptr, false, name.c_str()));
    ASSERT_TRUE(event);
    ASSERT_TRUE(resetEvent(event.get()));

    // All the children write to this one pipe. The parent counts six messages and need not know
    // which child sent which.
    SyncPipe ready;
    std::vector<ChildProcess> waiters;
    for (int i = 0; i < processCount; ++i) {
        waiters.push_back(pymtest::spawnSelf("eventWaiters", {name, threadsPerProcess, ready}));
    }
    for (int i = 0; i < processCount; ++i)
        ASSERT_EQ(ready.receive(), 0);
    pym::platform::sleepMs(200);  // lets every waiter fall asleep
    ASSERT_TRUE(setEvent(event.get()));
    ASSERT_TRUE(resetEvent(event.get()));
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter.wait(), 0);
    // The reset holds although the waiters were released: whoever comes later has to wait.
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::timedOut);
}

TEST(Event, OpenOfANameNobodyCreatedFindsNothing) {
    const std::string name = pymtest::uniqueName("evn");
    EXPECT_EQ(openEvent(name.c_str()), noHandle);
    EXPECT_EQ(lastError(), errors::noSuchObject);
}

// Mutexes and events share their names, so while the mutex is held, creating an event of that name
// fails outright instead of returning the existing object.
TEST(Event, ANameHeldByAnotherKindIsRefused) {
    const std::string name = pymtest::uniqueName("evk");
    ScopedHandle mutex(createMutex(nullptr, false, name.c_str()));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(createEvent(nullptr, true, name.c_str()), noHandle);
    EXPECT_EQ(openEvent(name.c_str()), noHandle);
    EXPECT_NE(lastError(), 0);
}

// Covers a valid handle of the wrong kind as well as no handle at all; each call reports failure
// through its result.
TEST(Event, OperationsOnAHandleThatIsNotAnEventFail) {
    ScopedHandle mutex(createMutex(nullptr, false, nullptr));
    EXPECT_FALSE(setEvent(mutex.get()));
    EXPECT_FALSE(resetEvent(noHandle));
    EXPECT_EQ(waitFor(noHandle, 0), WaitResult::failed);
    EXPECT_FALSE(closeHandle(noHandle));
}

}  // namespace
