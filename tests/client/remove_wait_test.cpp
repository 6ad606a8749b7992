// remove_wait_test.cpp - removing names and waiting for regions, across real processes: a
// removed name is allocated anew while a holder keeps the old bytes, whose space is free once the
// holder lets go; waiters are answered when the region completes, is removed or given up, or at
// their time-out, without asking again, and a stopped waiter delays nobody.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "server_fixture.h"
#include "support/platform_test_support.h"

namespace pymtest {
namespace {

namespace channel = pym::channel;
using Clock = std::chrono::steady_clock;

// The records of one kind ("region", "removed", "segment") of the server's listing, each split
// into its words.
std::vector<std::vector<std::string>> listed(const char* kind) {
    static int s_count = 0;
    static const std::string s_dir = makeTempDir("listing");
    const std::string path = s_dir + "/listing" + std::to_string(++s_count);
    std::vector<std::vector<std::string>> records;
    if (Pym::listing(path.c_str()) != 0)
        return records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> record;
        for (std::string word; words >> word;)
            record.push_back(word);
        if (!record.empty() && record[0] == kind)
            records.push_back(record);
    }
    return records;
}

// Waits (bounded) until `condition` holds; whether it did.
template <class Condition>
bool eventually(Condition&& condition, int timeoutMs = 10000) {
    const auto start = Clock::now();
    while (!condition()) {
        if (elapsedMs(start) > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Answers the server has given so far (the channel's own count).
std::uint32_t answersGiven() {
    return std::atomic_ref<std::uint32_t>(channel::tailOf(Pym::s_pipcMemory)->d_answers).load();
}

// ---------------------------------------------------------------------------------------------
// Remove.

// Allocates and completes "table" with "old bytes", then holds it until told to check that its
// bytes are unchanged and then to release it.
PYM_CHILD_ROLE(tableHolder) {
    SyncPipe ready = args.pipe(0);
    SyncPipe check = args.pipe(1);
    SyncPipe checked = args.pipe(2);
    SyncPipe release = args.pipe(3);
    SyncPipe released = args.pipe(4);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::memoryTimeout(3600) >= 0);  // no reclaim frees anything during the test
    Pym::Status status = Pym::callFailed;
    auto* p = static_cast<char*>(Pym::allocate("table", 1000, &status));
    CHILD_EXPECT(p && status == Pym::doesNotExist);
    std::strcpy(p, "old bytes");
    CHILD_EXPECT(Pym::complete(p) == 0);
    ready.send(1);
    CHILD_EXPECT(check.receive() == 1);
    CHILD_EXPECT(std::strcmp(p, "old bytes") == 0);
    std::strcpy(p + 100, "still mine");
    checked.send(1);
    CHILD_EXPECT(release.receive() == 1);
    CHILD_EXPECT(std::strcmp(p + 100, "still mine") == 0);
    CHILD_EXPECT(Pym::release(static_cast<void*>(p)) == 0);
    released.send(1);
    return 0;
}

// Removes "table" while the holder has it, makes a new one, and sees the old one's space freed
// once the holder has released it.
PYM_CHILD_ROLE(tableRemover) {
    const int holderPid = static_cast<int>(args.number(0));
    SyncPipe check = args.pipe(1);
    SyncPipe checked = args.pipe(2);
    SyncPipe release = args.pipe(3);
    SyncPipe released = args.pipe(4);
    CHILD_EXPECT(Pym::initialize() == 0);
    const auto regionsOfSegment0 = [] {
        auto segments = listed("segment");
        return segments.empty() ? -1 : std::stoi(segments[0][6]);
    };
    CHILD_EXPECT(regionsOfSegment0() == 1);

    CHILD_EXPECT(Pym::remove("table") == 0);
    std::size_t size = 1;
    Pym::Status status = Pym::callFailed;
    CHILD_EXPECT(Pym::attach("table", &size, &status) == nullptr && status == Pym::doesNotExist);
    int count = -1;
    CHILD_EXPECT(Pym::query("table", &size, &count, &status) == nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    auto* fresh = static_cast<char*>(Pym::allocate("table", 1000, &status));
    CHILD_EXPECT(fresh && status == Pym::doesNotExist);
    CHILD_EXPECT(std::strcmp(fresh, "old bytes") != 0);
    std::strcpy(fresh, "new bytes");
    CHILD_EXPECT(Pym::complete(fresh) == 0);

    // The old region stays listed as removed, with its holder; the new one bears the name.
    auto removed = listed("removed");
    CHILD_EXPECT(removed.size() == 1);
    CHILD_EXPECT(removed[0][6] == std::to_string(holderPid) && removed[0][7] == "table");
    CHILD_EXPECT(listed("region").size() == 1);
    CHILD_EXPECT(regionsOfSegment0() == 2);

    check.send(1);
    CHILD_EXPECT(checked.receive() == 1);
    release.send(1);
    CHILD_EXPECT(released.receive() == 1);
    // Freed at once, though the memory time-out would keep a released region for an hour.
    CHILD_EXPECT(listed("removed").empty());
    CHILD_EXPECT(regionsOfSegment0() == 1);
    CHILD_EXPECT(std::strcmp(fresh, "new bytes") == 0);
    return 0;
}

using RemoveLiveTest = ServerTest;

TEST_F(RemoveLiveTest, ARemovedNameIsAllocatedAnewWhileItsHolderKeepsTheOldBytesUntilItReleases) {
    SyncPipe ready, check, checked, release, released;
    ChildProcess holder = spawnSelf("tableHolder", {ready, check, checked, release, released});
    ASSERT_EQ(ready.receive(), 1);
    EXPECT_EQ(runSelf("tableRemover", {holder.pid(), check, checked, release, released}), 0);
    EXPECT_EQ(holder.wait(), 0);
}

// Remove answers by name and by prefix, with reasons when nothing was there.
PYM_CHILD_ROLE(removeAnswers) {
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::remove("nothing") == -1);
    CHILD_EXPECT(std::strstr(Pym::lastErrorText(), "nothing") != nullptr);
    Pym::Status status = Pym::callFailed;
    for (const char* name : {"logs.a", "logs.b", "logs.c", "other"}) {
        void* p = Pym::allocate(name, 64, &status);
        CHILD_EXPECT(p && status == Pym::doesNotExist && Pym::complete(p) == 0);
        if (std::strcmp(name, "logs.c") != 0)
            CHILD_EXPECT(Pym::release(p) == 0);  // logs.c stays held
    }
    int count = -1;
    CHILD_EXPECT(Pym::removePrefix("logs.", &count) == 0 && count == 3);
    CHILD_EXPECT(Pym::removePrefix("logs.", &count) == -1 && count == 0);
    CHILD_EXPECT(*Pym::lastErrorText() != '\0');
    std::size_t size = 0;
    CHILD_EXPECT(Pym::attach("other", &size, &status) != nullptr && status == Pym::exists);
    CHILD_EXPECT(listed("removed").size() == 1);  // logs.c, still held by this process
    // Releasing by prefix lets go of it too, by the name it bore: it is freed.
    CHILD_EXPECT(Pym::release("logs.") == 0);
    CHILD_EXPECT(listed("removed").empty());
    CHILD_EXPECT(Pym::remove("") == -1);  // the empty name is no region's
    CHILD_EXPECT(Pym::removePrefix("", &count) == 0 && count == 1);
    CHILD_EXPECT(listed("region").empty() && listed("removed").size() == 1);  // "other", held
    return 0;
}

TEST_F(RemoveLiveTest, RemoveAnswersByNameAndByPrefixAndMinusOneWithAReasonWhenNothingWasThere) {
    EXPECT_EQ(runSelf("removeAnswers"), 0);
}

// Allocates "half" and completes it only when told, after the name was removed.
PYM_CHILD_ROLE(halfAllocator) {
    SyncPipe allocated = args.pipe(0);
    SyncPipe completeNow = args.pipe(1);
    SyncPipe completed = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    auto* p = static_cast<char*>(Pym::allocate("half", 128, &status));
    CHILD_EXPECT(p && status == Pym::doesNotExist);
    allocated.send(1);
    CHILD_EXPECT(completeNow.receive() == 1);
    std::strcpy(p, "the allocator's copy");
    CHILD_EXPECT(Pym::complete(p) == 0);
    completed.send(1);
    CHILD_EXPECT(completeNow.receive() == 2);
    CHILD_EXPECT(std::strcmp(p, "the allocator's copy") == 0);
    return 0;
}

TEST_F(RemoveLiveTest, ARemovedRegionBeingInitialisedIsCompletedByItsAllocatorAndAttachedByNobody) {
    SyncPipe allocated, completeNow, completed;
    ChildProcess allocator = spawnSelf("halfAllocator", {allocated, completeNow, completed});
    ASSERT_EQ(allocated.receive(), 1);
    EXPECT_EQ(runSelf("removeHalfAndAllocateAnew", {0}), 0);
    completeNow.send(1);
    ASSERT_EQ(completed.receive(), 1);
    EXPECT_EQ(runSelf("removeHalfAndAllocateAnew", {1}), 0);
    completeNow.send(2);
    EXPECT_EQ(allocator.wait(), 0);
}

// Phase 0: removes "half" while it is being initialised and makes a new one. Phase 1: after the
// old one was completed, attaches the name: the new region, never the allocator's copy.
PYM_CHILD_ROLE(removeHalfAndAllocateAnew) {
    const long phase = args.number(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    std::size_t size = 0;
    if (phase == 0) {
        CHILD_EXPECT(Pym::attach("half", &size, &status) == nullptr);
        CHILD_EXPECT(status == Pym::beingInitialized);
        CHILD_EXPECT(Pym::remove("half") == 0);
        CHILD_EXPECT(Pym::attach("half", &size, &status) == nullptr);
        CHILD_EXPECT(status == Pym::doesNotExist);
        auto* p = static_cast<char*>(Pym::allocate("half", 128, &status));
        CHILD_EXPECT(p && status == Pym::doesNotExist);
        std::strcpy(p, "the new one");
        CHILD_EXPECT(Pym::complete(p) == 0);
        CHILD_EXPECT(Pym::release(static_cast<void*>(p)) == 0);
        return 0;
    }
    auto* p = static_cast<char*>(Pym::attach("half", &size, &status));
    CHILD_EXPECT(p && status == Pym::exists && std::strcmp(p, "the new one") == 0);
    CHILD_EXPECT(listed("removed").size() == 1);
    return 0;
}

TEST_F(RemoveLiveTest, AHolderThatEndsFreesTheRemovedRegion) {
    SyncPipe ready, check, checked, release, released;
    ChildProcess holder = spawnSelf("tableHolder", {ready, check, checked, release, released});
    ASSERT_EQ(ready.receive(), 1);
    EXPECT_EQ(runSelf("removeThenAwaitFree", {0}), 0);
    holder.kill();
    EXPECT_EQ(runSelf("removeThenAwaitFree", {1}), 0);
}

PYM_CHILD_ROLE(removeThenAwaitFree) {
    CHILD_EXPECT(Pym::initialize() == 0);
    if (args.number(0) == 0) {
        CHILD_EXPECT(Pym::remove("table") == 0);
        CHILD_EXPECT(listed("removed").size() == 1);
        return 0;
    }
    Pym::Status status;
    std::size_t size;
    int count;
    // The server drops what an ended client held when it notices the end.
    CHILD_EXPECT(eventually([&] {
        Pym::query("table", &size, &count, &status);
        return listed("removed").empty();
    }));
    auto segments = listed("segment");
    CHILD_EXPECT(segments.size() == 1 && segments[0][6] == "0");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// waitFor.

// Allocates `name` (args 0) and signals; completes when told with the text "complete", or is
// killed.
PYM_CHILD_ROLE(slowAllocator) {
    const std::string name = args.text(0);
    SyncPipe allocated = args.pipe(1);
    SyncPipe completeNow = args.pipe(2);
    ValuePipe answersWhileWaited(args.pipe(3));
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    auto* p = static_cast<char*>(Pym::allocate(name.c_str(), 256, &status));
    CHILD_EXPECT(p && status == Pym::doesNotExist);
    allocated.send(1);
    CHILD_EXPECT(completeNow.receive() == 1);
    // The waiters are in: while nothing changes the server answers nobody (no waiter asks
    // again).
    const std::uint32_t before = answersGiven();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answersWhileWaited.send(answersGiven() - before);
    std::strcpy(p, "complete");
    CHILD_EXPECT(Pym::complete(p) == 0);
    CHILD_EXPECT(completeNow.receive() == 2);
    return 0;
}

// Waits for `name` (args 0) at most args 1 ms, with flags args 2; reports the status, whether
// the bytes read "complete", and the milliseconds it waited.
PYM_CHILD_ROLE(waiter) {
    const std::string name = args.text(0);
    const int timeoutMs = static_cast<int>(args.number(1));
    const int flags = static_cast<int>(args.number(2));
    SyncPipe calling = args.pipe(3);
    ValuePipe result(args.pipe(4));
    CHILD_EXPECT(Pym::initialize() == 0);
    calling.send(1);
    const auto start = Clock::now();
    Pym::Status status = Pym::callFailed;
    std::size_t size = 0;
    auto* p = static_cast<char*>(Pym::waitFor(name.c_str(), timeoutMs, &status, &size, flags));
    const long long waited = elapsedMs(start);
    CHILD_EXPECT((p != nullptr) == (status == Pym::exists));
    CHILD_EXPECT(!p || (size == 256 && std::strcmp(p, "complete") == 0));
    result.send(static_cast<unsigned long long>(status));
    result.send(static_cast<unsigned long long>(waited));
    return 0;
}

struct Waiter {
    SyncPipe calling;
    ValuePipe result;
    ChildProcess process;
    Waiter(const std::string& name, int timeoutMs, int flags = 0)
        : process(spawnSelf("waiter", {name, timeoutMs, flags, calling, result})) {}
};

using WaitForLiveTest = ServerTest;

TEST_F(WaitForLiveTest, WaitersAreAnsweredWhenTheRegionCompletesAndAskNothingMeanwhile) {
    SyncPipe allocated, completeNow;
    ValuePipe answersWhileWaited;
    ChildProcess allocator =
        spawnSelf("slowAllocator", {"feed", allocated, completeNow, answersWhileWaited});
    ASSERT_EQ(allocated.receive(), 1);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Waiter>("feed", 20000));
        ASSERT_EQ(waiters.back()->calling.receive(), 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all in their wait
    completeNow.send(1);
    EXPECT_EQ(answersWhileWaited.receive(), 0u);
    for (auto& w : waiters) {
        EXPECT_EQ(w->result.receive(), static_cast<unsigned long long>(Pym::exists));
        EXPECT_LT(w->result.receive(), 20000u);
        EXPECT_EQ(w->process.wait(), 0);
    }
    completeNow.send(2);
    EXPECT_EQ(allocator.wait(), 0);
}

TEST_F(WaitForLiveTest, AWaitEndsAtItsTimeOutWithTheStateThenAndNoSooner) {
    SyncPipe allocated, completeNow;
    ValuePipe answers;
    ChildProcess allocator = spawnSelf("slowAllocator", {"late", allocated, completeNow, answers});
    ASSERT_EQ(allocated.receive(), 1);
    struct Case {
        const char* name;
        int timeoutMs;
        int flags;
        Pym::Status status;
        long atLeastMs;
    };
    const Case cases[] = {
        {"late", 300, 0, Pym::beingInitialized, 300},
        {"late", 0, 0, Pym::beingInitialized, 0},
        {"missing", 300, 0, Pym::doesNotExist, 0},  // not asked to wait for the name
        {"missing", 300, Pym::waitWhileMissing, Pym::doesNotExist, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.timeoutMs));
        Waiter w(c.name, c.timeoutMs, c.flags);
        ASSERT_EQ(w.calling.receive(), 1);
        EXPECT_EQ(w.result.receive(), static_cast<unsigned long long>(c.status));
        const unsigned long long waited = w.result.receive();
        EXPECT_GE(waited, static_cast<unsigned long long>(c.atLeastMs));
        EXPECT_LT(waited, static_cast<unsigned long long>(c.atLeastMs) + 2000);  // on time
        EXPECT_EQ(w.process.wait(), 0);
    }
    allocator.kill();
}

// Allocates and completes `name` (args 0) with "complete" when told.
PYM_CHILD_ROLE(quickAllocator) {
    SyncPipe go = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(go.receive() == 1);
    Pym::Status status = Pym::callFailed;
    auto* p = static_cast<char*>(Pym::allocate(args.text(0).c_str(), 256, &status));
    CHILD_EXPECT(p && status == Pym::doesNotExist);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::strcpy(p, "complete");
    CHILD_EXPECT(Pym::complete(p) == 0);
    return 0;
}

TEST_F(WaitForLiveTest, AWaiterForANameNotYetAllocatedIsAnsweredOnceItIsComplete) {
    Waiter w("future", 20000, Pym::waitWhileMissing);
    ASSERT_EQ(w.calling.receive(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SyncPipe go;
    ChildProcess allocator = spawnSelf("quickAllocator", {"future", go});
    go.send(1);
    EXPECT_EQ(w.result.receive(), static_cast<unsigned long long>(Pym::exists));
    EXPECT_LT(w.result.receive(), 20000u);
    EXPECT_EQ(w.process.wait(), 0);
    EXPECT_EQ(allocator.wait(), 0);
}

// After the waits ended: allocates `name` (args 0) and must be the one to initialise it.
PYM_CHILD_ROLE(allocatesAnew) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    void* p = Pym::allocate(args.text(0).c_str(), 256, &status);
    CHILD_EXPECT(p && status == Pym::doesNotExist);
    return 0;
}

PYM_CHILD_ROLE(removesName) {
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::remove(args.text(0).c_str()) == 0);
    return 0;
}

// The region's initialisation ends without completion (its allocator killed, or the name
// removed): every waiter hears doesNotExist long before its time-out, waiters that also wait
// for a missing name included, and the next allocate initialises the name.
TEST_F(WaitForLiveTest, TheEndOfAnInitialisationWithoutCompleteEndsEveryWaitAtOnce) {
    for (const bool isKilled : {true, false}) {
        SCOPED_TRACE(isKilled ? "allocator killed" : "name removed");
        const std::string name = isKilled ? "doomed" : "withdrawn";
        SyncPipe allocated, completeNow;
        ValuePipe answers;
        ChildProcess allocator =
            spawnSelf("slowAllocator", {name, allocated, completeNow, answers});
        ASSERT_EQ(allocated.receive(), 1);
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.push_back(
                std::make_unique<Waiter>(name, 30000, i == 0 ? Pym::waitWhileMissing : 0));
            ASSERT_EQ(waiters.back()->calling.receive(), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (isKilled)
            allocator.kill();
        else
            ASSERT_EQ(runSelf("removesName", {name}), 0);
        for (auto& w : waiters) {
            EXPECT_EQ(w->result.receive(), static_cast<unsigned long long>(Pym::doesNotExist));
            EXPECT_LT(w->result.receive(), 5000u);  // at once, not at the time-out
            EXPECT_EQ(w->process.wait(), 0);
        }
        EXPECT_EQ(runSelf("allocatesAnew", {name}), 0);
        allocator.kill();
    }
}

// A waiter killed while it waits leaves nothing behind: when the region completes, only its
// allocator holds it.
TEST_F(WaitForLiveTest, AWaiterThatEndsWhileItWaitsIsForgotten) {
    SyncPipe allocated, completeNow;
    ValuePipe answers;
    ChildProcess allocator = spawnSelf("slowAllocator", {"kept", allocated, completeNow, answers});
    ASSERT_EQ(allocated.receive(), 1);
    Waiter doomed("kept", 30000);
    ASSERT_EQ(doomed.calling.receive(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    doomed.process.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    completeNow.send(1);
    answers.receive();
    EXPECT_EQ(runSelf("referencesOf", {"kept", allocator.pid()}), 0);
    completeNow.send(2);
    EXPECT_EQ(allocator.wait(), 0);
}

// The region `name` (args 0) is referenced by process args 1 alone.
PYM_CHILD_ROLE(referencesOf) {
    CHILD_EXPECT(Pym::initialize() == 0);
    for (const auto& record : listed("region"))
        if (record[7] == args.text(0))
            return record[6] == args.text(1) ? 0 : 2;
    return 3;
}

#if !defined(_WIN32)
// Calls without pause for a while; reports its slowest call in ms.
PYM_CHILD_ROLE(busyCaller) {
    ValuePipe worstMs(args.pipe(0));
    CHILD_EXPECT(Pym::initialize() == 0);
    long long worst = 0;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        Pym::Status status;
        std::size_t size;
        int count;
        Pym::query("other", &size, &count, &status);
        worst = std::max(worst, elapsedMs(start));
    }
    worstMs.send(static_cast<unsigned long long>(worst));
    return 0;
}

TEST_F(WaitForLiveTest, AStoppedWaiterDelaysNobodyAndHasItsAnswerWhenItGoesOn) {
    SyncPipe allocated, completeNow;
    ValuePipe answers;
    ChildProcess allocator = spawnSelf("slowAllocator", {"stop", allocated, completeNow, answers});
    ASSERT_EQ(allocated.receive(), 1);
    Waiter stopped("stop", 30000);
    ASSERT_EQ(stopped.calling.receive(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::kill(stopped.process.pid(), SIGSTOP), 0);
    Waiter other("stop", 30000);
    ASSERT_EQ(other.calling.receive(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    completeNow.send(1);
    answers.receive();
    EXPECT_EQ(other.result.receive(), static_cast<unsigned long long>(Pym::exists));
    other.result.receive();
    EXPECT_EQ(other.process.wait(), 0);
    ValuePipe worstMs;
    EXPECT_EQ(runSelf("busyCaller", {worstMs}), 0);
    EXPECT_LT(worstMs.receive(), 1000u);
    ASSERT_EQ(::kill(stopped.process.pid(), SIGCONT), 0);
    EXPECT_EQ(stopped.result.receive(), static_cast<unsigned long long>(Pym::exists));
    stopped.result.receive();
    EXPECT_EQ(stopped.process.wait(), 0);
    completeNow.send(2);
    EXPECT_EQ(allocator.wait(), 0);
}
#endif

}  // namespace
}  // namespace pymtest
