// oru_trace_test.cpp - the trace call: exact records and header lines, level filtering, the
// file lock (taken, skipped, abandoned) and whole lines from several processes.
#include "diag/oru_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/report_capture.h"

namespace {

using pymtest::ChildProcess;
using pymtest::SyncPipe;
using pymtest::TraceCapture;

// Sends records through the trace call into captures with chosen fields and levels, and compares
// the lines exactly, or by pattern where the date or a process id varies. The lock tests add a
// second thread or child processes that compete for the same mutex. Children get the mutex name,
// and where they write also the capture's description, as arguments, and answer through a pipe or
// their exit status. A test or child that puts a mutex into d_plock lends it to the trace and
// takes the pointer back at its end.
constexpr std::uint32_t allFields = 0x7f;

// With the callers' "% 5d" a value is padded to five columns and keeps a blank in the place of a
// minus sign: 42 becomes three blanks and 42, and 123456 becomes a blank and six digits.
std::string pidText(const char* format, int value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

TEST(OruTrace, WithoutAFileWritesNothing) {
    OruTrace trace;  // as built when the library loads, before it is configured
    EXPECT_EQ(trace.d_pfile, nullptr);
    EXPECT_EQ(trace.d_maxLevel, 1);
    EXPECT_EQ(trace.d_defaultLevel, 1);
    EXPECT_EQ(trace.d_fields, 0x19u);
    // Level 1 passes the initial limit of 1, so it is the missing file that stops this record, not
    // the level.
    oruTraceCall(&trace, 1, "pym", "f()", "pym", 1, 1, "nothing %d", 1);
    EXPECT_EQ(trace.d_pfile, nullptr);
}

struct RecordCase {
    const char* name;
    std::uint32_t fields;
    int level;
    const char* component;
    std::string expected;
};

TEST(OruTrace, RecordCarriesTheEnabledFieldsInTheirOrder) {
    const int pid = pym::platform::currentProcessId();
    const int tid = pym::platform::currentThreadId();
    // Levels 1 to 4 appear as the letters E, W, T and D. The letter and the message are written
    // even when no field is enabled, and the component is cut to three characters, "semaphores" to
    // "sem".
    const RecordCase cases[] = {
        {"no fields", 0, 3, "pym", "T message 7"},
        {"component cut to three", OruTrace::fieldComponent, 2, "semaphores", "W sem message 7"},
        {"label, source, line", 0x70, 4, "pym", "D f(int) pymshm 1234 message 7"},
        {"pid and thread id padded", 0x06, 1, "pym",
         "E " + pidText("% 5d", pid) + " " + pidText("% 5d", tid) + " message 7"},
        {"all but the date", allFields & ~OruTrace::fieldDateTime, 1, "pym",
         "E pym " + pidText("% 5d", pid) + " " + pidText("% 5d", tid) +
             " f(int) pymshm 1234 message 7"},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture capture(c.fields);
        oruTraceCall(&capture.trace(), c.level, c.component, "f(int)", "pymshm", 1234, 1,
                     "message %d", 7);
        ASSERT_EQ(capture.lines(), std::vector<std::string>{c.expected});
    }
}

TEST(OruTrace, InitialSettingsWriteErrorsOnlyWithLetterDateComponentLabelAndMessage) {
    TraceCapture capture(OruTrace::defaultFields, 1);  // the initial levels
    std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // The macro names no trace object, yet its records are expected in the capture, so a capture
    // must exist before the macro is used here.
    PYM_TRACE(2, "PymAllocationBlock::allocate(size_t)", "pym", "a warning is not written");
    PYM_TRACE(4, "PymAllocationBlock::allocate(size_t)", "pym", "nor is detail");
    PYM_TRACE(1, "PymAllocationBlock::allocate(size_t)", "pym", "not found");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(lines[0], m,
                         std::regex(R"(E (\d\d)/(\d\d)/(\d\d)-\d\d:\d\d:\d\d\.\d\d\d )"
                                    R"(pym PymAllocationBlock::allocate\(size_t\) not found)")))
        << lines[0];
    // tm_mon counts from 0 and tm_year from 1900, so 11 and 126 must appear as 12 and 26. The day
    // is matched only as two digits. The clock was read before the record was written, so a month
    // changing in between would fail the check.
    EXPECT_EQ(std::stoi(m[1]), local.tm_mon + 1);
    EXPECT_EQ(std::stoi(m[3]), local.tm_year % 100);
}

struct HeaderCase {
    std::uint32_t fields;
    const char* expected;
};

TEST(OruTrace, HeaderLineNamesTheEnabledColumns) {
    // Fields are single bits: 0x62 is 0x02, 0x20 and 0x40, which select the process id, the source
    // name and the line number. The severity column and the message column stay even with 0.
    const HeaderCase cases[] = {
        {0, "S|-Message--->\n"},
        {0x19, "S|------ Date-Time-----|Com|-Function-|-Message--->\n"},
        {allFields,
         "S|------ Date-Time-----|Com|-PID-|-Thd-|-Function-|-FileName-|-Line#-|-Message--->\n"},
        {0x62, "S|-PID-|-FileName-|-Line#-|-Message--->\n"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.fields);
        char buffer[oruTraceHeaderCapacity];
        // The returned length includes the line's newline but not the terminating null.
        EXPECT_EQ(buildOruTraceHeader(c.fields, buffer), std::strlen(c.expected));
        EXPECT_STREQ(buffer, c.expected);
    }
}

struct LevelCase {
    const char* name;
    int defaultLevel;
    int componentLevel;  // 0: the component has no entry
    int level;
    bool isWritten;
};

TEST(OruTrace, ComponentEntryOrDefaultLevelDecides) {
    // A component's entry replaces the default; the two are not combined. With default 4 and entry
    // 1 a warning is refused, where the higher of the two would admit it. With default 1 and entry
    // 4 detail is admitted, where the lower would refuse it.
    const LevelCase cases[] = {
        {"default admits its level", 2, 0, 2, true},
        {"default refuses a finer level", 2, 0, 3, false},
        {"entry at 1 writes errors although default is 4", 4, 1, 1, true},
        {"entry at 1 refuses warnings although default is 4", 4, 1, 2, false},
        {"entry admits more than the default", 1, 4, 4, true},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture capture(0, c.defaultLevel);
        // At level 3 this entry would wrongly admit the second case's record, whose default is 2,
        // if it were applied to "pym".
        capture.trace().setComponentLevel("sem", 3);  // another component's entry is ignored
        if (c.componentLevel)
            capture.trace().setComponentLevel("pym", c.componentLevel);
        oruTraceCall(&capture.trace(), c.level, "pym", "f()", "pym", 1, 1, "x");
        EXPECT_EQ(capture.lines().size(), c.isWritten ? 1u : 0u);
    }
}

TEST(OruTrace, OverlongLabelIsCutAtThePrefixBufferAndTheMessageKept) {
    TraceCapture capture(OruTrace::fieldFunction);
    const std::string label(3000, 'x');
    const std::string message(2000, 'm');
    oruTraceCall(&capture.trace(), 1, "pym", label.c_str(), "pym", 1, 1, "%s", message.c_str());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The prefix holds 1023 characters. The letter and its blank take 2, which leaves 1021 of the
    // label's 3000, and the blank that otherwise follows the label is cut too, so the message
    // comes directly after the last x.
    EXPECT_EQ(lines[0], "E " + std::string(1023 - 2, 'x') + message);
}

TEST(OruTrace, TheLockFlagDecidesWhetherARecordWaitsForTheFileLock) {
    TraceCapture capture(0, 1);
    OruMutexSemaphore lock;
    capture.trace().d_plock = &lock;
    ASSERT_EQ(lock.wait(-1), 0);  // this thread holds the file lock

    oruTraceCall(&capture.trace(), 1, "sem", "f()", "orusemnt", 1, 0, "without the lock");
    EXPECT_EQ(capture.lines().size(), 1u);

    // The waiting record needs a thread of its own, because this thread must stay free to release
    // the lock that the record waits for.
    std::atomic<bool> isDone{false};
    std::thread writer([&] {
        oruTraceCall(&capture.trace(), 1, "pym", "f()", "pym", 1, 1, "with the lock");
        isDone = true;
    });
    // This pause has to stay shorter than oruTraceLockWaitMs. After one such wait a record goes
    // out without the lock, and isDone would be true although the record did wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(isDone);
    EXPECT_EQ(capture.lines().size(), 1u);
    ASSERT_EQ(lock.release(), 0);
    writer.join();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"E without the lock", "E with the lock"}));
    EXPECT_EQ(lock.wait(0), 0) << "the writer gave the lock back";
    lock.release();
    // The mutex is declared after the capture and so destroyed before it. Clearing the pointer
    // keeps the trace from being left with a dangling lock while the capture is torn down.
    capture.trace().d_plock = nullptr;
}

