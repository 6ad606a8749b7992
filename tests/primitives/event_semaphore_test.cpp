// event_semaphore_test.cpp - the manual-reset events of both families across real processes:
// one object per name, fresh after the last holder, waits and time-outs, adoption by (id, pid)
// and its failures, object names, and each family's exact reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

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

// Creates the named event a second time and checks its state: status 0 when it was reset (and
// then posts it), or with `expectSignalled` 1, when it was signalled.
PYM_FAMILY_CHILD_ROLE(secondEventCreation) {
    // Declared before the event, so it is destroyed after it: the reports stay joined while the
    // event is created, used and closed.
    typename TypeParam::JoinedReports reports(args.text(0));
    typename TypeParam::Event second(args.text(1).c_str(), "ev");
    // The parent runs this role twice. With false it takes the path below, which expects a reset
    // event and posts it; with true it lands here and must find the signal left by the first run.
    if (args.number(2) != 0)
        return second.wait(0) == 0 ? 0 : 1;  // creation did not reset it
    if (second.wait(0) != 1)
        return 1;  // still reset
    // A post that fails gets status 2, apart from the 1 that stands for an unexpected state.
    return second.post() == 0 ? 0 : 2;
}

// Holds a reset event of the name (no suffix) until told to end.
PYM_FAMILY_CHILD_ROLE(resetEventHolder) {
    typename TypeParam::JoinedReports reports(args.text(0));
    typename TypeParam::Event event(args.text(1).c_str(), nullptr);
    SyncPipe toParent = args.pipe(2), toChild = args.pipe(3);
    // The reset comes before the message, so once the parent has read the 1 the event is known to
    // be reset. A kill that came earlier could leave a signalled event, and the parent's check
    // would then prove nothing.
    event.reset();
    toParent.send(1);
    // Blocking here keeps the event open. In the killed round no message comes and the process
    // ends inside this call, without running the destructors.
    toChild.receive();
    return 0;
}

// Waits without limit for the named event.
PYM_FAMILY_CHILD_ROLE(unlimitedEventWaiter) {
    typename TypeParam::JoinedReports reports(args.text(0));
    typename TypeParam::Event mine(args.text(1).c_str(), "ev");
    // Sent before the wait, because a blocked process can send nothing. The parent therefore
    // learns that the wait is about to start, not that it has started.
    args.pipe(2).send(1);
    return mine.wait(-1) == 0 ? 0 : 1;
}

// Holds an unnamed reset event, hands its id over and ends telling whether it got posted.
PYM_FAMILY_CHILD_ROLE(unnamedEventHolder) {
    typename TypeParam::JoinedReports reports(args.text(0));
    SyncPipe toParent = args.pipe(1), toChild = args.pipe(2);
    typename TypeParam::Event event;
    event.reset();
    // The id travels as an int; the parent casts it back to the family's id type before adopting.
    toParent.send(static_cast<int>(event.getSema4Id()));
    // The holder has to stay alive with its handle open while the parent adopts by id and pid. The
    // message also puts the parent's post before the check below.
    toChild.receive();
    return event.wait(0) == 0 ? 0 : 1;  // the adopter's post reached it
}

// Creates an event of the base and suffix given, whose name is too long.
PYM_FAMILY_CHILD_ROLE(overlongEventCreator) {
    typename TypeParam::JoinedReports reports(args.text(0));
    // The constructor is expected to end the process with status 1, so the 0 below is reached just
    // when the long name was accepted.
    typename TypeParam::Event event(args.text(1).c_str(), args.text(2).c_str());
    return 0;
}

// Opens an event nobody made: the open ends the process.
PYM_CHILD_ROLE(missingEventOpener) {
    // Two null names give an object without a handle, so whatever it refers to later can come from
    // open() alone.
    PymEventSemaphore nobodys(nullptr, nullptr);
    nobodys.open(args.text(0).c_str(), "nobody made this");
    return 0;
}

// Runs every typed test once per family. Each test gets its own reports, whose description is
// passed to the children so that their reports arrive in the same place, and its own unique name,
// so no test meets an event left by another.
template <class Family>
class EventSemaphoreTest : public testing::Test {
  protected:
    using Event = typename Family::Event;
    typename Family::Reports d_reports;
    const std::string d_name = pymtest::uniqueName("event");
    const char* name() const { return d_name.c_str(); }
    std::string label(const char* operation) const {
        return std::string(Family::prefix) + "EventSemaphore::" + operation;
    }
};

using Families = testing::Types<pymtest::PymFamily, pymtest::OruFamily>;
TYPED_TEST_SUITE(EventSemaphoreTest, Families);

