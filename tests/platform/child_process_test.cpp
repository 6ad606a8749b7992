// The tests' own child processes: a role runs in a fresh run of the test executable, gets its
// arguments unchanged, talks over inherited pipes, and its end is told by a bounded wait.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/platform_test_support.h"

namespace {

using pymtest::ChildProcess;
using pymtest::SyncPipe;

PYM_CHILD_ROLE(exitWithArgument) {
    return static_cast<int>(args.number(0));
}

// Each text goes out as its byte count followed by its bytes, so "plain" is 5 and then five
// numbers. The closing -2 can be neither a length nor the -1 that a timed-out receive gives.
PYM_CHILD_ROLE(echoArguments) {
    SyncPipe out = args.pipe(0);
    // Argument 0 is the pipe itself, so the texts start at 1.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& text = args.text(i);
        out.send(static_cast<int>(text.size()));
        // Bytes pass through unsigned char, since a signed char above 127 would go out negative
        // and could look like one of the marks.
        for (char c : text)
            out.send(static_cast<unsigned char>(c));
    }
    out.send(-2);
    return 0;
}

// The question pipe serves twice: for the number to answer, then as something to block on.
PYM_CHILD_ROLE(answerThenWait) {
    SyncPipe question = args.pipe(0);
    SyncPipe answer = args.pipe(1);
    int value = question.receive();
    answer.send(value + 1);
    // Stays until killed, or ends by itself long after any test's bound.
    return question.receive(60000) == -1 ? 3 : 4;
}

// The test hands over two arguments, so index 5 must end the process inside text(). Status 0 would
// mean that the read had gone through.
PYM_CHILD_ROLE(readMissingArgument) {
    (void)args.text(5);
    return 0;
}

TEST(ChildProcess, ReportsTheRolesExitStatus) {
    for (int status : {0, 1, 7, 42}) {
        EXPECT_EQ(pymtest::runSelf("exitWithArgument", {status}), status) << status;
    }
}

TEST(ChildProcess, HandsArgumentsOverUnchanged) {
    const std::vector<std::string> texts = {"plain",        "with space", "",
                                            "a \"quoted\" one", "back\\slash\\", "trailing\\\\",
                                            "tab\there"};
    SyncPipe out;
    // The pipe must come first, because the role looks for it at index 0.
    std::vector<pymtest::ChildArg> arguments{out};
    for (const std::string& t : texts)
        arguments.emplace_back(t);
    ChildProcess child = pymtest::spawnSelf("echoArguments", arguments);
    for (const std::string& expected : texts) {
        int length = out.receive();
        // A wrong length stops the test here, as the reads after it would be out of step with the
        // child.
        ASSERT_EQ(length, static_cast<int>(expected.size())) << expected;
        std::string seen;
        for (int i = 0; i < length; ++i)
            seen += static_cast<char>(out.receive());
        EXPECT_EQ(seen, expected);
    }
    // Getting the end mark next shows that no extra argument arrived.
    EXPECT_EQ(out.receive(), -2);
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, TalksBothWaysAndIsKilledOnRequest) {
    SyncPipe question, answer;
    ChildProcess child = pymtest::spawnSelf("answerThenWait", {question, answer});
    EXPECT_GT(child.pid(), 0);
    question.send(41);
    EXPECT_EQ(answer.receive(), 42);
    // Having answered, the child is blocked in its second receive, so it must still be running.
    EXPECT_FALSE(child.hasEnded());
    EXPECT_EQ(child.kill(), ChildProcess::killedStatus);
    EXPECT_TRUE(child.hasEnded());
    // The status can be asked for again after the end has been collected.
    EXPECT_EQ(child.wait(), ChildProcess::killedStatus);
}

TEST(ChildProcess, AnOverrunningChildIsKilledAtTheBound) {
    SyncPipe question, answer;
    ChildProcess child = pymtest::spawnSelf("answerThenWait", {question, answer});
    question.send(0);
    // The answer shows that the child is up and past its first receive, so the 200 ms below are
    // spent on a child that would stay for a minute.
    ASSERT_EQ(answer.receive(), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(200), -1);
    EXPECT_GE(pymtest::elapsedMs(start), 190);  // it waited, to within clock rounding
    EXPECT_TRUE(child.hasEnded());
}

TEST(ChildProcess, AReceiveWithNothingSentTimesOut) {
    SyncPipe pipe;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pipe.receive(100), -1);
    EXPECT_GE(pymtest::elapsedMs(start), 90);
}

TEST(ChildProcess, AnArgumentNotGivenEndsTheChildWithItsOwnStatus) {
    EXPECT_EQ(pymtest::runSelf("readMissingArgument", {"only", "two"}), 120);
}

}  // namespace
