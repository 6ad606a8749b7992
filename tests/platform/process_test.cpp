// Processes: liveness, waiting for the end, detached start, own ids and file.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include "support/platform_test_support.h"

// What a detached start leaves behind (sessions, signal masks, descriptors) is read from /proc,
// and fork, getpid and gettid are Linux's; Windows has its own calls for ids and the program's
// path.
#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace pym::platform;
using pymtest::ChildProcess;
using pymtest::ScopedHandle;
using pymtest::SyncPipe;
namespace errors = pymtest::errors;

TEST(Process, RunsUntilItEndsAndHasEndedBeforeItIsReaped) {
    SyncPipe go;
    ChildProcess child = pymtest::spawnSelf(pymtest::untilToldRole, {go});
    ScopedHandle process(openProcess(child.pid()));
    ASSERT_TRUE(process);
    EXPECT_EQ(processState(process.get()), ProcessState::running);
    EXPECT_EQ(waitFor(process.get(), 50), WaitResult::timedOut);
    go.send();
    EXPECT_EQ(waitFor(process.get(), 10000), WaitResult::signalled);
    // Not yet reaped: a zombie, which has ended.
    EXPECT_EQ(processState(process.get()), ProcessState::ended);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(processState(process.get()), ProcessState::ended);
}

TEST(Process, OpeningAPidThatDoesNotExistFails) {
    EXPECT_EQ(openProcess(0), noHandle);
    EXPECT_EQ(openProcess(-1), noHandle);
    EXPECT_EQ(openProcess(pymtest::impossiblePid()), noHandle);
    EXPECT_EQ(lastError(), errors::noSuchProcess);
}

#if !defined(_WIN32)
TEST(Process, OwnIds) {
    EXPECT_EQ(currentProcessId(), static_cast<int>(::getpid()));
    int other = 0;
    std::thread([&] { other = currentThreadId(); }).join();
    EXPECT_NE(other, currentThreadId());
    EXPECT_EQ(currentThreadId(), currentProcessId());  // the test runs on the main thread
    // A forked child has ids of its own, also in a thread that had asked before the fork.
    ChildProcess child([] {
        PYM_CHILD_CHECK(currentProcessId() == static_cast<int>(::getpid()), 2);
        PYM_CHILD_CHECK(currentThreadId() == static_cast<int>(::gettid()), 3);
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    std::thread([] {
        currentThreadId();
        ChildProcess fromThread(
            [] { return currentThreadId() == static_cast<int>(::gettid()) ? 0 : 2; });
        EXPECT_EQ(fromThread.wait(), 0);
    }).join();
}
#else
PYM_CHILD_ROLE(reportOwnProcessId) {
    args.pipe(0).send(currentProcessId());
    return 0;
}

TEST(Process, OwnIds) {
    EXPECT_EQ(currentProcessId(), ::_getpid());
    int other = 0;
    std::thread([&] { other = currentThreadId(); }).join();
    EXPECT_NE(other, currentThreadId());
    EXPECT_EQ(currentThreadId(), static_cast<int>(::GetCurrentThreadId()));
    SyncPipe reported;
    ChildProcess child = pymtest::spawnSelf("reportOwnProcessId", {reported});
    EXPECT_EQ(reported.receive(), child.pid());
    EXPECT_NE(child.pid(), currentProcessId());
    EXPECT_EQ(child.wait(), 0);
}
#endif

void addressInProgram() {}

TEST(Process, ModuleFileNameOfTheProgramIsItsFullPath) {
    char buffer[4096];
    std::uint32_t length =
        moduleFileName(reinterpret_cast<const void*>(&addressInProgram), buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    char exe[4096];
#if defined(_WIN32)
    ASSERT_GT(::GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
#else
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
#endif
    EXPECT_STREQ(buffer, exe);
    EXPECT_EQ(moduleFileName(reinterpret_cast<const void*>(&addressInProgram), buffer, 3), 0u);
}

#if !defined(_WIN32)
// Fields of /proc/<pid>/stat after the command: state, ppid, session, tty.
struct ProcStat {
    char state = '?';
    int parent = 0, session = 0, terminal = -1;
};

bool readProcStat(int pid, ProcStat* pstat) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 2));
    int group = 0;
    fields >> pstat->state >> pstat->parent >> group >> pstat->session >> pstat->terminal;
    return static_cast<bool>(fields);
}

// A field of /proc/<pid>/status, such as "SigIgn:".
std::string statusField(int pid, const std::string& field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, field.size(), field) == 0) {
            std::istringstream value(line.substr(field.size()));
            std::string text;
            value >> text;
            return text;
        }
    }
    return "";
}

