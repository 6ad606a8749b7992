// Reaching another process's objects from (id, pid); stale ids; handle closing; accounts.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "support/platform_test_support.h"

// Accounts to switch to (setuid) and the descriptors behind handles (/proc) are Linux's.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#define PYM_HAS_POSIX_ACCOUNTS 1
#endif

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;
namespace errors = pymtest::errors;

constexpr char idPattern[] = "shared by id";

// Holds an unnamed event (reset), mutex and segment (with `idPattern`), hands their ids to its
// parent and then waits until told to check what the parent did to them. Exit status 0 when it
// saw the event set and the mutex owned elsewhere.
PYM_CHILD_ROLE(objectHolder) {
    SyncPipe ids = args.pipe(0), go = args.pipe(1);
    Handle e = createEvent(nullptr, false, nullptr);
    Handle m = createMutex(nullptr, false, nullptr);
    Handle s = createSegment(nullptr, 4096, nullptr);
    PYM_CHILD_CHECK(e && m && s, 2);
    std::memcpy(mapSegment(s), idPattern, sizeof idPattern);
    ids.send(static_cast<int>(e));
    ids.send(static_cast<int>(m));
    ids.send(static_cast<int>(s));
    go.receive();
    PYM_CHILD_CHECK(waitFor(e, 0) == WaitResult::signalled, 3);
    PYM_CHILD_CHECK(waitFor(m, 0) == WaitResult::timedOut, 4);
    go.receive();
    return 0;
}

// The holder process as the parent sees it.
struct Holder {
    SyncPipe ids, go;
    std::unique_ptr<ChildProcess> process;
    Handle event = noHandle, mutex = noHandle, segment = noHandle;

    void start() {
        process = std::make_unique<ChildProcess>(pymtest::spawnSelf("objectHolder", {ids, go}));
        event = static_cast<Handle>(ids.receive());
        mutex = static_cast<Handle>(ids.receive());
        segment = static_cast<Handle>(ids.receive());
    }
};

TEST(Adoption, AnUnrelatedProcessReachesUnnamedObjectsFromIdAndPid) {
    Holder holder;
    holder.start();
    ASSERT_NE(holder.segment, noHandle);
    ScopedHandle process(openProcess(holder.process->pid()));
    ASSERT_TRUE(process);

    ScopedHandle event(duplicateHandle(process.get(), holder.event));
    ScopedHandle mutex(duplicateHandle(process.get(), holder.mutex));
    ScopedHandle segment(duplicateHandle(process.get(), holder.segment));
    ASSERT_TRUE(event && mutex && segment) << "error " << lastError();
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::timedOut);
    EXPECT_TRUE(setEvent(event.get()));
    EXPECT_EQ(waitFor(mutex.get(), 0), WaitResult::signalled);
    EXPECT_EQ(segmentSize(segment.get()), 4096u);
    auto* view = static_cast<char*>(mapSegment(segment.get()));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, idPattern);
    holder.go.send();
    holder.go.send();
    EXPECT_EQ(holder.process->wait(), 0);

    // What was adopted outlives the process it came from.
    EXPECT_STREQ(view, idPattern);
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::signalled);
    EXPECT_TRUE(releaseMutex(mutex.get()));
    EXPECT_TRUE(unmapView(view));
}

// No stale or foreign id may reach an object: each of these is refused.
struct RefusedId {
    const char* name;
    Handle (*pick)(const Holder&);  // the id to adopt, from what the holder holds
    int error;
    friend void PrintTo(const RefusedId& c, std::ostream* os) { *os << c.name; }
};

class AdoptionRefuses : public testing::TestWithParam<RefusedId> {};

TEST_P(AdoptionRefuses, AnIdThatProcessDoesNotHoldForOneOfOurObjects) {
    Holder holder;
    holder.start();
    ScopedHandle process(openProcess(holder.process->pid()));
    ASSERT_TRUE(process);
    EXPECT_EQ(duplicateHandle(process.get(), GetParam().pick(holder)), noHandle);
    EXPECT_EQ(lastError(), GetParam().error);
}

#if !defined(_WIN32)
// A Linux handle is a descriptor number with a tag in its high half.
INSTANTIATE_TEST_SUITE_P(
    Ids, AdoptionRefuses,
    testing::Values(
        // The same descriptor with another tag: the descriptor number reused for another object.
        RefusedId{"reusedDescriptor", [](const Holder& h) { return h.event ^ 0x10000u; }, errors::badHandle},
        RefusedId{"descriptorNotOpen",
                  [](const Holder& h) { return (h.event & 0xffff0000u) | 999u; }, errors::badHandle},
        RefusedId{"notOneOfOurObjects",
                  [](const Holder& h) { return (h.event & 0xffff0000u) | 1u; }, errors::badHandle},
        RefusedId{"tagZero", [](const Holder& h) { return h.event & 0xffffu; }, errors::badHandle}),
    [](const testing::TestParamInfo<RefusedId>& info) { return info.param.name; });
