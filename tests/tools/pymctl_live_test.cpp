// pymctl against a live server: every subcommand run as a real process, each test with a
// shared resource name and settings directory of its own, every run bounded in time, and the
// server shut down at the end.
// The runs below put the tool's standard streams on pipes with fork, exec and poll, which are
// Linux's; the Windows build runs pymctl under Wine in scripts/windows-check instead.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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

struct Outcome {
    int code = -1;  ///< exit status; -1 when killed at its deadline
    std::string out;
    std::string err;
};

/// One program run with its standard streams on pipes; killed when it overruns its deadline.
class ToolRun {
  public:
    ToolRun(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& directory) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
            abort();
        d_pid = fork();
        if (d_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (chdir(directory.c_str()) != 0)
                _exit(126);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        d_in = in[1];
        d_out = out[0];
        d_err = err[0];
    }
    ~ToolRun() {
        closeInput();
        if (!d_reaped) {
            kill(d_pid, SIGKILL);
            waitpid(d_pid, nullptr, 0);
        }
        for (int fd : {d_out, d_err})
            if (fd >= 0)
                close(fd);
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    int pid() const { return d_pid; }
    void write(const std::string& data) {
        for (std::size_t done = 0; done < data.size();) {
            ssize_t n = ::write(d_in, data.data() + done, data.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    /// Stops reading standard output, as a reader that goes away does.
    void closeOutput() {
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
        closeInput();
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pump(deadline)) {
        }
        if (!d_reaped) {
            int status = 0;
            pid_t ended = 0;
            while ((ended = waitpid(d_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
                usleep(1000);
            if (ended == 0) {
                kill(d_pid, SIGKILL);
                waitpid(d_pid, &status, 0);
                d_outcome.code = -1;
            } else {
                d_outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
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
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{d_out, POLLIN, 0}, {d_err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
            return false;
        int* ends[2] = {&d_out, &d_err};
        std::string* texts[2] = {&d_outcome.out, &d_outcome.err};
        for (int i = 0; i < 2; ++i) {
            if (*ends[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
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
    int d_in = -1, d_out = -1, d_err = -1;
    bool d_reaped = false;
    Outcome d_outcome;
};

class PymctlLive : public testing::Test {
  protected:
    void SetUp() override {
        d_name = pymtest::useOwnResourceName("ctl");
        d_directory = pymtest::makeTempDir("ctl");
        setenv("PYM_REGISTRY_ROOT", (d_directory + "/settings").c_str(), 1);
    }
    void TearDown() override {
        tool({"shutdown", "--wait", "--wait-timeout", "10"});
        unsetenv("PYM_REGISTRY_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(d_directory, ignored);
    }

    Outcome tool(const std::vector<std::string>& arguments, const std::string& input = "") {
        ToolRun run(PYMCTL_PATH, arguments, d_directory);
        run.write(input);
        return run.finish();
    }
    std::unique_ptr<ToolRun> start(const std::vector<std::string>& arguments) {
        return std::make_unique<ToolRun>(PYMCTL_PATH, arguments, d_directory);
    }
    /// A client process holding `name` (being initialised with "init", in use with "hold").
    std::unique_ptr<ToolRun> client(const std::vector<std::string>& arguments) {
        auto run = std::make_unique<ToolRun>(PYM_TEST_CLIENT_PATH, arguments, d_directory);
        EXPECT_TRUE(run->waitFor("ready")) << arguments[0] << " " << arguments[1];
        return run;
    }
    std::string dumpText() {
        Outcome dump = tool({"dump"});
        EXPECT_EQ(dump.code, 0) << dump.err;
        return dump.out;
    }
    nlohmann::json listing() {
        Outcome ls = tool({"ls", "--json"});
        EXPECT_EQ(ls.code, 0) << ls.err;
        return nlohmann::json::parse(ls.out);
    }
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
    for (std::vector<std::string> arguments : {std::vector<std::string>{"ls"},
                                               {"dump"},
                                               {"cat", "a"},
                                               {"release", "a"},
                                               {"timeout", "memory"},
                                               {"timeout", "server", "100"},
                                               {"unreserve", "a"},
                                               {"shutdown"}}) {
        Outcome outcome = tool(arguments);
        EXPECT_EQ(outcome.code, 3) << arguments[0] << ": " << outcome.err;
        EXPECT_NE(outcome.err.find("no server is running"), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(tool({"status"}).code, 3);
}

TEST_F(PymctlLive, PutAndCatCarryTheBytes) {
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

    ASSERT_EQ(tool({"put", "padded", "--size", "10"}, "abc").code, 0);
    EXPECT_EQ(tool({"cat", "padded"}).out, std::string("abc\0\0\0\0\0\0\0", 10));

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

TEST_F(PymctlLive, CatToAReaderThatWentAwayFailsAndGivesTheRegionBack) {
    ASSERT_EQ(tool({"put", "big", "--size", "1000000"}, "x").code, 0);
    auto cat = start({"cat", "big"});
    cat->closeOutput();
    Outcome outcome = cat->finish();
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("standard output was closed"), std::string::npos) << outcome.err;
    nlohmann::json big = region(listing(), "big");
    EXPECT_EQ(big["state"], "released");
    EXPECT_EQ(big["clients"], 0);
}

TEST_F(PymctlLive, LsShowsEveryStateAndLeavesTheDumpUnchanged) {
    ASSERT_EQ(tool({"put", "released"}, "r").code, 0);
    ASSERT_EQ(tool({"put", "used", "--size", "64"}, "u").code, 0);
    ASSERT_EQ(tool({"put", "now"}, "n").code, 0);
    ASSERT_EQ(tool({"release", "now", "--now"}).code, 0);
    auto initialising = client({"init", "initialising", "100"});
    auto holder = client({"hold", "used"});

    std::string before = dumpText();
    nlohmann::json j = listing();
    Outcome table = tool({"ls"});
    std::string after = dumpText();
    EXPECT_EQ(before, after) << "looking changed the store";

    EXPECT_EQ(j["sharedResourceName"], d_name);
    auto init = region(j, "initialising");
    EXPECT_EQ(init["state"], "beingInitialized");
    EXPECT_TRUE(init["requestedSize"].is_null());
    EXPECT_EQ(init["clientPids"], nlohmann::json::array({nlohmann::json(initialising->pid())}));
    auto used = region(j, "used");
    EXPECT_EQ(used["state"], "inUse");
    EXPECT_EQ(used["requestedSize"], 64);
    EXPECT_EQ(used["clientPids"], nlohmann::json::array({nlohmann::json(holder->pid())}));
    auto released = region(j, "released");
    EXPECT_EQ(released["state"], "released");
    EXPECT_GT(released["releasedAt"].get<std::int64_t>(), 1);
    EXPECT_EQ(released["clients"], 0);
    EXPECT_EQ(region(j, "now")["releasedAt"], 1);
    ASSERT_EQ(j["segments"].size(), 1u);
    EXPECT_EQ(j["segments"][0]["size"], 1048576);
    EXPECT_GT(j["segments"][0]["free"].get<std::int64_t>(), 1000000);

    EXPECT_EQ(table.code, 0);
    for (const char* text : {"being initialised", "in use", "released", "releaseNow", "1048576"})
        EXPECT_NE(table.out.find(text), std::string::npos) << text << "\n" << table.out;

    Outcome prefixed = tool({"ls", "re", "--json"});
    EXPECT_EQ(nlohmann::json::parse(prefixed.out)["regions"].size(), 1u);

    Outcome busy = tool({"cat", "initialising"});
    EXPECT_EQ(busy.code, 5);
    EXPECT_NE(busy.err.find("being initialised"), std::string::npos);
}

TEST_F(PymctlLive, ReleaseByNameAndPrefixLeavesOthersReferences) {
    for (const char* name : {"p.a", "p.b", "q"})
        ASSERT_EQ(tool({"put", name}, name).code, 0);
    auto holder = client({"hold", "p.a"});
    Outcome one = tool({"release", "p.b", "--now"});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_NE(one.out.find("p.b: released"), std::string::npos) << one.out;
    EXPECT_EQ(region(listing(), "p.b")["releasedAt"], 1);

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
    auto initialising = client({"init", "p.init", "10"});
    Outcome skipped = tool({"release", "--prefix", "p."});
    EXPECT_EQ(skipped.code, 5);
    EXPECT_NE(skipped.err.find("'p.init'"), std::string::npos) << skipped.err;
}

TEST_F(PymctlLive, TimeoutsReadAndSet) {
    ASSERT_EQ(tool({"put", "x"}, "x").code, 0);
    EXPECT_EQ(tool({"timeout", "memory"}).out, "0\n");
    EXPECT_EQ(tool({"timeout", "memory", "60"}).out, "0\n");
    EXPECT_EQ(tool({"timeout", "memory"}).out, "60\n");
    EXPECT_EQ(tool({"timeout", "server"}).out, "-1\n");
    EXPECT_EQ(tool({"timeout", "server", "60000"}).out, "-1\n");
    EXPECT_EQ(tool({"timeout", "server", "-1"}).out, "60000\n");
    EXPECT_EQ(tool({"timeout", "server"}).out, "-1\n");
    Outcome status = tool({"status"});
    EXPECT_NE(status.out.find("memory time-out:      60 s"), std::string::npos) << status.out;
    EXPECT_EQ(tool({"timeout", "server", "0"}).code, 2);
}

TEST_F(PymctlLive, ReserveHoldsTheNameUntilItsInputEnds) {
    auto holder = start({"reserve", "job"});
    ASSERT_TRUE(holder->waitFor("reserved 'job'"));
    Outcome second = tool({"reserve", "job"});
    EXPECT_EQ(second.code, 6);
    EXPECT_NE(second.err.find("reserved by another process"), std::string::npos) << second.err;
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
    kill(holder->pid(), SIGKILL);  // ends without giving the name up
    holder->finish();
    EXPECT_EQ(tool({"unreserve", "job"}).code, 0);
}

TEST_F(PymctlLive, DumpAppendsToAFileInTheCallersDirectory) {
    ASSERT_EQ(tool({"put", "a"}, "a").code, 0);
    ASSERT_EQ(tool({"dump", "tables.txt"}).code, 0);
    ASSERT_EQ(tool({"dump", "tables.txt"}).code, 0);
    std::ifstream in(d_directory + "/tables.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto reports = pymctl::parseDump(text);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].names.at(0).name, "a");
    Outcome bad = tool({"dump", d_directory + "/missing/dir/x.txt"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("could not open"), std::string::npos) << bad.err;
}

TEST_F(PymctlLive, ConfigAndRegistrationUseTheSettingsDirectory) {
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
    EXPECT_TRUE(std::filesystem::exists(d_directory +
                                        "/settings/Software/Norvane/Calimber 5.0/ORUINI/"
                                        "LanguageIndependent/Path_Pym"));
    EXPECT_EQ(tool({"unregister"}).code, 0);
    EXPECT_FALSE(std::filesystem::exists(d_directory +
                                         "/settings/Software/Norvane/Calimber 5.0/ORUINI/"
                                         "LanguageIndependent/Path_Pym"));
}

TEST_F(PymctlLive, ShutdownWaitsForTheServersEnd) {
    ASSERT_EQ(tool({"put", "a"}, "a").code, 0);
    Outcome shutdown = tool({"shutdown", "--wait"});
    EXPECT_EQ(shutdown.code, 0) << shutdown.err;
    EXPECT_NE(shutdown.out.find("has ended"), std::string::npos);
    EXPECT_EQ(tool({"status"}).code, 3);
    EXPECT_EQ(tool({"shutdown"}).code, 3);
}

TEST_F(PymctlLive, HelpAndBadArguments) {
    Outcome help = tool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Subcommands"), std::string::npos);
    EXPECT_EQ(tool({"ls", "--help"}).code, 0);
    Outcome bad = tool({"frobnicate"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("pymctl:"), std::string::npos) << bad.err;
}

}  // namespace

#endif  // !_WIN32
