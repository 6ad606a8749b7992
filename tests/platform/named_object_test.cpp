// The lifetime of a name under contention and across fork: one object per name while anybody
// holds it, nothing left behind once nobody does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/platform_test_support.h"

// On Linux a named object is a file in the account's object directory, which the tests look
// for and the backend sweeps; Windows keeps names in the kernel, with nothing to look at or sweep. Forking, too, is
// Linux's.
#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include "platform/linux/handles.h"
#define PYM_NAMES_ARE_FILES 1
#endif

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;

constexpr int churnProcesses = 6;
constexpr int churnRounds = 300;

#if PYM_NAMES_ARE_FILES
// Whether the object directory still holds a file for an object name.
bool isNameFileLeft(const std::string& name) {
    std::string directory;
    DIR* dir = pym::platform::detail::objectDirectory(&directory) ? ::opendir(directory.c_str())
                                                                   : nullptr;
    if (!dir)
        return false;
    bool isFound = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string file = entry->d_name;
        if (file.size() >= name.size() &&
            file.compare(file.size() - name.size(), name.size(), name) == 0)
            isFound = true;
    }
    ::closedir(dir);
    return isFound;
}
#endif

// Creates the segment `rounds` times while the parent holds it; each time it must be the
// parent's, with its size and first word.
PYM_CHILD_ROLE(segmentChurner) {
    const std::string& name = args.text(0);
    const int rounds = static_cast<int>(args.number(1));
    for (int round = 0; round < rounds; ++round) {
        bool found = false;
        Handle mine = createSegment(nullptr, 64, name.c_str(), &found);
        PYM_CHILD_CHECK(mine != noHandle, 2);
        PYM_CHILD_CHECK(found && segmentSize(mine) == 4096, 3);
        auto* seen = static_cast<int*>(mapSegment(mine));
        PYM_CHILD_CHECK(seen && seen[0] == 4711, 4);
        PYM_CHILD_CHECK(unmapView(seen) && closeHandle(mine), 5);
    }
    return 0;
}

// Creates, checks and closes an event of the name `rounds` times.
PYM_CHILD_ROLE(eventChurner) {
    const std::string& name = args.text(0);
    const int rounds = static_cast<int>(args.number(1));
    for (int round = 0; round < rounds; ++round) {
        Handle mine = createEvent(nullptr, true, name.c_str());
        PYM_CHILD_CHECK(mine != noHandle, 2);
        PYM_CHILD_CHECK(waitFor(mine, 0) == WaitResult::signalled, 3);
        PYM_CHILD_CHECK(closeHandle(mine), 4);
    }
    return 0;
}

// Creates, takes, gives back and closes a mutex of the name `rounds` times; every step must
// succeed (a creation never meets a file caught half made or remade).
PYM_CHILD_ROLE(mutexChurner) {
    const std::string& name = args.text(0);
    const int rounds = static_cast<int>(args.number(1));
    for (int round = 0; round < rounds; ++round) {
        Handle mine = createMutex(nullptr, false, name.c_str());
        PYM_CHILD_CHECK(mine != noHandle, 2);
        PYM_CHILD_CHECK(waitFor(mine, 10000) == WaitResult::signalled, 3);
        PYM_CHILD_CHECK(releaseMutex(mine) && closeHandle(mine), 4);
    }
    return 0;
}

// While one process holds a segment, every other creation of the name, however many race,
// reaches that segment and sees its contents.
TEST(NamedObject, RacingCreationsAllReachTheHeldObject) {
    const std::string name = pymtest::uniqueName("race");
    bool existed = true;
    ScopedHandle held(createSegment(nullptr, 4096, name.c_str(), &existed));
    ASSERT_TRUE(held);
    ASSERT_FALSE(existed);
    auto* view = static_cast<int*>(mapSegment(held.get()));
    view[0] = 4711;

    std::vector<ChildProcess> churners;
    for (int i = 0; i < churnProcesses; ++i) {
        churners.push_back(pymtest::spawnSelf("segmentChurner", {name, churnRounds}));
    }
    for (auto& churner : churners)
        EXPECT_EQ(churner.wait(), 0);
    EXPECT_EQ(view[0], 4711);
    EXPECT_TRUE(unmapView(view));
}

// With nobody holding it for long, creations and closes race: every one succeeds, and when
// all are done the name is free and no file is left.
class NamedObjectChurn : public testing::TestWithParam<const char*> {};