TYPED_TEST(EventSemaphoreTest, SecondCreationOfANameNeitherSignalsNorResetsIt) {
    using Event = typename TypeParam::Event;
    // Stays open to the end of the test and so keeps the named object alive between the two
    // children. Without it the second child would create a new event, signalled from the start,
    // and would pass for the wrong reason.
    Event first(this->name(), "ev");
    ASSERT_NE(first.getSema4Id(), 0u);
    // A new event starts signalled, so it is reset first; otherwise a second creation that
    // signalled it again could not be told from one that left it alone.
    ASSERT_EQ(first.reset(), 0);
    ChildProcess sees = spawnSelf(familyRole<TypeParam>("secondEventCreation").c_str(),
                                  {this->d_reports.describe(), this->d_name, false});
    ASSERT_EQ(sees.wait(), 0);
    // The wait leaves the event signalled, which is the state the second child has to find.
    EXPECT_EQ(first.wait(0), 0) << "the other process's post reached this event";
    ChildProcess again = spawnSelf(familyRole<TypeParam>("secondEventCreation").c_str(),
                                   {this->d_reports.describe(), this->d_name, true});
    EXPECT_EQ(again.wait(), 0);
}

TYPED_TEST(EventSemaphoreTest, NameIsFreshAndSignalledAfterTheLastHolderEnds) {
    using Event = typename TypeParam::Event;
    // An exiting holder runs its destructor, a killed one does not and leaves the closing of its
    // handle to the system. The name has to be free again after both.
    for (bool isKilled : {false, true}) {
        SCOPED_TRACE(isKilled ? "holder killed" : "holder exited");
        // A new name each round, so the second round cannot meet an object of the first.
        const std::string name = pymtest::uniqueName("fresh");
        SyncPipe toParent, toChild;
        ChildProcess holder = spawnSelf(familyRole<TypeParam>("resetEventHolder").c_str(),
                                        {this->d_reports.describe(), name, toParent, toChild});
        ASSERT_EQ(toParent.receive(), 1);
        if (isKilled) {
            EXPECT_EQ(holder.kill(), ChildProcess::killedStatus);
        } else {
            toChild.send();
            EXPECT_EQ(holder.wait(), 0);
        }
        // This process held no handle of the name until now, so nothing but the holder kept the
        // old object alive. Had that object survived, its reset state would make the wait below
        // return 1 instead of 0.
        Event event(name.c_str(), nullptr);
        EXPECT_EQ(event.wait(0), 0);
    }
}

