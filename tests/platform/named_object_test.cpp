// The lifetime of a name under contention and across fork: one object per name while anybody
// holds it, nothing left behind once nobody does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/handles.h"
#include "support/platform_test_support.h"

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;

constexpr int churnProcesses = 6;
constexpr int churnRounds = 300;

// Whether the shared-memory directory still holds a file for an object name.
bool isNameFileLeft(const std::string& name) {
    DIR* dir = ::opendir("/dev/shm");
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
        churners.emplace_back([&] {
            for (int round = 0; round < churnRounds; ++round) {
                bool found = false;
                Handle mine = createSegment(nullptr, 64, name.c_str(), &found);
                PYM_CHILD_CHECK(mine != noHandle, 2);
                PYM_CHILD_CHECK(found && segmentSize(mine) == 4096, 3);
                auto* seen = static_cast<int*>(mapSegment(mine));
                PYM_CHILD_CHECK(seen && seen[0] == 4711, 4);
                PYM_CHILD_CHECK(unmapView(seen) && closeHandle(mine), 5);
            }
            return 0;
        });
    }
    for (auto& churner : churners)
        EXPECT_EQ(churner.wait(), 0);
    EXPECT_EQ(view[0], 4711);
    EXPECT_TRUE(unmapView(view));
}

// With nobody holding it for long, creations and closes race: every one succeeds, and when
// all are done the name is free and no file is left.
TEST(NamedObject, RacingCreateAndCloseLeavesNothingBehind) {
    const std::string name = pymtest::uniqueName("churn");
    std::vector<ChildProcess> churners;
    for (int i = 0; i < churnProcesses; ++i) {
        churners.emplace_back([&] {
            for (int round = 0; round < churnRounds; ++round) {
                Handle mine = createEvent(nullptr, true, name.c_str());
                PYM_CHILD_CHECK(mine != noHandle, 2);
                PYM_CHILD_CHECK(waitFor(mine, 0) == WaitResult::signalled, 3);
                PYM_CHILD_CHECK(closeHandle(mine), 4);
            }
            return 0;
        });
    }
    for (auto& churner : churners)
        EXPECT_EQ(churner.wait(), 0);
    EXPECT_FALSE(isNameFileLeft(name));
    EXPECT_EQ(openEvent(name.c_str()), noHandle);
}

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
    EXPECT_FALSE(isNameFileLeft(name));
}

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

// Holders that end without closing leave a dead file behind; the sweep removes it and leaves
// live objects alone.
TEST(NamedObject, TheSweepRemovesDeadObjectsFilesOnly) {
    const std::string dead = pymtest::uniqueName("dead"), live = pymtest::uniqueName("live");
    ScopedHandle held(createEvent(nullptr, true, live.c_str()));
    ChildProcess careless([&] {
        PYM_CHILD_CHECK(createEvent(nullptr, true, dead.c_str()) != noHandle, 2);
        return 0;  // ends without closing it
    });
    ASSERT_EQ(careless.wait(), 0);
    ASSERT_TRUE(isNameFileLeft(dead));
    pym::platform::detail::sweepDeadNames();
    EXPECT_FALSE(isNameFileLeft(dead));
    EXPECT_TRUE(isNameFileLeft(live));
    bool existed = false;
    ScopedHandle again(createEvent(nullptr, false, live.c_str(), &existed));
    EXPECT_TRUE(existed);
}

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
