// mutex_semaphore_test.cpp - the thread-owned, re-entrant mutexes of both families across real
// processes: owned and unowned creation by name, re-entry, abandonment by a killed owner (for a
// waiter already blocked, a later wait and an owned creation), time-outs, adoption by (id, pid),
// and each family's exact reports.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "primitives/semaphore_support.h"
#include "semaphore_families.h"
#include "support/child_process.h"
#include "support/report_capture.h"

namespace {

using pymtest::ChildProcess;
using pymtest::SyncPipe;
using pymtest::familyRole;
using pymtest::spawnSelf;

// Children of the tests below. Each joins its parent's reports first (argument 0).

// Creates the named mutex owned (waiting for it), says so, and lets go when told.
PYM_FAMILY_CHILD_ROLE(secondOwnedMutex) {
    typename TypeParam::JoinedReports reports(args.text(0));
    typename TypeParam::Mutex mine(args.text(1).c_str(), "mx", TypeParam::owned);
    SyncPipe toParent = args.pipe(2), toChild = args.pipe(3);
    toParent.send(1);
    toChild.receive();
    return mine.release() == 0 ? 0 : 1;
}

// Creates the named mutex unowned and takes and gives it back at once.
PYM_FAMILY_CHILD_ROLE(unownedSecondMutex) {
    typename TypeParam::JoinedReports reports(args.text(0));
    typename TypeParam::Mutex mine(args.text(1).c_str(), "mx", TypeParam::unowned);
    if (mine.wait(0) != 0)
        return 1;
    return mine.release() == 0 ? 0 : 2;
}

// Owns the named mutex twice, says so and stays until killed.
PYM_FAMILY_CHILD_ROLE(killedMutexOwner) {
    typename TypeParam::JoinedReports reports(args.text(0));
    typename TypeParam::Mutex mine(args.text(1).c_str(), "mx", TypeParam::owned);
    mine.wait(0);  // owned twice: the count dies with the owner
    args.pipe(2).send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// Holds an unnamed mutex, hands its id over, and ends telling whether another process owns it.
PYM_FAMILY_CHILD_ROLE(unnamedMutexHolder) {
    typename TypeParam::JoinedReports reports(args.text(0));
    SyncPipe toParent = args.pipe(1), toChild = args.pipe(2);
    typename TypeParam::Mutex mutex;
    toParent.send(static_cast<int>(mutex.getSema4Id()));
    toChild.receive();
    return mutex.wait(0) == 1 ? 0 : 1;  // the adopter owns it
}

// Creates a mutex of the name given, which is too long: the creation ends the process.
PYM_FAMILY_CHILD_ROLE(overlongMutexCreator) {
    typename TypeParam::JoinedReports reports(args.text(0));
    typename TypeParam::Mutex mutex(args.text(1).c_str(), "s", TypeParam::unowned);
    return 0;
}

// Owns an Oru mutex with tracing off, so the parent's capture holds the parent's records only.
PYM_CHILD_ROLE(silentOruMutexOwner) {
    OruTrace silent;
    setOruTrace(&silent);
    OruMutexSemaphore mine(args.text(0).c_str(), "mx", OruSemOwned);
    SyncPipe toParent = args.pipe(1), toChild = args.pipe(2);
    toParent.send(1);
    toChild.receive();
    mine.release();
    return 0;
}

template <class Family>
class MutexSemaphoreTest : public testing::Test {
  protected:
    typename Family::Reports d_reports;
    const std::string d_name = pymtest::uniqueName("mutex");
    const char* name() const { return d_name.c_str(); }
    std::string label(const std::string& operation) const {
        return std::string(Family::prefix) + "MutexSemaphore::" + operation;
    }
    /// Whether another thread of this process gets the mutex at once (and then lets it go).
    template <class Mutex>
    static bool isFreeForAnotherThread(Mutex& mutex) {
        return std::async(std::launch::async,
                          [&] {
                              if (mutex.wait(0) != 0)
                                  return false;
                              mutex.release();
                              return true;
                          })
            .get();
    }
};

using Families = testing::Types<pymtest::PymFamily, pymtest::OruFamily>;
TYPED_TEST_SUITE(MutexSemaphoreTest, Families);

TYPED_TEST(MutexSemaphoreTest, OwnedCreationInASecondProcessWaitsForTheOwnersRelease) {
    using Mutex = typename TypeParam::Mutex;
    Mutex first(this->name(), "mx", TypeParam::owned);  // new: this thread owns it
    SyncPipe toParent, toChild;
    ChildProcess second = spawnSelf(familyRole<TypeParam>("secondOwnedMutex").c_str(),
                                    {this->d_reports.describe(), this->d_name, toParent, toChild});
    EXPECT_EQ(toParent.receive(200), -1) << "the second creation did not wait";
    ASSERT_EQ(first.release(), 0);
    ASSERT_EQ(toParent.receive(), 1);
    EXPECT_EQ(first.wait(0), 1) << "the mutex belongs to the second process now";
    toChild.send();
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.wait(0), 0);
    EXPECT_EQ(first.release(), 0);
    EXPECT_EQ(this->d_reports.lines(), std::vector<std::string>{});
}

TYPED_TEST(MutexSemaphoreTest, UnownedCreationNeverWaitsAndLeavesTheMutexFree) {
    using Mutex = typename TypeParam::Mutex;
    Mutex first(this->name(), "mx", TypeParam::unowned);
    ChildProcess second = spawnSelf(familyRole<TypeParam>("unownedSecondMutex").c_str(),
                                    {this->d_reports.describe(), this->d_name});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(this->isFreeForAnotherThread(first));
}

TYPED_TEST(MutexSemaphoreTest, OwnerPassesItsOwnWaitAndNeedsOneReleasePerWait) {
    typename TypeParam::Mutex mutex;  // unnamed, free
    ASSERT_EQ(mutex.wait(0), 0);
    ASSERT_EQ(mutex.wait(-1), 0);
    EXPECT_FALSE(this->isFreeForAnotherThread(mutex));
    ASSERT_EQ(mutex.release(), 0);
    EXPECT_FALSE(this->isFreeForAnotherThread(mutex)) << "one release for two waits";
    ASSERT_EQ(mutex.release(), 0);
    EXPECT_TRUE(this->isFreeForAnotherThread(mutex));
}

TYPED_TEST(MutexSemaphoreTest, WaitTimesOutWhileAnotherProcessOwnsIt) {
    using Mutex = typename TypeParam::Mutex;
    Mutex mutex(this->name(), "mx", TypeParam::unowned);
    SyncPipe toParent, toChild;
    ChildProcess owner = spawnSelf(familyRole<TypeParam>("secondOwnedMutex").c_str(),
                                   {this->d_reports.describe(), this->d_name, toParent, toChild});
    ASSERT_EQ(toParent.receive(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mutex.wait(100), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    toChild.send();
    EXPECT_EQ(owner.wait(), 0);
}

// The owner is killed holding the mutex. Whoever gets it next is told so distinctly (-1 with
// wasAbandoned()), owns it, and must release it once for others to get it.
TYPED_TEST(MutexSemaphoreTest, MutexOfAKilledOwnerGoesToTheNextWaiterAsAbandoned) {
    using Mutex = typename TypeParam::Mutex;
    enum class Taker { blockedWaiter, laterWait, ownedCreation };
    struct Case {
        const char* name;
        Taker taker;
        std::string reportLabel;
    };
    const std::string creationLabel = std::string("createMutexSemaphore(char*,") +
                                      TypeParam::creationId + "*," + TypeParam::prefix +
                                      "SemaphoreState)";
    const Case cases[] = {
        {"waiter blocked before the death", Taker::blockedWaiter,
         this->label("wait(int milliSeconds)")},
        {"wait after the death", Taker::laterWait, this->label("wait(int milliSeconds)")},
        {"owned creation after the death", Taker::ownedCreation, creationLabel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typename TypeParam::Reports reports;
        const std::string name = pymtest::uniqueName("abandoned");
        Mutex keeper(name.c_str(), "mx", TypeParam::unowned);  // keeps the name alive
        SyncPipe toParent;
        ChildProcess owner = spawnSelf(familyRole<TypeParam>("killedMutexOwner").c_str(),
                                       {reports.describe(), name, toParent});
        ASSERT_EQ(toParent.receive(), 1);

        // The taker runs on a thread of its own, so that ownership visibly belongs to it.
        auto take = [&] {
            int rc;
            bool isAbandoned;
            bool isHeld;
            if (c.taker == Taker::ownedCreation) {
                Mutex taker(name.c_str(), "mx", TypeParam::owned);
                rc = -1;  // the constructor keeps no result; the last error tells
                isAbandoned = Mutex::wasAbandoned();
                isHeld = !this->isFreeForAnotherThread(keeper);
                return std::tuple(rc, isAbandoned, isHeld && taker.release() == 0);
            }
            rc = keeper.wait(c.taker == Taker::blockedWaiter ? 10000 : -1);
            isAbandoned = Mutex::wasAbandoned();
            isHeld = !this->isFreeForAnotherThread(keeper);
            return std::tuple(rc, isAbandoned, isHeld && keeper.release() == 0);
        };
        std::future<std::tuple<int, bool, bool>> taken;
        if (c.taker == Taker::blockedWaiter) {
            taken = std::async(std::launch::async, take);
            pym::platform::sleepMs(100);  // let the waiter block
            EXPECT_EQ(owner.kill(), ChildProcess::killedStatus);
        } else {
            EXPECT_EQ(owner.kill(), ChildProcess::killedStatus);
            taken = std::async(std::launch::async, take);
        }
        const auto [rc, isAbandoned, wasHeldAndReleased] = taken.get();
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(isAbandoned);
        EXPECT_TRUE(wasHeldAndReleased) << "the taker owned it, once, and gave it back";
        EXPECT_TRUE(this->isFreeForAnotherThread(keeper));
        EXPECT_TRUE(pymtest::hasOneReport(
            reports.lines(),
            TypeParam::report(pymtest::literal(c.reportLabel),
                              "WaitForSingleObject failed.  Error code = " +
                                  std::to_string(pym::platform::abandonedWaitCode))))
            << testing::PrintToString(reports.lines());
    }
}

TYPED_TEST(MutexSemaphoreTest, UnnamedMutexIsAdoptedFromItsHoldersIdAndPid) {
    using Mutex = typename TypeParam::Mutex;
    SyncPipe toParent, toChild;
    ChildProcess holder = spawnSelf(familyRole<TypeParam>("unnamedMutexHolder").c_str(),
                                    {this->d_reports.describe(), toParent, toChild});
    const int id = toParent.receive();
    ASSERT_NE(id, -1) << "no handle came from the holder";
    Mutex adopted(static_cast<typename TypeParam::Id>(id), holder.pid());
    ASSERT_NE(adopted.getSema4Id(), 0u);
    ASSERT_EQ(adopted.wait(0), 0);
    toChild.send();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(adopted.release(), 0);
}

TYPED_TEST(MutexSemaphoreTest, FailedAdoptionReportsTheStepAndLeavesTheObjectEmpty) {
    pymtest::expectFailedAdoptionsReported<TypeParam, typename TypeParam::Mutex>(this->label(
        std::string(TypeParam::prefix) + "MutexSemaphore(" + TypeParam::creationId + ",int)"));
}

TYPED_TEST(MutexSemaphoreTest, ReleaseByAThreadThatDoesNotOwnItFailsWithItsReport) {
    typename TypeParam::Mutex mutex;
    EXPECT_EQ(mutex.release(), -1);
    EXPECT_TRUE(pymtest::hasOneReport(this->d_reports.lines(),
                                      TypeParam::report(pymtest::literal(this->label("release()")),
                                                        "ReleaseMutex failed.  Error code = \\d+")))
        << testing::PrintToString(this->d_reports.lines());
}

TYPED_TEST(MutexSemaphoreTest, OverlongNameEndsTheProcessAfterTheCreationReport) {
    const std::string base(pym::semaphoreNameCapacity - 1, 'b');
    ChildProcess creator = spawnSelf(familyRole<TypeParam>("overlongMutexCreator").c_str(),
                                     {this->d_reports.describe(), base});
    EXPECT_EQ(creator.wait(), 1);
    const std::string creationLabel = std::string("createMutexSemaphore(char*,") +
                                      TypeParam::creationId + "*," + TypeParam::prefix +
                                      "SemaphoreState)";
    EXPECT_TRUE(pymtest::hasOneReport(this->d_reports.lines(),
                                      TypeParam::report(pymtest::literal(creationLabel),
                                                        "CreateMutex failed.  Error code = " +
                                                            std::to_string(pym::nameTooLongCode))))
        << testing::PrintToString(this->d_reports.lines());
}

// ---- the exported family only ----

// The line exactly as it lands in pym.log, followed by the blank line its message ends with.
TEST(PymMutexSemaphore, FailedReleaseWritesOneExactLogLine) {
    pymtest::LogDirectory dir;
    PymMutexSemaphore mutex;
    ASSERT_EQ(mutex.release(), -1);
    const auto lines = dir.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("Error: " + std::to_string(pym::platform::currentProcessId()) +
                             "  PymMutexSemaphore::release\\(\\): ReleaseMutex failed\\.  "
                             "Error code = \\d+")))
        << lines[0];
}

TEST(PymMutexSemaphore, CloseWithoutAHandleFailsWithItsReport) {
    pymtest::PymFamily::Reports reports;
    PymMutexSemaphore mutex(nullptr, nullptr);
    EXPECT_EQ(mutex.getSema4Id(), 0u);
    EXPECT_EQ(mutex.close(), -1);
    EXPECT_EQ(
        reports.lines(),
        std::vector<std::string>{"PymMutexSemaphore::close(): CloseHandle failed.  Error code = " +
                                 std::to_string(pym::noHandleCode)});
}

// ---- the library's own family only ----

TEST(OruMutexSemaphore, TracesOnlyTheHandlesItGetsAndCloses) {
    pymtest::TraceCapture capture(OruTrace::fieldFunction, 4);
    const std::string name = pymtest::uniqueName("orutrace");
    SyncPipe toParent, toChild;
    ChildProcess owner = spawnSelf("silentOruMutexOwner", {name, toParent, toChild});
    ASSERT_EQ(toParent.receive(), 1);
    std::string id;
    {
        std::thread releaser([&] {
            pym::platform::sleepMs(50);
            toChild.send();
        });
        OruMutexSemaphore mutex(name.c_str(), "mx", OruSemOwned);
        releaser.join();
        id = std::to_string(mutex.getSema4Id());
        mutex.wait(0);
        mutex.release();
        mutex.release();
    }
    EXPECT_EQ(owner.wait(), 0);
    const std::string is = " d_sema4Id = " + id;
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "D createMutexSemaphore(char*,OruSemaphoreId*,OruSemaphoreState) semaphore owned "
                  "by another process.  Wait for it now.",
                  "D OruMutexSemaphore::OruMutexSemaphore(char*,char*,OruSemaphoreState)" + is,
                  "D OruMutexSemaphore::~OruMutexSemaphore()" + is,
              }));
}

}  // namespace
