// Mutexes: ownership by a thread, re-entry, exclusion across processes, time-outs, abandonment.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "support/platform_test_support.h"

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;
namespace errors = pymtest::errors;

// What another thread of this process gets from a wait of 0 on the mutex.
WaitResult tryFromAnotherThread(Handle mutex) {
    return std::async(std::launch::async,
                      [mutex] {
                          WaitResult result = waitFor(mutex, 0);
                          if (result == WaitResult::signalled || result == WaitResult::abandoned)
                              releaseMutex(mutex);
                          return result;
                      })
        .get();
}

TEST(Mutex, TheOwnerReentersAndNeedsOneReleasePerWait) {
    ScopedHandle mutex(createMutex(nullptr, true, nullptr));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(waitFor(mutex.get(), 0), WaitResult::signalled);
    EXPECT_EQ(waitFor(mutex.get(), infiniteMs), WaitResult::signalled);
    EXPECT_EQ(tryFromAnotherThread(mutex.get()), WaitResult::timedOut);
    ASSERT_TRUE(releaseMutex(mutex.get()));
    ASSERT_TRUE(releaseMutex(mutex.get()));
    EXPECT_EQ(tryFromAnotherThread(mutex.get()), WaitResult::timedOut);
    ASSERT_TRUE(releaseMutex(mutex.get()));
    EXPECT_EQ(tryFromAnotherThread(mutex.get()), WaitResult::signalled);
    EXPECT_FALSE(releaseMutex(mutex.get()));
}

TEST(Mutex, OnlyTheOwningThreadMayRelease) {
    ScopedHandle mutex(createMutex(nullptr, false, nullptr));
    ASSERT_EQ(waitFor(mutex.get(), 0), WaitResult::signalled);
    bool releasedElsewhere =
        std::async(std::launch::async, [&] { return releaseMutex(mutex.get()); }).get();
    EXPECT_FALSE(releasedElsewhere);
    EXPECT_TRUE(releaseMutex(mutex.get()));
}

TEST(Mutex, AWaitTimesOutWhileAnotherThreadOwnsIt) {
    ScopedHandle mutex(createMutex(nullptr, true, nullptr));
    auto result = std::async(std::launch::async, [&] {
        auto start = std::chrono::steady_clock::now();
        WaitResult r = waitFor(mutex.get(), 80);
        return std::make_pair(r, pymtest::elapsedMs(start));
    });
    auto [outcome, waitedMs] = result.get();
    EXPECT_EQ(outcome, WaitResult::timedOut);
    EXPECT_GE(waitedMs, 80);
    ASSERT_TRUE(releaseMutex(mutex.get()));
}

// A second process that creates the name with ownership asked for finds it existing and does
// not own it; its wait blocks until the first owner lets go, then it owns it.
// Creates the mutex a second time, finds it owned, then waits for it and reports how long.
PYM_CHILD_ROLE(secondMutexCreator) {
    const std::string& name = args.text(0);
    SyncPipe toParent = args.pipe(1), toChild = args.pipe(2);
    bool found = false;
    Handle mine = createMutex(nullptr, true, name.c_str(), &found);
    PYM_CHILD_CHECK(mine != noHandle && found, 2);
    PYM_CHILD_CHECK(lastError() == errors::alreadyExists, 3);
    PYM_CHILD_CHECK(waitFor(mine, 0) == WaitResult::timedOut, 4);
    toParent.send();
    auto start = std::chrono::steady_clock::now();
    PYM_CHILD_CHECK(waitFor(mine, 10000) == WaitResult::signalled, 5);
    toParent.send(static_cast<int>(pymtest::elapsedMs(start)));
    toChild.receive();
    PYM_CHILD_CHECK(releaseMutex(mine), 6);
    return 0;
}