#else
// A Windows handle is a multiple of 4 the holder's table may or may not have in use.
INSTANTIATE_TEST_SUITE_P(
    Ids, AdoptionRefuses,
    testing::Values(RefusedId{"handleNotOpen", [](const Holder&) { return Handle{0x7ff0u}; },
                              errors::badHandle}),
    [](const testing::TestParamInfo<RefusedId>& info) { return info.param.name; });
#endif

TEST(Adoption, FromAProcessThatHasEndedIsRefused) {
    Holder holder;
    holder.start();
    ScopedHandle process(openProcess(holder.process->pid()));
    ASSERT_TRUE(process);
    holder.process->kill();
    EXPECT_EQ(duplicateHandle(process.get(), holder.event), noHandle);
    EXPECT_EQ(lastError(), errors::noSuchProcess);
}

TEST(Adoption, WithinOneProcessGivesASecondHandleToTheSameObject) {
    ScopedHandle self(openProcess(currentProcessId()));
    ScopedHandle event(createEvent(nullptr, false, nullptr));
    ScopedHandle copy(duplicateHandle(self.get(), event.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), event.get());
    ASSERT_TRUE(setEvent(copy.get()));
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::signalled);
    ScopedHandle notAnObject(duplicateHandle(self.get(), self.get()));
    EXPECT_FALSE(notAnObject);
}

TEST(Handle, ClosingTwiceOrAnUnknownValueFails) {
    Handle event = createEvent(nullptr, true, nullptr);
    ASSERT_NE(event, noHandle);
    EXPECT_TRUE(closeHandle(event));
    EXPECT_FALSE(closeHandle(event));
    EXPECT_EQ(lastError(), errors::badHandle);
    EXPECT_EQ(waitFor(event, 0), WaitResult::failed);
    EXPECT_FALSE(closeHandle(0x12340005u));
}

#if !defined(_WIN32)  // Windows hands a closed handle's value to the next object at once
TEST(Handle, AReusedDescriptorGivesANewHandleValue) {
    Handle first = createEvent(nullptr, true, nullptr);
    ASSERT_TRUE(closeHandle(first));
    ScopedHandle second(createEvent(nullptr, true, nullptr));
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first);
    EXPECT_FALSE(setEvent(first));
}
#endif

#if PYM_HAS_POSIX_ACCOUNTS
// Switches to the account "nobody" and tries to reach the owner's objects: the named event by
// name, the unnamed segment and the named event by id.
PYM_CHILD_ROLE(strangerAccount) {
    const std::string& name = args.text(0);
    const int ownerPid = static_cast<int>(args.number(1));
    const auto unnamed = static_cast<Handle>(args.number(2));
    const auto named = static_cast<Handle>(args.number(3));
    PYM_CHILD_CHECK(::setgid(65534) == 0 && ::setuid(65534) == 0, 2);
    PYM_CHILD_CHECK(openEvent(name.c_str()) == noHandle, 3);
    Handle process = openProcess(ownerPid);
    PYM_CHILD_CHECK(process != noHandle, 4);
    PYM_CHILD_CHECK(duplicateHandle(process, unnamed) == noHandle, 5);
    PYM_CHILD_CHECK(lastError() == errors::accessDenied, 6);
    PYM_CHILD_CHECK(duplicateHandle(process, named) == noHandle, 7);
    // Its own object of that name is another object.
    bool existed = true;
    Handle own = createEvent(nullptr, false, name.c_str(), &existed);
    PYM_CHILD_CHECK(own != noHandle && !existed, 8);
    PYM_CHILD_CHECK(closeHandle(own), 9);
    return 0;
}

// Objects of one account are not reachable from another. Needs root to switch accounts.
TEST(Account, AnotherAccountCannotOpenOrAdoptOurObjects) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching accounts needs root";
    const std::string name = pymtest::uniqueName("acct");
    ScopedHandle named(createEvent(nullptr, true, name.c_str()));
    ScopedHandle unnamed(createSegment(nullptr, 4096, nullptr));
    ASSERT_TRUE(named && unnamed);
    EXPECT_EQ(pymtest::runSelf("strangerAccount",
                               {name, currentProcessId(), unnamed.get(), named.get()}),
              0);
    EXPECT_EQ(waitFor(named.get(), 0), WaitResult::signalled);
}

TEST(Account, NamedObjectFilesAreTheOwnersOnly) {
    const std::string name = pymtest::uniqueName("mode");
    ScopedHandle named(createMutex(nullptr, false, name.c_str()));
    ASSERT_TRUE(named);
    char path[96];
    std::snprintf(path, sizeof path, "/proc/self/fd/%u", named.get() & 0xffffu);
    struct stat status {};
    ASSERT_EQ(::stat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
}
#endif  // PYM_HAS_POSIX_ACCOUNTS

}  // namespace