// Owns the trace lock of the name given, says so and stays until killed.
PYM_CHILD_ROLE(traceLockHolder) {
    OruMutexSemaphore lock(args.text(0).c_str(), "log", OruSemOwned);
    // Sent only after the constructor has asked for ownership, so the parent does not go on too
    // early. The loop never ends, so the mutex is not given up by a destructor and the kill finds
    // it still held.
    args.pipe(1).send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// Status 0 when the trace lock of the name given is free.
PYM_CHILD_ROLE(freeTraceLockTaker) {
    // Asking from a separate process shows that the test's own process no longer holds the mutex.
    // The wait of 0 makes a held lock fail at once instead of blocking.
    OruMutexSemaphore again(args.text(0).c_str(), "log", OruSemUnowned);
    return again.wait(0) == 0 ? 0 : 1;
}

// Writer `w` into its parent's capture: `records` records of 200 times its letter, through the
// file lock or not.
PYM_CHILD_ROLE(traceLineWriter) {
    pymtest::TraceCapture capture(args.text(0));
    OruMutexSemaphore lock(args.text(1).c_str(), "log", OruSemUnowned);
    // The lock is attached in both modes, so the flag passed with a record is the one difference
    // between them.
    capture.trace().d_plock = &lock;
    const int w = static_cast<int>(args.number(2));
    const int recordsEach = static_cast<int>(args.number(3));
    const int useLock = static_cast<int>(args.number(4));
    const std::string filler(200, static_cast<char>('a' + w));
    for (int i = 0; i < recordsEach; ++i)
        oruTraceCall(&capture.trace(), 1, "pym", "f()", "pym", 1, useLock, "%d %s", i,
                     filler.c_str());
    capture.trace().d_plock = nullptr;
    return 0;
}

TEST(OruTrace, LockAbandonedByAKilledWriterIsTakenOverAndGivenBack) {
    const std::string name = pymtest::uniqueName("tracelock");
    TraceCapture capture(OruTrace::fieldComponent | OruTrace::fieldFunction, 1);
    SyncPipe toParent;
    ChildProcess holder = pymtest::spawnSelf("traceLockHolder", {name, toParent});
    ASSERT_EQ(toParent.receive(), 1);
    // Opened while the holder is still alive. On Windows a named mutex disappears with its last
    // handle, so one opened after the kill would be new and not abandoned.
    OruMutexSemaphore lock(name.c_str(), "log", OruSemUnowned);
    capture.trace().d_plock = &lock;
    EXPECT_EQ(holder.kill(), ChildProcess::killedStatus);

    oruTraceCall(&capture.trace(), 1, "pym", "f()", "pym", 1, 1, "after the holder died");
    // The wait that meets the abandoned mutex reports this through the same trace, and it runs
    // before the record is written, so the report and its blank line come first. The record must
    // follow all the same.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "E sem OruMutexSemaphore::wait(int milliSeconds) WaitForSingleObject failed.  "
                  "Error code = 128",
                  "", "E pym f() after the holder died"}));
    ChildProcess next = pymtest::spawnSelf("freeTraceLockTaker", {name});
    EXPECT_EQ(next.wait(), 0) << "the lock was released after the record";
    capture.trace().d_plock = nullptr;
}