bool waitForCommand(int pid, const std::string& command, int timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    while (pymtest::elapsedMs(start) < timeoutMs) {
        std::string name;
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
        if (name == command)
            return true;
        pym::platform::sleepMs(5);
    }
    return false;
}

int openDescriptorCount(int pid) {
    int count = 0;
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

/// The descriptor count once `exec` has finished: the kernel shows the new command name a moment
/// before it closes the close-on-exec descriptors, so a count read at once may still hold them.
int settledDescriptorCount(int pid, int expected, int timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    int count = openDescriptorCount(pid);
    while (count != expected && pymtest::elapsedMs(start) < timeoutMs) {
        pym::platform::sleepMs(5);
        count = openDescriptorCount(pid);
    }
    return count;
}

std::string writeScript(const std::string& dir, const char* body, mode_t mode) {
    std::string path = dir + "/server.sh";
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
}

// Starts the script detached with signals ignored and blocked and a pipe open, none of which
// may reach the new process; reports its pid.
PYM_CHILD_ROLE(detachedStarter) {
    const std::string& script = args.text(0);
    SyncPipe started = args.pipe(1);
    ::signal(SIGTERM, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    int pid = 0;
    PYM_CHILD_CHECK(startDetachedProcess(script.c_str(), &pid), 2);
    started.send(pid);
    // The middle process has been reaped: no child is left behind.
    int status = 0;
    PYM_CHILD_CHECK(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD, 3);
    return 0;
}

TEST(DetachedProcess, OutlivesItsStarterInItsOwnSessionAndLeavesNoZombie) {
    const std::string script =
        writeScript(pymtest::makeTempDir("detach"), "#!/bin/sh\nexec sleep 30\n", 0700);
    SyncPipe started;
    ChildProcess starter = pymtest::spawnSelf("detachedStarter", {script, started});
    const int starterPid = starter.pid();
    int pid = started.receive();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(starter.wait(), 0);

    ScopedHandle process(openProcess(pid));
    ASSERT_TRUE(process);
    EXPECT_EQ(processState(process.get()), ProcessState::running);
    // The script has become `sleep`: what is checked below is the program's own state.
    ASSERT_TRUE(waitForCommand(pid, "sleep", 10000));
    ProcStat stat;
    ASSERT_TRUE(readProcStat(pid, &stat));
    EXPECT_NE(stat.parent, starterPid);
    EXPECT_NE(stat.parent, currentProcessId());
    // A new session, of which it is not the leader: it can never gain a terminal.
    EXPECT_NE(stat.session, static_cast<int>(::getsid(0)));
    EXPECT_NE(stat.session, pid);
    EXPECT_EQ(stat.terminal, 0);
    EXPECT_EQ(statusField(pid, "SigIgn:"), "0000000000000000");
    EXPECT_EQ(statusField(pid, "SigBlk:"), "0000000000000000");
    EXPECT_EQ(settledDescriptorCount(pid, 3, 2000), 3);  // standard streams only, on /dev/null
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitFor(process.get(), 10000), WaitResult::signalled);
}

// Pins itself to one CPU, starts the script detached and reports its pid.
PYM_CHILD_ROLE(pinnedStarter) {
    const std::string& script = args.text(0);
    SyncPipe started = args.pipe(1);
    cpu_set_t own;
    CPU_ZERO(&own);
    PYM_CHILD_CHECK(::sched_getaffinity(0, sizeof own, &own) == 0, 2);
    int first = 0;
    while (!CPU_ISSET(first, &own))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    PYM_CHILD_CHECK(::sched_setaffinity(0, sizeof one, &one) == 0, 3);
    int pid = 0;
    PYM_CHILD_CHECK(startDetachedProcess(script.c_str(), &pid), 4);
    started.send(pid);
    return 0;
}

TEST(DetachedProcess, RunsOnEveryCpuTheSystemAllowsNotOnlyOnItsStarters) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "this process may run on one CPU only";
    const std::string script =
        writeScript(pymtest::makeTempDir("cpus"), "#!/bin/sh\nexec sleep 30\n", 0700);
    SyncPipe started;
    ChildProcess starter = pymtest::spawnSelf("pinnedStarter", {script, started});
    const int pid = started.receive();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(starter.wait(), 0);
    ScopedHandle process(openProcess(pid));
    cpu_set_t its;
    CPU_ZERO(&its);
    ASSERT_EQ(::sched_getaffinity(pid, sizeof its, &its), 0);
    // The child asks for every CPU and is given what its cpuset allows, which may be wider than
    // this process's own affinity (a run under taskset): it holds every CPU this process may
    // use, so more than its pinned starter's one.
    cpu_set_t missing;
    CPU_ZERO(&missing);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed) && !CPU_ISSET(cpu, &its))
            CPU_SET(cpu, &missing);
    EXPECT_EQ(CPU_COUNT(&missing), 0) << CPU_COUNT(&its) << " CPUs, lacking "
                                      << CPU_COUNT(&missing) << " of this process's "
                                      << CPU_COUNT(&allowed);
    EXPECT_GT(CPU_COUNT(&its), 1);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitFor(process.get(), 10000), WaitResult::signalled);
}

