// pymctl against a live server: every subcommand run as a real process, each test with a
// shared resource name and settings directory of its own, every run bounded in time, and the
// server shut down at the end. On Windows the settings are the machine's registry key, which a
// test cannot make its own: the tests that change settings are Linux's.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dump_report.h"
#include "support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// finish() hands out a copy of this. Both texts hold what was read since the program began,
// including what waitFor() took in. On Linux a program ended by a signal gets 128 plus its number,
// so one ended by kill() reads 137 (128 + 9) and stays distinct from the deadline's -1.
struct Outcome {
    int code = -1;  ///< exit status; -1 when killed at its deadline
    std::string out;
    std::string err;
};

#if defined(_WIN32)
/// One program run with its standard streams on pipes; killed when it overruns its deadline.
/// Its text output comes in text mode, lines ending in CR LF; they are read as LF.
class ToolRun {
  public:
    // Makes three pipes, starts the program with their far ends as its standard handles and keeps
    // the near ends. The program runs in `directory`, so relative paths in its arguments resolve
    // there. A failure here aborts the whole test process.
    ToolRun(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& directory) {
        HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&childIn, &d_in, &inherited, 0) ||
            !::CreatePipe(&d_out, &childOut, &inherited, 0) ||
            !::CreatePipe(&d_err, &childErr, &inherited, 0))
            abort();
        // This process's ends stay here.
        for (HANDLE own : {d_in, d_out, d_err})
            ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
        std::string commandLine = "\"" + program + "\"";
        // Windows passes one command line, not a list, so every argument is quoted and inner
        // quotes are escaped: a"b goes out as "a\"b". Quoting them all also keeps an argument with
        // spaces whole and an empty one present.
        for (const std::string& a : arguments) {
            commandLine += " \"";
            for (char c : a)
                commandLine += c == '"' ? std::string("\\\"") : std::string(1, c);
            commandLine += "\"";
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = childErr;
        PROCESS_INFORMATION info{};
        // The TRUE lets the program inherit the handles named in `startup`. The command line goes
        // in through data() because the call requires a buffer it may write to.
        if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                              nullptr, directory.c_str(), &startup, &info))
            abort();
        ::CloseHandle(info.hThread);
        d_process = info.hProcess;
        d_pid = static_cast<int>(info.dwProcessId);
        // The program has its own copies now. If this process kept the writing ends open, the
        // pipes would never report that their writer has gone, and pump() would run to its
        // deadline on every run.
        for (HANDLE theirs : {childIn, childOut, childErr})
            ::CloseHandle(theirs);
    }
    // A run that finish() has not seen to its end is terminated, so a test that returns early
    // leaves no program behind. The wait comes before the handle is closed, so the program is
    // normally gone when the destructor returns.
    ~ToolRun() {
        closeInput();
        closeOutput();
        if (d_err)
            ::CloseHandle(d_err);
        if (!d_reaped)
            ::TerminateProcess(d_process, pymtest::ChildProcess::killedStatus);
        ::WaitForSingleObject(d_process, 20000);
        ::CloseHandle(d_process);
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    int pid() const { return d_pid; }
    // WriteFile blocks while the pipe is full, and nothing reads the program's output meanwhile.
    // So this suits programs that take their input before printing more than a pipe can hold. It
    // returns quietly when the program has closed its end.
    void write(const std::string& data) {
        for (std::size_t done = 0; done < data.size();) {
            DWORD n = 0;
            if (!::WriteFile(d_in, data.data() + done, static_cast<DWORD>(data.size() - done), &n,
                             nullptr) ||
                n == 0)
                return;
            done += n;
        }
    }
    // The null handle marks the stream as ended: pump() then skips it, and a second close does
    // nothing.
    void closeOutput() {
        if (d_out)
            ::CloseHandle(d_out);
        d_out = nullptr;
    }
    void closeInput() {
        if (d_in)
            ::CloseHandle(d_in);
        d_in = nullptr;
    }
    /// Ends the program at once, as SIGKILL does.
    void kill() { ::TerminateProcess(d_process, pymtest::ChildProcess::killedStatus); }
    // Searches all the text gathered so far, so words that arrived during an earlier call are
    // found without reading again. False also means that both streams ended without the text.
    bool waitFor(const std::string& text, int timeoutMs = 20000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (d_outcome.out.find(text) == std::string::npos &&
               d_outcome.err.find(text) == std::string::npos) {
            if (!pump(deadline))
                return false;
        }
        return true;
    }
    // Closing the input comes first, since a client or a `reserve` runs until its input ends. Both
    // streams are then drained before the wait, because a program blocked on a full pipe could not
    // exit. Calling it again returns the same exit code.
    Outcome finish(int timeoutMs = 20000) {
        closeInput();
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pump(deadline)) {
        }
        if (!d_reaped) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left is held at 0 or more: a negative count converted to DWORD would become
            // a wait of many days, or an endless one for -1.
            if (::WaitForSingleObject(d_process, static_cast<DWORD>(std::max<long long>(
                                                     0, left.count()))) != WAIT_OBJECT_0) {
                ::TerminateProcess(d_process, pymtest::ChildProcess::killedStatus);
                ::WaitForSingleObject(d_process, pymtest::ChildProcess::defaultTimeoutMs);
                d_outcome.code = -1;
            } else {
                DWORD code = 0;
                ::GetExitCodeProcess(d_process, &code);
                d_outcome.code = static_cast<int>(code);
            }
            d_reaped = true;
        }
        // Erasing one character at the match drops the CR and keeps the LF: "a\r\nb" becomes
        // "a\nb". This is done at the end, so a text given to waitFor() is compared with the
        // unconverted output.
        for (std::string* text : {&d_outcome.out, &d_outcome.err})
            for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;)
                text->erase(at, 1);
        return d_outcome;
    }

  private:
    /// Reads what is there; false once both streams have ended or the deadline passed.
    bool pump(Clock::time_point deadline) {
        // Pointers to the members, so that closing an ended stream in the loop below also clears
        // the member that later calls look at.
        HANDLE* ends[2] = {&d_out, &d_err};
        std::string* texts[2] = {&d_outcome.out, &d_outcome.err};
        while (true) {
            if (!*ends[0] && !*ends[1])
                return false;
            bool gotSome = false;
            for (int i = 0; i < 2; ++i) {
                if (!*ends[i])
                    continue;
                DWORD available = 0;
                // Asks how much is waiting without blocking. A plain read on a quiet stream would
                // stall here while the other stream filled up, and the deadline would not be
                // looked at.
                if (!::PeekNamedPipe(*ends[i], nullptr, 0, nullptr, &available, nullptr)) {
                    ::CloseHandle(*ends[i]);  // the writer has gone
                    *ends[i] = nullptr;
                    // An ended stream counts as progress, so the caller looks at its own condition
                    // again. The next call returns false if both are gone.
                    gotSome = true;
                    continue;
                }
                if (available == 0)
                    continue;
                char buffer[65536];
                DWORD n = 0;
                // Asks for no more than was reported as waiting, so the read returns at once. What
                // does not fit the buffer is left for the next pass.
                if (::ReadFile(*ends[i], buffer,
                               std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer)), &n,
                               nullptr) &&
                    n > 0)
                    texts[i]->append(buffer, n);
                gotSome = true;
            }
            if (gotSome)
                return true;
            // Looked at after a pass that found nothing, so text already in the pipes is gathered
            // even when the deadline has just passed.
            if (Clock::now() >= deadline)
                return false;
            ::Sleep(1);
        }
    }

    HANDLE d_process = nullptr;
    int d_pid = -1;
    HANDLE d_in = nullptr, d_out = nullptr, d_err = nullptr;
    // Set by finish() once the process has ended. It keeps the destructor from terminating it and
    // a second finish() from replacing the exit code.
    bool d_reaped = false;
    Outcome d_outcome;
};
#else
/// One program run with its standard streams on pipes; killed when it overruns its deadline.
class ToolRun {
  public:
    ToolRun(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& directory) {
        // O_CLOEXEC closes these descriptors in any program started later. Without it a second
        // tool would inherit the writing end of a holder's input, and closing it here would no
        // longer end that input.
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
            abort();
        d_pid = fork();
        if (d_pid == 0) {
            // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and
            // 2 survive execv while the originals close.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // The child leaves with _exit, which skips the exit handlers and buffered output it
            // copied from the test process. A directory that cannot be entered shows as exit
            // status 126, a program that cannot be run as 127.
            if (chdir(directory.c_str()) != 0)
                _exit(126);
            // execv wants the program's name first and a null pointer last. It does not change the
            // strings, which is why the const can be cast away; they live in the parameters until
            // the call.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // With its own copies of the writing ends closed, this process sees end of file when the
        // program closes its output. Were they kept, read() would never return 0.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        d_in = in[1];
        d_out = out[0];
        d_err = err[0];
    }
    // Kills a program that finish() has not collected and waits for it, so that no zombie is left.
    // Once collected the pid may belong to another process, so it is not signalled again.
    ~ToolRun() {
        closeInput();
        if (!d_reaped) {
            ::kill(d_pid, SIGKILL);
            waitpid(d_pid, nullptr, 0);
        }
        for (int fd : {d_out, d_err})
            if (fd >= 0)
                close(fd);
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    int pid() const { return d_pid; }
    /// Gives the program `data` on its standard input. A program that ended without reading it
    /// takes nothing; the broken pipe's SIGPIPE is taken here instead of ending the test.
    void write(const std::string& data) {
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // While the signal is blocked, writing to a program that has gone returns an error and
        // leaves SIGPIPE pending on this thread. The loop then stops at that error.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        for (std::size_t done = 0; done < data.size();) {
            ssize_t n = ::write(d_in, data.data() + done, data.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        const timespec none{};
        // The zero time-out makes this a check, not a wait: it takes a pending SIGPIPE and ends
        // when none is left. It has to come before the old mask is restored, or the pending signal
        // would be delivered and end the test process.
        while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    /// Ends the program at once.
    void kill() { ::kill(d_pid, SIGKILL); }
    /// Stops reading standard output, as a reader that goes away does.
    void closeOutput() {
        // The -1 makes a second close harmless, and poll() ignores a negative descriptor, so
        // pump() goes on with the other stream alone.
        if (d_out >= 0)
            close(d_out);
        d_out = -1;
    }
    void closeInput() {
        if (d_in >= 0)
            close(d_in);
        d_in = -1;
    }
    /// Reads until `text` shows on standard output or error; false at the deadline.
    bool waitFor(const std::string& text, int timeoutMs = 20000) {
        // What is read stays in d_outcome, so finish() later returns it too. Text that came in
        // earlier counts at once, and a program that ends without printing it gives false before
        // the deadline.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (d_outcome.out.find(text) == std::string::npos &&
               d_outcome.err.find(text) == std::string::npos) {
            if (!pump(deadline))
                return false;
        }
        return true;
    }
    /// Waits for the end; kills the program at the deadline.
    Outcome finish(int timeoutMs = 20000) {
        // End of input is how a test tells a client or a `reserve` to let go, so finish() is also
        // the orderly way to end a holder.
        closeInput();
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Drains both streams before waiting, since a program blocked on a full pipe would not
        // exit. A stream ends when the last process holding its writing end closes it; one passed
        // on to another process can keep this loop going until the deadline.
        while (pump(deadline)) {
        }
        if (!d_reaped) {
            int status = 0;
            pid_t ended = 0;
            // waitpid has no time-out, so it is asked every millisecond. It is asked at least once
            // even when the deadline has passed, so a program that ended in time keeps its real
            // status.
            while ((ended = waitpid(d_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
                usleep(1000);
            if (ended == 0) {
                ::kill(d_pid, SIGKILL);
                // This wait may block because SIGKILL cannot be refused. It collects the process,
                // and the status it reports gives way to -1.
                waitpid(d_pid, &status, 0);
                d_outcome.code = -1;
            } else {
                d_outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // From here on neither finish() nor the destructor touches the pid again.
            d_reaped = true;
        }
        return d_outcome;
    }

  private:
    /// Reads what is there; false once both streams have ended or the deadline passed.
    bool pump(Clock::time_point deadline) {
        if (d_out < 0 && d_err < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative time-out would make poll() wait without limit. The cast drops fractions, so
        // less than a millisecond left already counts as the deadline.
        if (left.count() <= 0)
            return false;
        // A stream that has ended keeps its slot with descriptor -1, which poll() skips, so the
        // indexes of `fds`, `ends` and `texts` stay in step.
        pollfd fds[2] = {{d_out, POLLIN, 0}, {d_err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
            return false;
        int* ends[2] = {&d_out, &d_err};
        std::string* texts[2] = {&d_outcome.out, &d_outcome.err};
        for (int i = 0; i < 2; ++i) {
            // When the writer closes an empty pipe, Linux reports POLLHUP without POLLIN. Testing
            // for POLLIN alone would miss the end and spin until the deadline.
            if (*ends[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            // One read per call cannot block, since poll() has just reported the stream ready. It
            // takes up to 64 KiB; the rest waits for the next call, and 0 bytes means the end.
            ssize_t n = read(*ends[i], buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(*ends[i]);
                *ends[i] = -1;
            }
        }
        return true;
    }

    pid_t d_pid = -1;
    // -1 means closed, for these three as in the functions that use them.
    int d_in = -1, d_out = -1, d_err = -1;
    bool d_reaped = false;
    Outcome d_outcome;
};

#endif

// Every test begins without a server under its name; its first `put` brings one up. The programs
// get the settings directory from the environment they inherit, not from their arguments, so
// SetUp() must run before any of them.
class PymctlLive : public testing::Test {
  protected:
    void SetUp() override {
        d_name = pymtest::useOwnResourceName("ctl");
        d_directory = pymtest::makeTempDir("ctl");
        pymtest::setEnvironment("PYM_REGISTRY_ROOT", (d_directory + "/settings").c_str());
    }
    void TearDown() override {
        // The outcome is ignored, since many tests end with no server left. --force is there for a
        // test that failed while something still held a region. This has to precede the lines
        // below: the tool runs in d_directory and needs the same environment. Its 10 seconds fit
        // within the 20 that finish() allows.
        tool({"shutdown", "--force", "--wait", "--wait-timeout", "10"});
        pymtest::setEnvironment("PYM_REGISTRY_ROOT", nullptr);
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(d_directory, ignored);
    }

    // Runs the tool from start to end. finish() closes its input after `input` is written, so a
    // subcommand that reads until end of input sees exactly these bytes, and one such as `reserve`
    // does not hang.
    Outcome tool(const std::vector<std::string>& arguments, const std::string& input = "") {
        ToolRun run(PYMCTL_PATH, arguments, d_directory);
        run.write(input);
        return run.finish();
    }
    // Leaves the program running beside the test. The caller ends it with finish(); if it is
    // dropped instead, the destructor kills it.
    std::unique_ptr<ToolRun> start(const std::vector<std::string>& arguments) {
        return std::make_unique<ToolRun>(PYMCTL_PATH, arguments, d_directory);
    }
    /// A client process holding `name` (being initialised with "init", in use with "hold").
    std::unique_ptr<ToolRun> client(const std::vector<std::string>& arguments) {
        // Waits for "ready" because the client prints it after it has the region; a test that went
        // on sooner could look before the region is held. A failure is recorded but the run is
        // still returned, since ASSERT_TRUE cannot be used in a function with a result.
        auto run = std::make_unique<ToolRun>(PYM_TEST_CLIENT_PATH, arguments, d_directory);
        EXPECT_TRUE(run->waitFor("ready")) << arguments[0] << " " << arguments[1];
        return run;
    }
    std::string dumpText() {
        Outcome dump = tool({"dump"});
        EXPECT_EQ(dump.code, 0) << dump.err;
        return dump.out;
    }
    // Output that is not JSON makes parse() throw, which GoogleTest reports as a failure of the
    // running test.
    nlohmann::json listing() {
        Outcome ls = tool({"ls", "--json"});
        EXPECT_EQ(ls.code, 0) << ls.err;
        return nlohmann::json::parse(ls.out);
    }
    // Returns a copy of the first region with this name, or JSON null when there is none. Indexing
    // that null copy gives null again, so a missing region fails the comparison in the test
    // instead of crashing it.
    static nlohmann::json region(const nlohmann::json& listing, const std::string& name) {
        for (const auto& r : listing["regions"])
            if (r["name"] == name)
                return r;
        return nullptr;
    }

    std::string d_name;
    std::string d_directory;
};

TEST_F(PymctlLive, WithoutAServerEverySubcommandSaysSoAndStartsNone) {
    Outcome status = tool({"status"});
    EXPECT_EQ(status.code, 3);
    EXPECT_NE(status.out.find("no server is running"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(d_name), std::string::npos);
    // The first entry is spelled with its type so that the list's element type can be deduced; the
    // bare braces after it convert to that type.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"ls"},
                                               {"dump"},
                                               {"cat", "a"},
                                               {"release", "a"},
                                               {"timeout", "memory"},
                                               {"timeout", "server", "100"},
                                               {"unreserve", "a"},
                                               {"watch", "--count", "1"},
                                               {"shutdown"}}) {
        Outcome outcome = tool(arguments);
        EXPECT_EQ(outcome.code, 3) << arguments[0] << ": " << outcome.err;
        EXPECT_NE(outcome.err.find("no server is running"), std::string::npos) << outcome.err;
    }
    // Still 3 after all the calls above: had one of them started a server, this would be 0.
    EXPECT_EQ(tool({"status"}).code, 3);
}

// A server host started beside a running one (as a supervisor would start it) ends promptly with
// the status that tells "already served" from a failure, and leaves the first one serving.
TEST_F(PymctlLive, ASecondServerHostExitsWithTheAlreadyServedStatus) {
    // This `put` starts the first server. Its pid and the stored bytes are what the test compares
    // after the second host has come and gone.
    ASSERT_EQ(tool({"put", "kept"}, "abc").code, 0);
    Outcome before = tool({"status", "--json"});
    ASSERT_EQ(before.code, 0) << before.err;
    const auto firstPid = nlohmann::json::parse(before.out)["serverPid"];

    // Runs with the same environment and so under the same resource name. It has to end by itself
    // within 15 seconds; if it stayed, finish() would kill it and give -1 instead of 2.
    ToolRun second(PYM_SERVER_PATH, {}, d_directory);
    EXPECT_EQ(second.finish(15000).code, 2);

    Outcome after = tool({"status", "--json"});
    ASSERT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(nlohmann::json::parse(after.out)["serverPid"], firstPid);
    EXPECT_EQ(tool({"cat", "kept"}).out, "abc");
}

TEST_F(PymctlLive, PutAndCatCarryTheBytes) {
    // The length is given because the text holds a zero byte: 5 + 1 + 6 + 1 + 5 = 18. Built from
    // the literal alone, the string would stop after "hello" and the test would miss a tool that
    // does the same.
    std::string data("hello\0shared\nworld", 18);
    Outcome put = tool({"put", "greeting"}, data);
    ASSERT_EQ(put.code, 0) << put.err;
    Outcome status = tool({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(status.out.find("running, pid"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("memory time-out:      0 s"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("server time-out:      -1 ms"), std::string::npos) << status.out;

    Outcome cat = tool({"cat", "greeting"});
    EXPECT_EQ(cat.code, 0) << cat.err;
    EXPECT_EQ(cat.out, data);

    // Three bytes in a region of ten: `cat` returns the whole requested size, with seven zero
    // bytes after the input.
    ASSERT_EQ(tool({"put", "padded", "--size", "10"}, "abc").code, 0);
    EXPECT_EQ(tool({"cat", "padded"}).out, std::string("abc\0\0\0\0\0\0\0", 10));

    // A failed `put` tells its cases apart by status: 1 for a name that is taken, 2 for input
    // longer than --size.
    Outcome again = tool({"put", "greeting"}, "x");
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    Outcome tooLong = tool({"put", "short", "--size", "2"}, "abc");
    EXPECT_EQ(tooLong.code, 2);
    Outcome unknown = tool({"cat", "nothing"});
    EXPECT_EQ(unknown.code, 4);
    EXPECT_NE(unknown.err.find("no region is named 'nothing'"), std::string::npos);
    EXPECT_TRUE(unknown.out.empty());
}

TEST_F(PymctlLive, PutZeroFillsSpaceThatHeldAnotherRegion) {
    // A segment has 1,048,576 bytes, so a region of 1,000,000 leaves at most 48,576 beside it. The
    // fill of 'x' makes any byte left over from "old" visible in the last check.
    ASSERT_EQ(tool({"put", "old", "--size", "1000000"}, std::string(1000000, 'x')).code, 0);
    ASSERT_EQ(tool({"release", "old", "--now"}).code, 0);
    // No room beside "old" in the first segment: the new region takes its reclaimed space.
    ASSERT_EQ(tool({"put", "new", "--size", "1000000"}, "abc").code, 0);
    // One segment, with "new" in segment 0 and "old" gone, shows that the space was really reused.
    // Without this the zero check below could pass on fresh memory.
    nlohmann::json j = listing();
    EXPECT_TRUE(region(j, "old").is_null());
    EXPECT_EQ(region(j, "new")["segment"], 0);
    ASSERT_EQ(j["segments"].size(), 1u);
    Outcome cat = tool({"cat", "new"});
    ASSERT_EQ(cat.out.size(), 1000000u);
    EXPECT_EQ(cat.out.substr(0, 3), "abc");
    // Past the three bytes of input there must be nothing but zeros; a single 'x' would be a
    // leftover of "old".
    EXPECT_EQ(cat.out.find_first_not_of('\0', 3), std::string::npos);
}

TEST_F(PymctlLive, CatToAReaderThatWentAwayFailsAndGivesTheRegionBack) {
    // A million bytes is far more than a pipe buffers, so `cat` is bound to meet the closed reader
    // even if it starts writing before closeOutput().
    ASSERT_EQ(tool({"put", "big", "--size", "1000000"}, "x").code, 0);
    auto cat = start({"cat", "big"});
    cat->closeOutput();
    Outcome outcome = cat->finish();
    // Status 1 and a message mean that the tool handled the broken pipe itself. Death by SIGPIPE
    // would show on Linux as 141 (128 + 13).
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("standard output was closed"), std::string::npos) << outcome.err;
    nlohmann::json big = region(listing(), "big");
    EXPECT_EQ(big["state"], "released");
    EXPECT_EQ(big["clients"], 0);
}

TEST_F(PymctlLive, LsShowsEveryStateAndLeavesTheDumpUnchanged) {
    // Sets up the four kinds of region the listing tells apart: released, in use, released with
    // --now, and being initialised. The two clients must stay alive until the checks are done,
    // because their pids are compared.
    ASSERT_EQ(tool({"put", "released"}, "r").code, 0);
    ASSERT_EQ(tool({"put", "used", "--size", "64"}, "u").code, 0);
    ASSERT_EQ(tool({"put", "now"}, "n").code, 0);
    ASSERT_EQ(tool({"release", "now", "--now"}).code, 0);
    auto initialising = client({"init", "initialising", "100"});
    auto holder = client({"hold", "used"});

    // Dumps taken before and after both forms of `ls` must match byte for byte, which shows that
    // listing does not attach to regions or alter their release times.
    std::string before = dumpText();
    nlohmann::json j = listing();
    Outcome table = tool({"ls"});
    std::string after = dumpText();
    EXPECT_EQ(before, after) << "looking changed the store";

    EXPECT_EQ(j["sharedResourceName"], d_name);
    auto init = region(j, "initialising");
    EXPECT_EQ(init["state"], "beingInitialized");
    EXPECT_EQ(init["requestedSize"], 100);
    EXPECT_EQ(init["clientPids"], nlohmann::json::array({nlohmann::json(initialising->pid())}));
    auto used = region(j, "used");
    EXPECT_EQ(used["state"], "inUse");
    EXPECT_EQ(used["requestedSize"], 64);
    EXPECT_EQ(used["clientPids"], nlohmann::json::array({nlohmann::json(holder->pid())}));
    auto released = region(j, "released");
    EXPECT_EQ(released["state"], "released");
    // A region released in the ordinary way carries a time here, while 1 is the mark left by
    // `release --now`, as "now" shows below.
    EXPECT_GT(released["releasedAt"].get<std::int64_t>(), 1);
    EXPECT_EQ(released["clients"], 0);
    EXPECT_EQ(region(j, "now")["releasedAt"], 1);
    ASSERT_EQ(j["segments"].size(), 1u);
    EXPECT_EQ(j["segments"][0]["size"], 1048576);
    // The four small regions share the one segment and take less than 48,576 of its 1,048,576
    // bytes, so more than 1,000,000 stay free.
    EXPECT_GT(j["segments"][0]["free"].get<std::int64_t>(), 1000000);

    EXPECT_EQ(table.code, 0);
    for (const char* text : {"being initialised", "in use", "released", "releaseNow", "1 MiB"})
        EXPECT_NE(table.out.find(text), std::string::npos) << text << "\n" << table.out;

    // Of the four names only "released" begins with "re".
    Outcome prefixed = tool({"ls", "re", "--json"});
    EXPECT_EQ(nlohmann::json::parse(prefixed.out)["regions"].size(), 1u);

    Outcome busy = tool({"cat", "initialising"});
    EXPECT_EQ(busy.code, 5);
    EXPECT_NE(busy.err.find("being initialised"), std::string::npos);
}

TEST_F(PymctlLive, ReleaseByNameAndPrefixLeavesOthersReferences) {
    for (const char* name : {"p.a", "p.b", "q"})
        ASSERT_EQ(tool({"put", name}, name).code, 0);
    // With a client attached, "p.a" cannot become released, whatever the tool does with its own
    // reference. "p.b" has no holder and can.
    auto holder = client({"hold", "p.a"});
    Outcome one = tool({"release", "p.b", "--now"});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_NE(one.out.find("p.b: released"), std::string::npos) << one.out;
    EXPECT_EQ(region(listing(), "p.b")["releasedAt"], 1);

    // A region that others still use is not an error: the status is 0 and the line names the
    // holder's pid. "q" does not match the prefix and stays as it was.
    Outcome all = tool({"release", "--prefix", "p."});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_NE(all.out.find("p.a: still in use by process " + std::to_string(holder->pid())),
              std::string::npos)
        << all.out;
    nlohmann::json j = listing();
    EXPECT_EQ(region(j, "p.a")["state"], "inUse");
    EXPECT_EQ(region(j, "q")["state"], "released");

    EXPECT_EQ(tool({"release", "--prefix", "zz"}).code, 4);
    EXPECT_EQ(tool({"release", "nothing"}).code, 4);
    // A region still being initialised cannot be released, so one under the prefix turns the whole
    // command's status into 5 and is named in the message.
    auto initialising = client({"init", "p.init", "10"});
    Outcome skipped = tool({"release", "--prefix", "p."});
    EXPECT_EQ(skipped.code, 5);
    EXPECT_NE(skipped.err.find("'p.init'"), std::string::npos) << skipped.err;
}

TEST_F(PymctlLive, RmRemovesNamesAtOnceWhileTheirHoldersKeepTheRegions) {
    for (const char* name : {"t", "r.a", "r.b"})
        ASSERT_EQ(tool({"put", name}, name).code, 0);
    auto holder = client({"hold", "t"});
    Outcome rm = tool({"rm", "t"});
    EXPECT_EQ(rm.code, 0) << rm.err;
    EXPECT_EQ(rm.out, "t: removed\n");
    // Looked up before the name is used again. Afterwards two regions could answer to "t", and
    // region() returns the first match.
    nlohmann::json j = listing();
    auto removed = region(j, "t");
    EXPECT_EQ(removed["state"], "removed");
    EXPECT_EQ(removed["clientPids"], nlohmann::json::array({nlohmann::json(holder->pid())}));
    EXPECT_EQ(tool({"cat", "t"}).code, 4);
    // The name is free as soon as it is removed, even though the holder still has the old region,
    // and `cat` then finds the new bytes.
    ASSERT_EQ(tool({"put", "t"}, "fresh").code, 0);
    EXPECT_EQ(tool({"cat", "t"}).out, "fresh");
    Outcome prefix = tool({"rm", "--prefix", "r."});
    EXPECT_EQ(prefix.code, 0) << prefix.err;
    EXPECT_EQ(prefix.out, "2 names removed\n");
    // An unknown name gives status 4 but does not stop the others: "t" is removed as well, as the
    // next `cat` confirms.
    Outcome unknown = tool({"rm", "t", "nothing"});
    EXPECT_EQ(unknown.code, 4);
    EXPECT_NE(unknown.err.find("'nothing'"), std::string::npos) << unknown.err;
    EXPECT_EQ(tool({"cat", "t"}).code, 4);  // removed all the same
    EXPECT_EQ(tool({"rm", "--prefix", "zz"}).code, 4);
    EXPECT_EQ(tool({"rm"}).code, 2);
    holder->finish();
}

TEST_F(PymctlLive, WaitWaitsUntilTheRegionIsCompleteOrTheTimeOutPasses) {
    auto initialising = client({"init", "w", "10"});
    // The client never completes "w", so the wait must run out its 0.2 seconds. Status 5 says the
    // region is there but unfinished, 4 below that there is no such name.
    Outcome late = tool({"wait", "w", "--timeout", "0.2"});
    EXPECT_EQ(late.code, 5);
    EXPECT_NE(late.err.find("still being initialised"), std::string::npos) << late.err;
    EXPECT_EQ(tool({"wait", "nothing"}).code, 4);
    EXPECT_EQ(tool({"wait", "nothing", "--timeout", "0.1", "--missing"}).code, 4);
    EXPECT_EQ(tool({"wait", "w", "--timeout", "x"}).code, 2);
    auto waiting = start({"wait", "later", "--missing", "--timeout", "20"});
    // Gives the waiting tool time to look while the name is still missing. Should it be slower
    // than this, it finds the region complete and the test passes all the same, so the pause
    // cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(tool({"put", "later"}, "abc").code, 0);
    Outcome done = waiting->finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, "later: complete, 3 bytes\n");
    initialising->finish();
}

TEST_F(PymctlLive, TimeoutsReadAndSet) {
    // The time-outs belong to the server, so one has to be running before they can be read or set.
    ASSERT_EQ(tool({"put", "x"}, "x").code, 0);
    EXPECT_EQ(tool({"timeout", "memory"}).out, "0\n");
    EXPECT_EQ(tool({"timeout", "memory", "60"}).out, "memory time-out: 60 s (was 0 s)\n");
    EXPECT_EQ(tool({"timeout", "memory"}).out, "60\n");
    EXPECT_EQ(tool({"timeout", "server"}).out, "-1\n");
    // The server's time-out is in milliseconds and -1 stands for none; the memory time-out is in
    // seconds. Setting either prints the value it replaces, which lets this chain check that each
    // step was kept.
    EXPECT_EQ(tool({"timeout", "server", "60000"}).out, "server time-out: 60000 ms (was -1 ms)\n");
    EXPECT_EQ(tool({"timeout", "server", "-1"}).out, "server time-out: -1 ms (was 60000 ms)\n");
    EXPECT_EQ(tool({"timeout", "server"}).out, "-1\n");
    Outcome status = tool({"status"});
    EXPECT_NE(status.out.find("memory time-out:      60 s"), std::string::npos) << status.out;
    EXPECT_EQ(tool({"timeout", "server", "0"}).code, 2);
}

TEST_F(PymctlLive, ReserveHoldsTheNameUntilItsInputEnds) {
    auto holder = start({"reserve", "job"});
    // The tool prints this once it holds the name. Trying the second reservation sooner could let
    // that one win.
    ASSERT_TRUE(holder->waitFor("reserved 'job'"));
    Outcome second = tool({"reserve", "job"});
    EXPECT_EQ(second.code, 6);
    EXPECT_NE(second.err.find("reserved by another process"), std::string::npos) << second.err;
    // A reservation whose owner is alive is not taken away: the status is 6, as for a second
    // `reserve`.
    EXPECT_EQ(tool({"unreserve", "job"}).code, 6);
    Outcome done = holder->finish();
    EXPECT_EQ(done.code, 0) << done.err;
    Outcome free = tool({"unreserve", "job"});
    EXPECT_EQ(free.code, 0) << free.err;
    EXPECT_EQ(free.out, "job: not reserved\n");
}

TEST_F(PymctlLive, AReservationOfAnEndedProcessIsCleared) {
    auto holder = start({"reserve", "job"});
    ASSERT_TRUE(holder->waitFor("reserved 'job'"));
    holder->kill();  // ends without giving the name up
    // Collects the killed process. Until that is done its pid still exists as a zombie on Linux
    // and could pass for a live owner.
    holder->finish();
    EXPECT_EQ(tool({"unreserve", "job"}).code, 0);
}

TEST_F(PymctlLive, DumpAppendsToAFileInTheCallersDirectory) {
    ASSERT_EQ(tool({"put", "a"}, "a").code, 0);
    ASSERT_EQ(tool({"dump", "tables.txt"}).code, 0);
    ASSERT_EQ(tool({"dump", "tables.txt"}).code, 0);
    // The tool runs in d_directory, so the relative name must end up there although the server is
    // a process of its own. Two reports in the file show that the second dump was appended and did
    // not overwrite the first.
    std::ifstream in(d_directory + "/tables.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto reports = pymctl::parseDump(text);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].names.at(0).name, "a");
    Outcome bad = tool({"dump", d_directory + "/missing/dir/x.txt"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("the server could not append to"), std::string::npos) << bad.err;
}

#if !defined(_WIN32)  // the settings directory stands in for Windows's machine registry key
TEST_F(PymctlLive, ConfigAndRegistrationUseTheSettingsDirectory) {
    // An unset value is reported as 4, while a value that is not allowed gives 2 further down.
    EXPECT_EQ(tool({"config", "get", "LogLevel"}).code, 4);
    EXPECT_EQ(tool({"config", "set", "LogLevel", "4"}).code, 0);
    EXPECT_EQ(tool({"config", "set", "LogComp", "pym:4, sem:2"}).code, 0);
    EXPECT_EQ(tool({"config", "get", "LogLevel"}).out, "4\n");
    EXPECT_EQ(tool({"config", "get"}).out, "LogLevel=4\nLogComp=pym:4, sem:2\n");
    EXPECT_EQ(tool({"config", "set", "LogLevel", "high"}).code, 2);
    EXPECT_EQ(tool({"config", "unset", "LogLevel"}).code, 0);
    EXPECT_EQ(tool({"config", "get", "LogLevel"}).code, 4);

    Outcome registered = tool({"register"});
    EXPECT_EQ(registered.code, 0) << registered.err;
    EXPECT_NE(registered.out.find("libnorvanepym.so"), std::string::npos) << registered.out;
    // A value is a file named after the setting, under directories that stand for the registry
    // keys, so its presence can be checked directly.
    EXPECT_TRUE(std::filesystem::exists(d_directory +
                                        "/settings/Software/Norvane/Calimber 5.0/ORUINI/"
                                        "LanguageIndependent/Path_Pym"));
    EXPECT_EQ(tool({"unregister"}).code, 0);
    EXPECT_FALSE(std::filesystem::exists(d_directory +
                                         "/settings/Software/Norvane/Calimber 5.0/ORUINI/"
                                         "LanguageIndependent/Path_Pym"));
}
#endif

TEST_F(PymctlLive, ShutdownWaitsForTheServersEnd) {
    ASSERT_EQ(tool({"put", "a"}, "a").code, 0);
    Outcome shutdown = tool({"shutdown", "--wait"});
    EXPECT_EQ(shutdown.code, 0) << shutdown.err;
    EXPECT_NE(shutdown.out.find("has ended"), std::string::npos);
    // --wait returns after the server has ended, so the very next call must find none; no pause or
    // retry is needed here.
    EXPECT_EQ(tool({"status"}).code, 3);
    EXPECT_EQ(tool({"shutdown"}).code, 3);
}

// A shutdown would take their regions from live clients: it names them and asks for --force.
TEST_F(PymctlLive, ShutdownNamesTheLiveClientsThatHoldRegionsAndAsksForForce) {
    ASSERT_EQ(tool({"put", "kept"}, "k").code, 0);
    auto holder = client({"hold", "kept"});
    Outcome refused = tool({"shutdown"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("live clients hold regions (pid "), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    // The refusal must leave the server running, with the holder's region untouched.
    EXPECT_EQ(tool({"status"}).code, 0);
    Outcome forced = tool({"shutdown", "--force", "--wait"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    holder->finish();
}

#if !defined(_WIN32)  // object files are Linux's; a Windows object ends with its last handle
// The files of the shared resource name `name` left in any place the library may keep this
// account's named objects: the runtime directory's, or one of its own in /dev/shm.
std::vector<std::string> objectFilesOf(const std::string& name) {
    const std::string uid = std::to_string(::geteuid());
    // An unset or an empty variable falls back to /run/user/ and the user id.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::vector<std::filesystem::path> places{
        std::filesystem::path(runtime && *runtime ? runtime : "/run/user/" + uid) / "norvanepym"};
    // With an error code a directory that does not exist yields an empty range instead of an
    // exception, so places that are absent are simply passed over.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string directory = entry.path().filename().string();
        // The name must match whole or go on with a dash. For user 100 this accepts
        // "norvanepym-100" and "norvanepym-100-x" but not "norvanepym-1000", which is another
        // user's.
        if (directory == "norvanepym-" + uid || directory.rfind("norvanepym-" + uid + "-", 0) == 0)
            places.push_back(entry.path());
    }
    std::vector<std::string> found;
    for (const auto& place : places)
        for (const auto& entry : std::filesystem::directory_iterator(place, error))
            if (entry.path().filename().string().rfind("pym-" + name, 0) == 0)
                found.push_back(entry.path().string());
    return found;
}

// pymctl's shutdown as the last thing done under a name, at the IPC area's shutdown desk
// (without --force) and by a request (with --force, while a client holds a region): once the
// server has ended and the clients have exited, no file of the name is left.
TEST_F(PymctlLive, AShutdownAndTheClientsExitLeaveNoFileOfTheName) {
    // Both rounds use the same name, so the second `put` also shows that a new server can start
    // after a complete shutdown.
    for (bool isHeld : {false, true}) {
        SCOPED_TRACE(isHeld ? "shutdown --force while a client holds a region" : "shutdown");
        ASSERT_EQ(tool({"put", "a"}, "a").code, 0);
        // Looked for where they are: while the server runs, its files are found.
        ASSERT_NE(objectFilesOf(d_name), std::vector<std::string>{});
        std::unique_ptr<ToolRun> holder = isHeld ? client({"hold", "a"}) : nullptr;
        Outcome shutdown = tool(isHeld ? std::vector<std::string>{"shutdown", "--force", "--wait"}
                                       : std::vector<std::string>{"shutdown", "--wait"});
        EXPECT_EQ(shutdown.code, 0) << shutdown.err;
        // The client has to be gone before the files are counted, since the last of them may go
        // with the last process that uses them.
        if (holder)
            holder->finish();
        EXPECT_EQ(objectFilesOf(d_name), std::vector<std::string>{});
    }
}
#endif

// With no server, ls --json still prints a document, as status --json does; the empty name is
// a name like any other.
TEST_F(PymctlLive, LsJsonWithoutAServerAndTheEmptyName) {
    // Status 3 and a document on standard output come together, so a script can parse the output
    // without looking at the status first.
    Outcome none = tool({"ls", "--json"});
    EXPECT_EQ(none.code, 3);
    nlohmann::json document = nlohmann::json::parse(none.out);
    EXPECT_EQ(document["running"], false);
    EXPECT_TRUE(document["regions"].empty());
    ASSERT_EQ(tool({"put", ""}, "nameless").code, 0);
    Outcome cat = tool({"cat", ""});
    EXPECT_EQ(cat.code, 0) << cat.err;
    EXPECT_EQ(cat.out, "nameless");
    Outcome raw = tool({"ls", "--raw", "--noheadings", "-o", "name,state"});
    EXPECT_EQ(raw.out, "'' released\n");
    Outcome release = tool({"release", "", "--now"});
    EXPECT_EQ(release.code, 0) << release.err;
    EXPECT_EQ(release.out, "'': released\n");
}

TEST_F(PymctlLive, HelpAndBadArguments) {
    Outcome help = tool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Subcommands"), std::string::npos);
    EXPECT_EQ(tool({"ls", "--help"}).code, 0);
    // A subcommand that does not exist is a usage error, status 2, and the message begins with the
    // tool's name.
    Outcome bad = tool({"frobnicate"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("pymctl:"), std::string::npos) << bad.err;
}

// Names that broke a listing built from the dump's text: each comes back whole in JSON and
// raw output, and on its own line of the table, for every client that looks.
TEST_F(PymctlLive, EveryLegalNameIsListedRight) {
    // Each name upsets a different format: a line break followed by what looks like a dump line, a
    // tab, bytes that are not UTF-8, the longest length of 259, a percent sequence that must not
    // be decoded, multi-byte letters, and a terminal escape. One literal is split because "\x9fe"
    // would be read as a single hexadecimal escape.
    const std::vector<std::string> names = {"evil\nClient Pids: 1 2 3",
                                            "tab\there",
                                            "\xff\xfe not utf-8",
                                            std::string(259, 'L'),
                                            "100%41",
                                            "gr\xc3\xb6\xc3\x9f"
                                            "e.\xe6\x97\xa5\xe6\x9c\xac",
                                            "\x1b[2J"};
    for (const std::string& name : names)
        ASSERT_EQ(tool({"put", name}, "x").code, 0) << name;
    auto reservation = start({"reserve", "job\nline"});
    ASSERT_TRUE(reservation->waitFor("reserved"));

    nlohmann::json j = listing();
    std::vector<std::string> listed;
    for (const auto& r : j["regions"]) {
        std::string name = r["name"];
        if (r.contains("nameHex")) {  // not UTF-8: the bytes are in hexadecimal
            name.clear();
            std::string hex = r["nameHex"];
            // Two digits make one byte: "ff" gives 255, stored as the char \xff.
            for (std::size_t i = 0; i < hex.size(); i += 2)
                name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        listed.push_back(name);
    }
    std::vector<std::string> expected = names;
    // `listed` is deliberately left in the order received, so this also checks that the listing is
    // sorted by bytes. std::string compares them as unsigned, which puts the name beginning with
    // \xff last.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(j["reservations"].size(), 1u);
    EXPECT_EQ(j["reservations"][0]["name"], "job\nline");
    EXPECT_EQ(j["reservations"][0]["pid"], reservation->pid());

    Outcome raw = tool({"ls", "-r", "-n", "--regions"});
    EXPECT_EQ(raw.code, 0) << raw.err;
    // Seven regions must give seven lines, so neither the name with a line break nor the
    // reservation, which --regions leaves out, may add one.
    EXPECT_EQ(std::count(raw.out.begin(), raw.out.end(), '\n'), 7) << raw.out;
    EXPECT_NE(raw.out.find(std::string(259, 'L') + " "), std::string::npos);
    Outcome table = tool({"ls"});
    EXPECT_EQ(table.code, 0) << table.err;
    // The table shows control bytes as escapes: the line break becomes \x0a and the row stays on
    // one line. It also shortens the long name, which raw output keeps whole.
    EXPECT_NE(table.out.find("evil\\x0aClient Pids: 1 2 3"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\u2026"), std::string::npos) << "the long name is shortened";
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << "an escape reached the terminal";
    EXPECT_NE(table.out.find("job\\x0aline"), std::string::npos) << table.out;
    reservation->finish();
}

TEST_F(PymctlLive, StatusReadsTheTimeOutsAndSumsUpInJson) {
    Outcome none = tool({"status", "--json"});
    EXPECT_EQ(none.code, 3);
    EXPECT_EQ(nlohmann::json::parse(none.out)["running"], false);

    // 4096 bytes fit in the first segment, so the summary must show one segment of 1,048,576
    // bytes. The one client is the holder below, the `put` having exited.
    ASSERT_EQ(tool({"put", "a", "--size", "4096"}, "a").code, 0);
    auto holder = client({"hold", "a"});
    ASSERT_EQ(tool({"timeout", "memory", "77"}).code, 0);
    ASSERT_EQ(tool({"timeout", "server", "600000"}).code, 0);
    Outcome status = tool({"status", "--json"});
    ASSERT_EQ(status.code, 0) << status.err;
    nlohmann::json j = nlohmann::json::parse(status.out);
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["memoryTimeout"], 77);
    EXPECT_EQ(j["serverTimeout"], 600000);
    EXPECT_EQ(j["regions"]["total"], 1);
    EXPECT_EQ(j["regions"]["inUse"], 1);
    EXPECT_EQ(j["segments"], 1);
    EXPECT_EQ(j["bytesMapped"], 1048576);
    EXPECT_EQ(j["clients"], 1);
    // Reading changed neither time-out.
    EXPECT_EQ(tool({"timeout", "memory"}).out, "77\n");
    EXPECT_EQ(tool({"timeout", "server"}).out, "600000\n");
    Outcome text = tool({"status"});
    EXPECT_NE(text.out.find("1 region (1 in use, 0 being initialised, 0 released), 1 segment, "
                            "1 MiB mapped, 1 client"),
              std::string::npos)
        << text.out;
}

TEST_F(PymctlLive, WatchRedrawsUnderASummaryLine) {
    ASSERT_EQ(tool({"put", "w"}, "w").code, 0);
    Outcome watch = tool({"watch", "-n", "0.1", "--count", "3"});
    EXPECT_EQ(watch.code, 0) << watch.err;
    std::size_t frames = 0;
    // Counts the frames by their heading. Moving on by one character after a match keeps find()
    // from returning the same one again.
    for (std::size_t at = 0;
         (at = watch.out.find("Every 0.1s: pymctl ls", at)) != std::string::npos; ++at)
        ++frames;
    EXPECT_EQ(frames, 3u) << watch.out;
    EXPECT_NE(watch.out.find("1 region (0 in use, 0 being initialised, 1 released)"),
              std::string::npos)
        << watch.out;
    EXPECT_EQ(tool({"watch", "--count", "1"}).code, 0);
    // With the server gone, `watch` ends with status 3 instead of redrawing an empty table.
    tool({"shutdown", "--wait"});
    EXPECT_EQ(tool({"watch", "--count", "1"}).code, 3);
}

#if !defined(_WIN32)  // settings in a directory stand-in and LD_LIBRARY_PATH are Linux's
// Each failure names its reason: the faulty word, the state that refused, the system's error.
TEST_F(PymctlLive, FailuresSayWhy) {
    // Puts one name into each state that refuses something: "taken" exists, "busy" is being
    // initialised, "held" is reserved. The two programs must live until the table has been run
    // through.
    ASSERT_EQ(tool({"put", "taken"}, "t").code, 0);
    auto initialising = client({"init", "busy", "10"});
    auto holder = start({"reserve", "held"});
    ASSERT_TRUE(holder->waitFor("reserved 'held'"));
    ASSERT_TRUE(std::ofstream(d_directory + "/afile").good());
    // Points the settings at a plain file, so no directory can be made under it: writing a setting
    // fails with the system's error, while reading one finds it unset.
    setenv("PYM_REGISTRY_ROOT", (d_directory + "/afile").c_str(), 1);
    struct Case {
        std::vector<std::string> arguments;
        int code;
        const char* message;
    };
    // Arguments are judged before anything is touched. LogLevel 9 therefore gives 2 for the value,
    // and LogLevel 2, which is allowed, gives 1 from the unusable settings directory.
    const Case cases[] = {
        {{"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
        {{"help", "frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
        {{"put", "--size", "-1", "neg"}, 2, "--size cannot be negative: -1"},
        {{"timeout", "memory", "1e3"}, 2, "takes a whole number, not '1e3'"},
        {{"cat", "nothing"}, 4, "no region is named 'nothing'"},
        {{"cat", "esc\x1b[2J\n"}, 4, "no region is named 'esc\\x1b[2J\\x0a'"},
        {{"cat", "busy"}, 5, "'busy' is being initialised"},
        {{"put", "taken"}, 1, "'taken' exists already"},
        {{"put", "busy"}, 5, "'busy' is being initialised"},
        {{"release", "--prefix", "zz"}, 4, "no region name begins with 'zz'"},
        {{"reserve", "held"}, 6, "'held' is reserved by another process"},
        {{"unreserve", "held"}, 6, "reserved by a running process"},
        {{"dump", d_directory + "/no/such/file"}, 1, "/no/such/file'"},
        {{"config", "set", "LogLevel", "9"}, 2, "LogLevel is a level from 1 (errors) to 4"},
        {{"config", "set", "LogLevel", "2"}, 1, "File exists"},
        {{"config", "get", "LogLevel"}, 4, "LogLevel is not set; its default holds"},
        {{"config", "get", "Path_Pym"}, 4, "Path_Pym is not set"},
        {{"register"}, 1, "cannot record the library's path"},
        {{"ls", "-o", "name,bogus"}, 2, "unknown column 'bogus'"},
        {{"status", "--verbose"}, 2, "--verbose"},
        {{"watch", "-n", "0"}, 2, "--interval takes seconds from 0.1"},
        {{"timeout", "server", "0"}, 2, "the server time-out cannot be 0"},
        {{"shutdown", "--wait-timeout", "0"}, 2, "--wait-timeout"},
        {{"cat", std::string(260, 'n')}, 2, "a name has at most 259 bytes"},
        {{"put", "--size", "4294967295", "huge"}, 7, "no room for"},
    };
    for (const Case& c : cases) {
        // Every case gets "x" as input. Those that do not read it may already have ended, which
        // write() tolerates.
        Outcome outcome = tool(c.arguments, "x");
        EXPECT_EQ(outcome.code, c.code) << testing::PrintToString(c.arguments) << outcome.err;
        const std::size_t at = outcome.err.find(c.message);
        EXPECT_NE(at, std::string::npos)
            << testing::PrintToString(c.arguments) << ": " << outcome.err;
        // Each reason once: the tool's words do not repeat the library's.
        if (at != std::string::npos) {
            EXPECT_EQ(outcome.err.find(c.message, at + 1), std::string::npos)
                << testing::PrintToString(c.arguments) << ": " << outcome.err;
        }
    }
    // The settings directory is usable again from here, so the next failure can have no other
    // cause than TMPDIR.
    setenv("PYM_REGISTRY_ROOT", (d_directory + "/settings").c_str(), 1);
#ifndef _WIN32  // Windows takes its temporary directory from TMP and TEMP, not TMPDIR
    const char* temporary = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = temporary ? temporary : "";
    setenv("TMPDIR", (d_directory + "/no/such/directory").c_str(), 1);
    Outcome noTemporary = tool({"ls"});
    // Restored before the checks and exactly as it was, unset if it had been unset, so that
    // TearDown() and later tests find a usable directory.
    if (temporary)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(noTemporary.code, 1);
    EXPECT_NE(noTemporary.err.find("no temporary directory for the server's files (TMPDIR"),
              std::string::npos)
        << noTemporary.err;
#endif
    holder->finish();
}

TEST_F(PymctlLive, WithoutTheServerProgramTheConnectionFailsWithItsReason) {
    // A copy of the library with no norvanepym.exe beside it, found before the build's own.
    const std::string lib = d_directory + "/lib";
    std::filesystem::create_directory(lib);
    // The copy gets the file name the loader searches for, so LD_LIBRARY_PATH makes it win over
    // the built library.
    std::filesystem::copy_file(PYM_LIBRARY_FILE, lib + "/libnorvanepym.so.0");
    setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
    Outcome put = tool({"put", "x"}, "x");
    // Cleared straight after the one run that needs it; the tool that TearDown() starts must load
    // the ordinary library again.
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(put.code, 1);
    EXPECT_NE(put.err.find("cannot connect to the server"), std::string::npos) << put.err;
    EXPECT_NE(put.err.find("norvanepym.exe"), std::string::npos) << "no reason: " << put.err;
}

TEST_F(PymctlLive, SettingsAreCheckedAndUnsetLeavesNoEmptyKeys) {
    // The topmost key directory, which exists as long as some value is stored beneath it.
    const std::string key = d_directory + "/settings/Software";
    struct Case {
        const char* name;
        std::string value;
        int code;
    };
    // Limits are tried from both sides: LogLevel refuses 0 and 5, 18446744073709551616 is 2^64 and
    // one too many for 64 bits, and 2147483648 is 2^31 and one too many for a signed 32-bit
    // number. Paths are checked against the disk: LogPath must be an existing directory given in
    // full, and Path_Trace may name a new file in one.
    const Case cases[] = {
        {"LogLevel", "0", 2},
        {"LogLevel", "5", 2},
        {"LogLevel", "1", 0},
        {"LogPath", "/nonexistent/dir", 2},
        {"LogPath", "relative", 2},
        {"LogPath", d_directory, 0},
        {"LogPath", d_directory + "/afile", 2},
        {"LogFilter", "DPTCFIL", 0},
        {"LogFilter", "dx", 2},
        {"LogComp", "pym:4, sem:2", 0},
        {"LogComp", "pym:9", 2},
        {"LogComp", "pym:4 sem:2", 2},
        {"LogComp", ":4", 2},
        {"TraceLevel", "1", 0},
        {"TraceLevel", "on", 2},
        {"Path_Trace", d_directory + "/debug.log", 0},
        {"Path_Trace", "/nonexistent/debug.log", 2},
        {"MemoryCeiling", "1073741824", 0},
        {"MemoryCeiling", "0", 2},
        {"MemoryCeiling", "1G", 2},
        {"MemoryCeiling", "18446744073709551616", 2},
        {"RequestTimeout", "5000", 0},
        {"RequestTimeout", "0", 2},
        {"RequestTimeout", "2147483648", 2},
        {"AnswerTimeout", "120000", 0},
        {"AnswerTimeout", "-1", 2},
    };
    // Has to exist before the loop, so that this LogPath is refused for being a file and not for
    // being missing.
    ASSERT_TRUE(std::ofstream(d_directory + "/afile").good());
    for (const Case& c : cases) {
        Outcome set = tool({"config", "set", c.name, c.value});
        EXPECT_EQ(set.code, c.code) << c.name << "=" << c.value << ": " << set.err;
    }
    // LogComp and RequestTimeout were each followed by refused values in the table. Finding the
    // accepted ones here shows that a refused value leaves the stored one alone.
    Outcome all = tool({"config", "get"});
    EXPECT_NE(all.out.find("LogLevel=1\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("LogComp=pym:4, sem:2\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("RequestTimeout=5000\n"), std::string::npos) << all.out;
    // Unsets eight of the nine settings that were stored. Path_Trace is kept back so that the keys
    // still have something in them for the next check.
    for (const char* name :
         {"LogLevel", "LogPath", "LogFilter", "LogComp", "TraceLevel", "MemoryCeiling",
          "RequestTimeout", "AnswerTimeout"})
        EXPECT_EQ(tool({"config", "unset", name}).code, 0) << name;
    EXPECT_TRUE(std::filesystem::exists(key)) << "Path_Trace is still set";
    EXPECT_EQ(tool({"config", "unset", "Path_Trace"}).code, 0);
    // With the last value gone the empty key directories go too, while the settings directory that
    // holds them stays.
    EXPECT_FALSE(std::filesystem::exists(key)) << "empty key directories were left";
    EXPECT_TRUE(std::filesystem::exists(d_directory + "/settings"));
}

#endif  // !_WIN32

}  // namespace