TYPED_TEST(EventSemaphoreTest, WaitOfZeroAnswersAtOnceAndLeavesTheEventSignalled) {
    typename TypeParam::Event event;  // unnamed, signalled
    EXPECT_EQ(event.wait(0), 0);
    // The second wait tells a manual-reset event from an auto-reset one, where the first wait
    // would have used up the signal and this one would return 1.
    EXPECT_EQ(event.wait(0), 0);
    ASSERT_EQ(event.reset(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.wait(0), 1);
    // A loose bound: it shows that a zero wait does not block, and leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_EQ(event.post(), 0);
    EXPECT_EQ(event.wait(0), 0);
    EXPECT_EQ(event.wait(0), 0);
}

TYPED_TEST(EventSemaphoreTest, WaitOnAResetEventTimesOutAfterItsTime) {
    typename TypeParam::Event event;
    ASSERT_EQ(event.reset(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.wait(100), 1);
    // The limit is 90 ms for a wait of 100, so a timer that fires slightly early does not fail the
    // test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TYPED_TEST(EventSemaphoreTest, PostReleasesAWaiterInAnotherProcessBlockedWithoutLimit) {
    using Event = typename TypeParam::Event;
    Event event(this->name(), "ev");
    ASSERT_EQ(event.reset(), 0);
    SyncPipe toParent;
    ChildProcess waiter = spawnSelf(familyRole<TypeParam>("unlimitedEventWaiter").c_str(),
                                    {this->d_reports.describe(), this->d_name, toParent});
    ASSERT_EQ(toParent.receive(), 1);
    // The child reported just before its wait, so this gives it time to block. If the event had
    // let it through, it would most likely have ended by now and the next check would fail.
    pym::platform::sleepMs(50);
    EXPECT_FALSE(waiter.hasEnded());
    ASSERT_EQ(event.post(), 0);
    EXPECT_EQ(waiter.wait(), 0);
}

TYPED_TEST(EventSemaphoreTest, UnnamedEventIsAdoptedFromItsHoldersIdAndPid) {
    using Event = typename TypeParam::Event;
    SyncPipe toParent, toChild;
    ChildProcess holder = spawnSelf(familyRole<TypeParam>("unnamedEventHolder").c_str(),
                                    {this->d_reports.describe(), toParent, toChild});
    const int id = toParent.receive();
    // Checked before the cast, since -1 means that nothing was received and must not be taken for
    // an id.
    ASSERT_NE(id, -1) << "no handle came from the holder";
    // A handle's number has a meaning only inside the process that holds it, so the adoption needs
    // the pid as well.
    Event adopted(static_cast<typename TypeParam::Id>(id), holder.pid());
    ASSERT_NE(adopted.getSema4Id(), 0u);
    // A newly made event would be signalled and return 0; the time-out shows that this is the
    // holder's own object.
    EXPECT_EQ(adopted.wait(0), 1) << "the holder's reset shows";
    ASSERT_EQ(adopted.post(), 0);
    // Sent after the post, because the holder checks its event as soon as it is told to go on.
    toChild.send();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(this->d_reports.lines(), std::vector<std::string>{});
}

TYPED_TEST(EventSemaphoreTest, FailedAdoptionReportsTheStepAndLeavesTheObjectEmpty) {
    pymtest::expectFailedAdoptionsReported<TypeParam, typename TypeParam::Event>(
        this->label("") + TypeParam::prefix + "EventSemaphore(" + TypeParam::creationId + ",int)");
}

TYPED_TEST(EventSemaphoreTest, NullBaseNameGivesAnObjectWithoutAHandle) {
    typename TypeParam::Event event(nullptr, "ignored");
    EXPECT_EQ(event.getSema4Id(), 0u);
    // The result -1 marks a failed wait and differs from 1, which is a time-out.
    EXPECT_EQ(event.wait(0), -1);
}

// Names that do not fit the name buffer are refused, never cut: creation then fails like any
// failed creation and ends the process with status 1 after its report.
TYPED_TEST(EventSemaphoreTest, OverlongNameEndsTheProcessAfterTheCreationReport) {
    // With a capacity of 520 the base has 460 characters and the suffix 60. Each fits alone, but
    // together they make 520, one more than the 519 that leave room for the terminator.
    const std::string base(pym::semaphoreNameCapacity - 60, 'b');
    const std::string suffix(60, 's');
    ChildProcess creator = spawnSelf(familyRole<TypeParam>("overlongEventCreator").c_str(),
                                     {this->d_reports.describe(), base, suffix});
    EXPECT_EQ(creator.wait(), 1);
    // The report carries the label of the creation function, not of the constructor that the child
    // called.
    EXPECT_TRUE(pymtest::hasOneReport(
        this->d_reports.lines(),
        TypeParam::report(pymtest::literal(std::string("createEventSemaphore(char*,char*,") +
                                           TypeParam::creationId + "*)"),
                          "CreateEvent failed.  Error = " + std::to_string(pym::nameTooLongCode))))
        << testing::PrintToString(this->d_reports.lines());
}

// ---- the exported family only ----

TEST(PymEventSemaphore, CloseWithoutAHandleFailsWithItsReport) {
    pymtest::PymFamily::Reports reports;
    PymEventSemaphore event(nullptr, nullptr);
    // Closing an empty object is a failure in this family; the Oru family returns 0 for the same
    // call.
    EXPECT_EQ(event.close(), -1);
    EXPECT_EQ(reports.lines(),
              std::vector<std::string>{"PymEventSemaphore::close: Close failed.  Error = " +
                                       std::to_string(pym::noHandleCode)});
}

TEST(PymEventSemaphore, OpenReachesAnExistingEventAndEndsTheProcessForAMissingOne) {
    pymtest::PymFamily::Reports reports;
    const std::string name = pymtest::uniqueName("open");
    PymEventSemaphore creator(name.c_str(), "ev");
    ASSERT_EQ(creator.reset(), 0);
    PymEventSemaphore opener(nullptr, nullptr);
    ASSERT_EQ(opener.open(name.c_str(), "ev"), 0);
    // The creator did the reset, so the 1 here, and the 0 after the creator's post, show that both
    // objects reach one event.
    EXPECT_EQ(opener.wait(0), 1);
    ASSERT_EQ(creator.post(), 0);
    EXPECT_EQ(opener.wait(0), 0);

    // The event with the suffix "ev" still exists, but the child opens the same base with another
    // suffix, which is a different name. It needs a process of its own because the failing open
    // ends it.
    ChildProcess missing = spawnSelf("missingEventOpener", {name});
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_TRUE(pymtest::hasOneReport(reports.lines(),
                                      pymtest::literal("PymEventSemaphore::open(char*,char*): ") +
                                          "OpenEvent failed.  Error code = \\d+"))
        << testing::PrintToString(reports.lines());
}

TEST(PymEventSemaphore, AssignmentSharesTheHandle) {
    PymEventSemaphore event;
    PymEventSemaphore copy(nullptr, nullptr);
    copy = event;
    // Equal ids mean that the assignment copied the handle's number and did not duplicate the
    // handle.
    EXPECT_EQ(copy.getSema4Id(), event.getSema4Id());
    ASSERT_EQ(copy.reset(), 0);
    // The event was created signalled, so this time-out can come only from the reset made through
    // the copy.
    EXPECT_EQ(event.wait(0), 1);
    copy = PymEventSemaphore(nullptr, nullptr);  // only one of the two may close the handle
}

// ---- the library's own family only ----

TEST(OruEventSemaphore, TracesEachHandleActedOnAndEachWaitsOutcome) {
    pymtest::TraceCapture capture(OruTrace::fieldFunction, 4);
    // Lives outside the block because the expected lines need the id after the event is gone.
    std::string id;
    {
        // The inner scope destroys the event before the capture is read, so the destructor's and
        // close's lines are in it.
        OruEventSemaphore event;
        id = std::to_string(event.getSema4Id());
        event.reset();
        event.wait(0);
        event.post();
        event.wait(0);
    }
    const std::string is = " d_sema4Id = " + id;
    // Each wait leaves two lines, one with the handle on entry and one with the outcome: the first
    // follows the reset and times out, the second follows the post and succeeds.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "D OruEventSemaphore::OruEventSemaphore()" + is,
                                   "D OruEventSemaphore::reset" + is,
                                   "D OruEventSemaphore::wait(int)" + is,
                                   "D OruEventSemaphore::wait(int) timeout occurred",
                                   "D OruEventSemaphore::post" + is,
                                   "D OruEventSemaphore::wait(int)" + is,
                                   "D OruEventSemaphore::wait(int) wait succeeded",
                                   "D OruEventSemaphore::~OruEventSemaphore()" + is,
                                   "D OruEventSemaphore::close" + is,
                               }));
}