TEST_P(NamedObjectChurn, RacingCreateAndCloseLeavesNothingBehind) {
    const std::string name = pymtest::uniqueName("churn");
    std::vector<ChildProcess> churners;
    for (int i = 0; i < churnProcesses; ++i) {
        churners.push_back(pymtest::spawnSelf(GetParam(), {name, churnRounds}));
    }
    for (auto& churner : churners)
        EXPECT_EQ(churner.wait(), 0);
#if PYM_NAMES_ARE_FILES
    EXPECT_FALSE(isNameFileLeft(name));
#endif
    EXPECT_EQ(openEvent(name.c_str()), noHandle);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamedObjectChurn, testing::Values("eventChurner", "mutexChurner"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Threads of one process create, use and close one name at once: every step succeeds and the
// mutex still excludes.
TEST(NamedObject, ThreadsOfOneProcessShareANameSafely) {
    constexpr int threadCount = 8;
    constexpr int rounds = 200;
    const std::string name = pymtest::uniqueName("thr");
    std::atomic<int> inside{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                Handle mutex = createMutex(nullptr, false, name.c_str());
                if (mutex == noHandle || waitFor(mutex, 10000) != WaitResult::signalled) {
                    ++failures;
                    continue;
                }
                if (inside.fetch_add(1) != 0)
                    ++failures;
                inside.fetch_sub(1);
                if (!releaseMutex(mutex) || !closeHandle(mutex))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
#if PYM_NAMES_ARE_FILES
    EXPECT_FALSE(isNameFileLeft(name));
#endif
}

#if PYM_NAMES_ARE_FILES

// A forked child that keeps a handle it inherited holds the object on its own account: the
// parent closing its handle leaves the object and its name alive for the child.
TEST(NamedObject, AForkedChildHoldsWhatItInherited) {
    const std::string name = pymtest::uniqueName("fork");
    Handle event = createEvent(nullptr, true, name.c_str());
    ASSERT_NE(event, noHandle);
    ASSERT_TRUE(resetEvent(event));
    SyncPipe closed, checked;
    ChildProcess child([&] {
        closed.receive();
        bool existed = false;
        Handle again = createEvent(nullptr, true, name.c_str(), &existed);
        PYM_CHILD_CHECK(again != noHandle && existed, 2);
        PYM_CHILD_CHECK(waitFor(again, 0) == WaitResult::timedOut, 3);
        PYM_CHILD_CHECK(closeHandle(again) && closeHandle(event), 4);
        return 0;
    });
    ASSERT_TRUE(closeHandle(event));
    closed.send();
    ASSERT_EQ(child.wait(), 0);
    EXPECT_FALSE(isNameFileLeft(name));
}

// Creates an event of the name and ends without closing it.
PYM_CHILD_ROLE(carelessCreator) {
    PYM_CHILD_CHECK(createEvent(nullptr, true, args.text(0).c_str()) != noHandle, 2);
    return 0;
}

// In an object directory of its own (argument 0, made the runtime directory), so that no other
// test process's sweep takes the dead file first: a holder that ends without closing leaves a
// dead file behind; the sweep removes it and leaves live objects alone.
PYM_CHILD_ROLE(sweeperInPrivatePlace) {
    PYM_CHILD_CHECK(::setenv("XDG_RUNTIME_DIR", args.text(0).c_str(), 1) == 0, 2);
    const std::string dead = pymtest::uniqueName("dead"), live = pymtest::uniqueName("live");
    ScopedHandle held(createEvent(nullptr, true, live.c_str()));
    PYM_CHILD_CHECK(held, 3);
    PYM_CHILD_CHECK(pymtest::runSelf("carelessCreator", {dead}) == 0, 4);
    PYM_CHILD_CHECK(isNameFileLeft(dead), 5);
    pym::platform::detail::sweepDeadNames();
    PYM_CHILD_CHECK(!isNameFileLeft(dead), 6);
    PYM_CHILD_CHECK(isNameFileLeft(live), 7);
    bool existed = false;
    ScopedHandle again(createEvent(nullptr, false, live.c_str(), &existed));
    PYM_CHILD_CHECK(again && existed, 8);
    return 0;
}

// Takes the name lock of the object file of the name given (as a process creating, opening or
// closing that name does for a moment), says so and stays until killed.
PYM_CHILD_ROLE(nameLockHolder) {
    std::string directory;
    PYM_CHILD_CHECK(detail::objectDirectory(&directory), 2);
    const int fd = ::open((directory + "/pym-" + args.text(0)).c_str(), O_RDWR | O_CLOEXEC);
    PYM_CHILD_CHECK(fd >= 0, 3);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    PYM_CHILD_CHECK(::fcntl(fd, F_OFD_SETLK, &lock) == 0, 4);
    args.pipe(1).send(1);
    for (;;)
        sleepMs(1000);
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

// Beside a stopped holder of the name lock of argument 0: opening that name fails within the
// bound with a time-out, closing a handle of it does not wait longer, and other names are not
// held back at all.
PYM_CHILD_ROLE(nameUserBesideAStoppedHolder) {
    const std::string name = args.text(0);
    auto start = std::chrono::steady_clock::now();
    PYM_CHILD_CHECK(createEvent(nullptr, true, name.c_str()) == noHandle, 2);
    PYM_CHILD_CHECK(lastError() == ETIMEDOUT, 3);
    const long long tookMs = elapsedMs(start);
    PYM_CHILD_CHECK(tookMs >= detail::nameLockWaitMs && tookMs < detail::nameLockWaitMs + 1000,
                    4);
    start = std::chrono::steady_clock::now();
    ScopedHandle other(createEvent(nullptr, true, (name + "other").c_str()));
    PYM_CHILD_CHECK(other && elapsedMs(start) < 1000, 5);
    return 0;
}

TEST(NamedObject, AProcessStoppedHoldingANameLockHoldsBackNoOther) {
    const std::string name = pymtest::uniqueName("namelock");
    ScopedHandle held(createEvent(nullptr, true, name.c_str()));
    ASSERT_TRUE(held);
    SyncPipe holding;
    ChildProcess holder = pymtest::spawnSelf("nameLockHolder", {name, holding});
    ASSERT_EQ(holding.receive(), 1);
    ASSERT_TRUE(holder.stop());
    EXPECT_EQ(pymtest::runSelf("nameUserBesideAStoppedHolder", {name}, 10000), 0);
    const auto start = std::chrono::steady_clock::now();
    held.reset();  // the file stays for the next sweep
    EXPECT_LT(elapsedMs(start), detail::nameLockWaitMs + 1000);
    EXPECT_EQ(holder.kill(), ChildProcess::killedStatus);
    // Once the holder has gone the name is free again.
    ScopedHandle again(createEvent(nullptr, true, name.c_str()));
    EXPECT_TRUE(again);
}

TEST(NamedObject, TheSweepRemovesDeadObjectsFilesOnly) {
    // A runtime directory as a login manager makes it: ours, 0700, in memory.
    const std::string runtime = "/dev/shm/" + pymtest::uniqueName("sweep");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    EXPECT_EQ(pymtest::runSelf("sweeperInPrivatePlace", {runtime}), 0);
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
}

#endif  // PYM_NAMES_ARE_FILES

TEST(NamedObject, NamesDifferingOnlyInCaseOrEscapesAreDifferentObjects) {
    const std::string base = pymtest::uniqueName("Case");
    const std::string names[] = {base + "a", base + "A", base + "%41", base + "/a"};
    std::vector<std::unique_ptr<ScopedHandle>> handles;
    for (const std::string& name : names) {
        bool existed = true;
        handles.push_back(
            std::make_unique<ScopedHandle>(createEvent(nullptr, true, name.c_str(), &existed)));
        ASSERT_TRUE(*handles.back()) << name;
        EXPECT_FALSE(existed) << name;
    }
}

TEST(NamedObject, AVeryLongNameIsAnObjectOfItsOwn) {
    std::string first = pymtest::uniqueName("long") + std::string(400, 'x');
    std::string second = first;
    second.back() = 'y';
    bool existed = true;
    ScopedHandle a(createEvent(nullptr, true, first.c_str(), &existed));
    ASSERT_TRUE(a);
    EXPECT_FALSE(existed);
    ScopedHandle b(createEvent(nullptr, true, second.c_str(), &existed));
    ASSERT_TRUE(b);
    EXPECT_FALSE(existed);
    ScopedHandle again(createEvent(nullptr, false, first.c_str(), &existed));
    EXPECT_TRUE(existed);
}

}  // namespace