TEST(Mutex, ExcludesAcrossProcessesAndPassesToTheWaiter) {
    const std::string name = pymtest::uniqueName("mx");
    bool existed = true;
    ScopedHandle mutex(createMutex(nullptr, true, name.c_str(), &existed));
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(existed);

    SyncPipe toParent, toChild;
    ChildProcess second = pymtest::spawnSelf("secondMutexCreator", {name, toParent, toChild});
    ASSERT_EQ(toParent.receive(), 0);
    pym::platform::sleepMs(100);  // the second process stays blocked meanwhile
    ASSERT_TRUE(releaseMutex(mutex.get()));
    EXPECT_GE(toParent.receive(), 90);
    EXPECT_EQ(waitFor(mutex.get(), 0), WaitResult::timedOut);
    toChild.send();
    EXPECT_EQ(waitFor(mutex.get(), 10000), WaitResult::signalled);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(releaseMutex(mutex.get()));
}

// When the owner ends without releasing, by exit, SIGKILL or the end of its thread, the next
// waiter (also one already blocked) is told "abandoned" and owns the mutex with a count of 1.
enum class OwnerEnd { processExits, processIsKilled, threadEnds };

struct Abandonment {
    const char* name;
    OwnerEnd end;
    bool isWaiterBlocked;
    friend void PrintTo(const Abandonment& c, std::ostream* os) { *os << c.name; }
};

// Takes the mutex twice and ends owning it, at once or (when it is to be killed) much later.
PYM_CHILD_ROLE(mutexOwner) {
    const std::string& name = args.text(0);
    const bool staysUntilKilled = args.number(1) != 0;
    SyncPipe ready = args.pipe(2);
    Handle mine = createMutex(nullptr, false, name.c_str());
    PYM_CHILD_CHECK(mine != noHandle, 2);
    PYM_CHILD_CHECK(waitFor(mine, 0) == WaitResult::signalled, 3);
    PYM_CHILD_CHECK(waitFor(mine, 0) == WaitResult::signalled, 4);
    ready.send();
    if (staysUntilKilled)
        pym::platform::sleepMs(20000);
    return 0;
}

class MutexAbandonment : public testing::TestWithParam<Abandonment> {};