// Into its parent's capture, through the file lock of the name given: 40 records, then status 0
// when they took one wait for the lock and a little, not a wait each.
PYM_CHILD_ROLE(recordsBesideAStoppedHolder) {
    pymtest::TraceCapture capture(args.text(0));
    OruMutexSemaphore lock(args.text(1).c_str(), "log", OruSemUnowned);
    capture.trace().d_plock = &lock;
    const auto start = std::chrono::steady_clock::now();
    // The index keeps neighbouring messages different. Equal records in a row would be counted
    // instead of written, and the parent would not find its 40 lines.
    for (int i = 0; i < 40; ++i)
        oruTraceCall(&capture.trace(), 1, "pym", "f()", "pym", 1, 1, "record %d", i);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    capture.trace().d_plock = nullptr;
    std::fprintf(stderr, "40 records in %lld ms\n", static_cast<long long>(tookMs));
    // The lower bound shows that the first record did wait for the lock. The upper bound allows
    // less than two waits and a second, far below the 40 waits that a wait for each record would
    // take.
    return tookMs >= oruTraceLockWaitMs && tookMs < 2 * oruTraceLockWaitMs + 1000 ? 0 : 1;
}

// A writer that keeps the file lock (stopped, or hung) holds no other process's records back
// for longer than one wait: they go out without the lock, and the next ones do not wait at all
// until the lock is free again.
TEST(OruTrace, AWriterStoppedHoldingTheFileLockHoldsBackNoRecord) {
    const std::string name = pymtest::uniqueName("stoppedtracelock");
    TraceCapture capture(OruTrace::fieldComponent | OruTrace::fieldFunction, 1);
    SyncPipe toParent;
    ChildProcess holder = pymtest::spawnSelf("traceLockHolder", {name, toParent});
    ASSERT_EQ(toParent.receive(), 1);
    // A stopped process still exists, so its mutex stays owned and is not abandoned. That is why
    // other writers can only run out their wait here.
    ASSERT_TRUE(holder.stop());
    EXPECT_EQ(pymtest::runSelf("recordsBesideAStoppedHolder", {capture.describe(), name}, 10000),
              0);
    EXPECT_EQ(capture.lines().size(), 40u);

    // Once the holder has gone, records take the lock again and give it back.
    EXPECT_EQ(holder.kill(), ChildProcess::killedStatus);
    OruMutexSemaphore lock(name.c_str(), "log", OruSemUnowned);
    capture.trace().d_plock = &lock;
    oruTraceCall(&capture.trace(), 1, "pym", "f()", "pym", 1, 1, "after the holder");
    // Looks for the one line instead of comparing the whole output, since taking over the killed
    // holder's mutex can add a report of its own.
    EXPECT_TRUE(capture.has("E pym f() after the holder"));
    ChildProcess next = pymtest::spawnSelf("freeTraceLockTaker", {name});
    EXPECT_EQ(next.wait(), 0) << "the lock was released after the record";
    capture.trace().d_plock = nullptr;
}

