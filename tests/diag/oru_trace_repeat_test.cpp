// oru_trace_repeat_test.cpp - identical records in a row are counted, not written: which
// records count as identical, when the count goes out, and that a forked child counts its own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diag/oru_trace.h"
#include "diag/oru_trace_config.h"
#include "support/child_process.h"
#include "support/report_capture.h"

namespace {

using pymtest::TraceCapture;

// Feeds short runs of trace calls to a capture and compares its complete output, so an extra or
// misplaced count line fails a test just as a wrong one does. linesAfter gives a sequence a
// capture of its own, which keeps the table's cases independent of one another. The other tests
// call oruTraceCall directly, because their results turn on elapsed time, on the release of the
// file lock or on a fork. A count still running is not in the output yet, so a test has to end the
// run or flush it before it can read the count.
struct Call {
    int level;
    const char* component;
    const char* label;
    const char* message;
};

// Records carry the component and the label, so each line shows level, component, label and
// message.
std::vector<std::string> linesAfter(const std::vector<Call>& calls, bool flushAtEnd) {
    // Level 4 admits the table's level 2 record, which a lower limit of 1 would drop before it
    // could show that the level is compared.
    TraceCapture capture(OruTrace::fieldComponent | OruTrace::fieldFunction, 4);
    for (const Call& c : calls)
        oruTraceCall(&capture.trace(), c.level, c.component, c.label, "pym", __LINE__, 1, "%s",
                     c.message);
    if (flushAtEnd)
        flushOruTraceRepeats(&capture.trace(), 1);
    return capture.lines();
}

TEST(OruTraceRepeat, IdenticalRecordsInARowAreCountedAndTheCountWrittenBeforeTheNextOne) {
    const Call a{1, "pym", "f()", "server is not alive"};
    struct Case {
        const char* name;
        std::vector<Call> calls;
        bool flushAtEnd;
        std::vector<std::string> expected;
    };
    // A count leaves out the record already written: three times a gives the record and "repeated
    // 2 times". The count line carries the label of the run, f(), not that of the record that
    // ended it, g().
    const Case cases[] = {
        {"a different record ends the run",
         {a, a, a, {1, "pym", "g()", "next"}},
         false,
         {"E pym f() server is not alive", "E pym f() last record repeated 2 times",
          "E pym g() next"}},
        {"a run still counting is written when flushed",
         {a, a},
         true,
         {"E pym f() server is not alive", "E pym f() last record repeated 1 times"}},
        {"nothing to flush writes nothing", {a}, true, {"E pym f() server is not alive"}},
        {"another level is another record",
         {a, {2, "pym", "f()", "server is not alive"}},
         false,
         {"E pym f() server is not alive", "W pym f() server is not alive"}},
        {"another component is another record",
         {a, {1, "sem", "f()", "server is not alive"}},
         false,
         {"E pym f() server is not alive", "E sem f() server is not alive"}},
        {"another label is another record",
         {a, {1, "pym", "g()", "server is not alive"}},
         false,
         {"E pym f() server is not alive", "E pym g() server is not alive"}},
        {"another message is another record",
         {a, {1, "pym", "f()", "server is alive"}, a},
         false,
         {"E pym f() server is not alive", "E pym f() server is alive",
          "E pym f() server is not alive"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesAfter(c.calls, c.flushAtEnd), c.expected);
    }
}

TEST(OruTraceRepeat, OnceTheSecondIsOverTheCountAndTheRecordAreWrittenAgain) {
    TraceCapture capture(OruTrace::fieldFunction, 1);
    auto trace = [&] { oruTraceCall(&capture.trace(), 1, "pym", "f()", "pym", 1, 1, "again"); };
    trace();
    trace();
    trace();
    // The pause outlasts the second. The fourth call therefore writes the count of calls two and
    // three and then its own record, while the fifth starts a new count of one that is not in the
    // output yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    trace();
    trace();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"E f() again",
                                                         "E f() last record repeated 2 times",
                                                         "E f() again"}));
    // The file lock's release at unload writes what is still counted.
    releaseOruTraceLock(capture.trace());
    EXPECT_EQ(capture.lines().back(), "E f() last record repeated 1 times");
}

#if !defined(_WIN32)  // what a forked child inherits: fork is Linux's
TEST(OruTraceRepeat, AForkedChildWritesItsOwnFirstRecordAndTheParentKeepsItsCount) {
    TraceCapture capture(OruTrace::fieldFunction, 1);
    auto trace = [&] { oruTraceCall(&capture.trace(), 1, "pym", "f()", "pym", 1, 1, "same"); };
    trace();
    trace();
    // At the fork the parent has one record written and one counted. The child must neither write
    // that inherited count nor take its first record for a repeat, so its two calls give a record
    // and a count of 1.
    pymtest::ChildProcess child([&] {
        capture.reopenInChild();
        trace();
        trace();
        flushOruTraceRepeats(&capture.trace(), 1);
        return 0;
    });
    // Waiting before the flush fixes the order of the lines: the child's record and count stand
    // before the parent's count.
    ASSERT_EQ(child.wait(), 0);
    flushOruTraceRepeats(&capture.trace(), 1);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"E f() same", "E f() same",
                                        "E f() last record repeated 1 times",
                                        "E f() last record repeated 1 times"}));
}
#endif

}  // namespace