TEST_P(MutexAbandonment, TheNextWaiterIsToldAndOwnsItOnce) {
    const Abandonment c = GetParam();
    const std::string name = pymtest::uniqueName("mxa");
    ScopedHandle mutex(createMutex(nullptr, false, name.c_str()));
    ASSERT_TRUE(mutex);

    std::unique_ptr<ChildProcess> owner;
    SyncPipe ready;
    if (c.end == OwnerEnd::threadEnds) {
        std::thread([&] {
            waitFor(mutex.get(), 0);
            waitFor(mutex.get(), 0);
        }).join();
    } else {
        owner = std::make_unique<ChildProcess>(pymtest::spawnSelf(
            "mutexOwner", {name, c.end == OwnerEnd::processIsKilled, ready}));
        ASSERT_EQ(ready.receive(), 0);
    }

    // Whoever is told "abandoned" owns the mutex once: one release frees it for others.
    auto waitAndRelease = [&](int timeoutMs) {
        WaitResult result = waitFor(mutex.get(), timeoutMs);
        if (result == WaitResult::abandoned && !releaseMutex(mutex.get()))
            return WaitResult::failed;
        return result;
    };
    std::future<WaitResult> blocked;
    if (c.isWaiterBlocked) {
        blocked = std::async(std::launch::async, waitAndRelease, 10000);
        pym::platform::sleepMs(50);  // lets the waiter block
    }
    if (owner && c.end == OwnerEnd::processIsKilled) {
        ASSERT_EQ(owner->kill(), ChildProcess::killedStatus);
    } else if (owner) {
        ASSERT_EQ(owner->wait(), 0);
    }

    EXPECT_EQ(c.isWaiterBlocked ? blocked.get() : waitAndRelease(1000), WaitResult::abandoned);
    EXPECT_EQ(tryFromAnotherThread(mutex.get()), WaitResult::signalled);
    EXPECT_EQ(waitFor(mutex.get(), 0), WaitResult::signalled);
    EXPECT_TRUE(releaseMutex(mutex.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MutexAbandonment,
    testing::Values(Abandonment{"processExits", OwnerEnd::processExits, false},
                    Abandonment{"processIsKilled", OwnerEnd::processIsKilled, false},
                    Abandonment{"threadEnds", OwnerEnd::threadEnds, false},
                    Abandonment{"processExitsWhileWaiterBlocked", OwnerEnd::processExits, true},
                    Abandonment{"processIsKilledWhileWaiterBlocked", OwnerEnd::processIsKilled,
                                true}),
    [](const testing::TestParamInfo<Abandonment>& info) { return info.param.name; });

// Creates the mutex owned, closes its only handle and ends still owning it.
PYM_CHILD_ROLE(closingMutexOwner) {
    const std::string& name = args.text(0);
    SyncPipe ready = args.pipe(1);
    Handle mine = createMutex(nullptr, true, name.c_str());
    PYM_CHILD_CHECK(waitFor(mine, 0) == WaitResult::signalled, 2);
    PYM_CHILD_CHECK(closeHandle(mine), 3);
    ready.send();
    return 0;
}

TEST(Mutex, AClosedHandleOfAnOwnedMutexStillAbandonsItWhenTheOwnerEnds) {
    const std::string name = pymtest::uniqueName("mxc");
    ScopedHandle mutex(createMutex(nullptr, false, name.c_str()));
    SyncPipe ready;
    ChildProcess owner = pymtest::spawnSelf("closingMutexOwner", {name, ready});
    ASSERT_EQ(ready.receive(), 0);
    ASSERT_EQ(owner.wait(), 0);
    EXPECT_EQ(waitFor(mutex.get(), 1000), WaitResult::abandoned);
    EXPECT_TRUE(releaseMutex(mutex.get()));
}

// Two handles of one mutex in one process: taking it through one and giving it back through
// the other leaves nothing behind that would keep a later owner's end from abandoning it.
TEST(Mutex, TwoHandlesInOneProcessShareOwnershipAndAbandonment) {
    const std::string name = pymtest::uniqueName("mx2");
    ScopedHandle first(createMutex(nullptr, false, name.c_str()));
    ScopedHandle second(createMutex(nullptr, false, name.c_str()));
    ASSERT_TRUE(first && second);
    std::thread([&] {
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(waitFor(first.get(), 0), WaitResult::signalled);
            ASSERT_EQ(waitFor(second.get(), 0), WaitResult::signalled);
            ASSERT_TRUE(releaseMutex(first.get()));
            ASSERT_TRUE(releaseMutex(second.get()));
        }
        ASSERT_EQ(waitFor(second.get(), 0), WaitResult::signalled);
        ASSERT_TRUE(releaseMutex(first.get()));
        // Owned once more, through the first handle, when the thread ends.
        ASSERT_EQ(waitFor(first.get(), 0), WaitResult::signalled);
    }).join();
    EXPECT_EQ(waitFor(second.get(), 1000), WaitResult::abandoned);
    EXPECT_TRUE(releaseMutex(second.get()));
    EXPECT_EQ(waitFor(first.get(), 0), WaitResult::signalled);
    EXPECT_TRUE(releaseMutex(first.get()));
}

// The owner closes its handle and releases through a new one: one address throughout.
TEST(Mutex, AnOwnerMayReleaseThroughAHandleOpenedAfterClosingItsFirst) {
    const std::string name = pymtest::uniqueName("mx3");
    ScopedHandle keeper(createMutex(nullptr, false, name.c_str()));
    Handle first = createMutex(nullptr, false, name.c_str());
    ASSERT_EQ(waitFor(first, 0), WaitResult::signalled);
    ASSERT_TRUE(closeHandle(first));
    ScopedHandle second(createMutex(nullptr, false, name.c_str()));
    EXPECT_TRUE(releaseMutex(second.get()));
    EXPECT_EQ(tryFromAnotherThread(second.get()), WaitResult::signalled);
}

}  // namespace