// Several processes append to one file; every record must arrive as a whole line, with the file
// lock and without it (as the semaphore layer writes).
TEST(OruTrace, RecordsFromSeveralProcessesAreWholeLines) {
    constexpr int writers = 4;
    constexpr int recordsEach = 300;
    for (int useLock : {1, 0}) {
        SCOPED_TRACE(useLock ? "with the file lock" : "without the file lock");
        const std::string name = pymtest::uniqueName("wholelines");
        TraceCapture capture(OruTrace::fieldProcessId, 1);
        std::vector<ChildProcess> children;
        for (int w = 0; w < writers; ++w) {
            children.push_back(pymtest::spawnSelf(
                "traceLineWriter", {capture.describe(), name, w, recordsEach, useLock}));
        }
        for (ChildProcess& c : children)
            ASSERT_EQ(c.wait(), 0);

        // Maps a process id to the index its next record must carry, and a new id starts at 0.
        // Records of different processes may alternate freely, but within one process 0, 1, 2
        // passes and 0, 2 fails, which reveals lost or reordered records.
        std::map<int, int> nextIndex;
        // The captured letter and 199 repeats of it make up the 200 characters of the filler. A
        // line with another writer's letters mixed in, or cut short, does not match.
        const std::regex record(R"(E +(\d+) (\d+) ([a-z])\3{199})");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * recordsEach));
        for (const std::string& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, record)) << line;
            int& expected = nextIndex[std::stoi(m[1])];
            EXPECT_EQ(std::stoi(m[2]), expected++);
        }
        EXPECT_EQ(nextIndex.size(), static_cast<std::size_t>(writers));
    }
}

}  // namespace