TEST(OruEventSemaphore, CloseWithoutAHandleSucceeds) {
    OruEventSemaphore event(nullptr, nullptr);
    EXPECT_EQ(event.close(), 0);
}

// ---- object names ----

// The longest shared resource name (259 characters) takes a suffix as long; together at most
// 519 characters.
TEST(SemaphoreName, BaseAndSuffixTogetherHoldAtMost519Characters) {
    struct Case {
        const char* name;
        const char* base;
        const char* suffix;
        pym::SemaphoreName expected;
        const char* expectedText;
    };
    // The lengths below are written out for this capacity, 519 characters and a terminator. A
    // changed capacity stops the build here instead of leaving the limit cases beside the limit.
    static_assert(pym::semaphoreNameCapacity == 520);
    // These strings are named and not temporaries because the table keeps their c_str() pointers
    // until the loop ends.
    const std::string base259(259, 'b');
    const std::string suffix259(259, 's');
    const std::string base519(519, 'b');
    const std::string base518(518, 'b');
    const std::string base520(520, 'b');
    const std::string expected259 = base259 + "init";
    const std::string expected519 = base518 + "s";
    const std::string expected259And259 = base259 + suffix259;
    // Either side of the limit: 259 + 259 = 518 and 518 + 1 = 519 still fit, while 519 + 1 = 520
    // is refused, as is a base of 520 on its own.
    const Case cases[] = {
        {"null base: no name", nullptr, "sem", pym::SemaphoreName::none, ""},
        {"null suffix adds nothing", "ORUINI", nullptr, pym::SemaphoreName::built, "ORUINI"},
        {"no separator", "ORUINI", "init", pym::SemaphoreName::built, "ORUINIinit"},
        {"longest shared resource name and a suffix", base259.c_str(), "init",
         pym::SemaphoreName::built, expected259.c_str()},
        {"259 in the base and 259 in the suffix", base259.c_str(), suffix259.c_str(),
         pym::SemaphoreName::built, expected259And259.c_str()},
        {"519 in the base", base519.c_str(), "", pym::SemaphoreName::built, base519.c_str()},
        {"519 in both", base518.c_str(), "s", pym::SemaphoreName::built, expected519.c_str()},
        {"520 in both", base519.c_str(), "s", pym::SemaphoreName::tooLong, ""},
        {"520 in the base", base520.c_str(), nullptr, pym::SemaphoreName::tooLong, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[pym::semaphoreNameCapacity];
        // The filler shows that the function itself writes the empty text for a missing or
        // overlong name; an untouched buffer would not even be terminated.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(pym::buildSemaphoreName(c.base, c.suffix, buffer), c.expected);
        EXPECT_STREQ(buffer, c.expectedText);
    }
}

}  // namespace