#endif  // !_WIN32

TEST(ProcessWatch, TellsEachEndedProcessOnceByItsKeyAndNothingOfRunningOnes) {
    ScopedHandle watch(createProcessWatch());
    ASSERT_TRUE(watch);
    SyncPipe first, second;
    ChildProcess a = pymtest::spawnSelf(pymtest::untilToldRole, {first});
    ChildProcess b = pymtest::spawnSelf(pymtest::untilToldRole, {second});
    {
        ScopedHandle pa(openProcess(a.pid()));
        ScopedHandle pb(openProcess(b.pid()));
        ASSERT_TRUE(pa && pb);
        ASSERT_TRUE(watchProcess(watch.get(), pa.get(), 11));
        ASSERT_TRUE(watchProcess(watch.get(), pb.get(), 22));
    }  // the watch keeps its own references
    std::uint64_t keys[4] = {};
    EXPECT_EQ(waitForEndedProcesses(watch.get(), keys, 4, 0), 0);
    EXPECT_EQ(waitForEndedProcesses(watch.get(), keys, 4, 50), 0);
    b.kill();
    ASSERT_EQ(waitForEndedProcesses(watch.get(), keys, 4, 10000), 1);
    EXPECT_EQ(keys[0], 22u);
    EXPECT_EQ(waitForEndedProcesses(watch.get(), keys, 4, 0), 0);  // told once
    first.send(1);
    ASSERT_EQ(a.wait(), 0);
    ASSERT_EQ(waitForEndedProcesses(watch.get(), keys, 4, 10000), 1);
    EXPECT_EQ(keys[0], 11u);
}

TEST(ProcessWatch, AWaitWithoutLimitEndsWhenInterrupted) {
    ScopedHandle watch(createProcessWatch());
    ASSERT_TRUE(watch);
    std::thread interrupter([&] {
        sleepMs(50);
        interruptProcessWatch(watch.get());
    });
    std::uint64_t keys[1];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForEndedProcesses(watch.get(), keys, 1, infiniteMs), 0);
    EXPECT_LT(pymtest::elapsedMs(start), 10000);
    interrupter.join();
}

struct ExecFailure {
    const char* name;
    const char* body;  // file text, or null for a path that does not exist
    int mode;
    int error;
    friend void PrintTo(const ExecFailure& c, std::ostream* os) { *os << c.name; }
};

class DetachedProcessFails : public testing::TestWithParam<ExecFailure> {};

TEST_P(DetachedProcessFails, WhenTheFileCannotBeExecutedAndSaysWhy) {
    const ExecFailure c = GetParam();
    std::string dir = pymtest::makeTempDir("noexec");
#if defined(_WIN32)
    std::string path = dir + "/server.exe";
    if (c.body)
        std::ofstream(path) << c.body;
#else
    std::string path = c.body ? writeScript(dir, c.body, static_cast<mode_t>(c.mode)) : dir + "/missing";
#endif
    int pid = -7;
    EXPECT_FALSE(startDetachedProcess(path.c_str(), &pid));
    EXPECT_EQ(lastError(), c.error);
    EXPECT_EQ(pid, -7);
#if !defined(_WIN32)
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Files, DetachedProcessFails,
    testing::Values(ExecFailure{"missing", nullptr, 0, errors::noSuchObject},
#if !defined(_WIN32)  // Windows has no execute permission bit to withhold
                    ExecFailure{"notExecutable", "#!/bin/sh\n", 0600, EACCES},
#endif
                    ExecFailure{"notAProgram", "just text\n", 0700, errors::notAProgram}),
    [](const testing::TestParamInfo<ExecFailure>& info) { return info.param.name; });

}  // namespace
