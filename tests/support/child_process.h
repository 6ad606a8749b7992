// child_process.h - real child processes for multi-process tests, on every platform.
//
// A test starts a child with spawnSelf(role, args): the test executable runs itself again and,
// before the test framework starts, runs the function registered under that role (see
// PYM_CHILD_ROLE) with the arguments given, then ends with its result as the exit status. The
// child shares nothing with the parent but what the arguments name: resource names, numbers and
// SyncPipes, whose ends the child inherits. Every wait is bounded: a child that overruns is
// killed, so a hanging test fails instead of hanging CI.
//
// On Linux a test about fork itself (what a forked child inherits) may still fork with a body;
// that constructor does not exist elsewhere.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pymtest {

class SyncPipe;
class ChildProcess;
/// The OS's part of spawnSelf: runs this executable with `arguments`, with the descriptors or
/// handles `inherited` open in the child.
ChildProcess spawnSelfProcess(const std::vector<std::string>& arguments,
                              const std::vector<std::intptr_t>& inherited);

class ChildProcess {
  public:
    static constexpr int defaultTimeoutMs = 20000;
    /// The status wait() and kill() give for a child that was killed: 128 + SIGKILL, as a shell
    /// reports it; a Windows child is terminated with this exit code.
    static constexpr int killedStatus = 128 + 9;

#if !defined(_WIN32)
    /// Forks; the child runs `body` and exits with its result. Only for tests of what a forked
    /// child inherits: everything else starts children with spawnSelf.
    explicit ChildProcess(const std::function<int()>& body);
#endif
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();  ///< kills and reaps a child that still runs

    int pid() const { return d_pid; }
    /// Waits for the end: the exit status, 128 + signal when killed by a signal, or -1 when the
    /// time ran out (the child is then killed and reaped) or the child could not be started.
    int wait(int timeoutMs = defaultTimeoutMs);
    /// Kills (SIGKILL, TerminateProcess) and reaps; the status as wait() gives it.
    int kill();
    /// Stops the child where it is, as SIGSTOP or a debugger does: it keeps every lock and
    /// object it holds until it is killed. false when it could not be stopped.
    bool stop();
    bool hasEnded() const { return d_isReaped; }

  private:
    friend ChildProcess spawnSelfProcess(const std::vector<std::string>&,
                                         const std::vector<std::intptr_t>&);
    ChildProcess(int pid, void* process) : d_pid(pid), d_process(process) {}

    int d_pid = -1;
    void* d_process = nullptr;  ///< the process handle on Windows
    int d_status = -1;
    bool d_isReaped = false;
};

/// A pipe for one-way hand-over of 32-bit values between processes. Both ends stay open in
/// every process that holds the pipe, as after a fork.
class SyncPipe {
  public:
    SyncPipe();
    ~SyncPipe();
    SyncPipe(SyncPipe&& other) noexcept;
    SyncPipe(const SyncPipe&) = delete;
    SyncPipe& operator=(const SyncPipe&) = delete;

    void send(int value = 0);
    /// The value sent, or -1 on time-out or when the pipe is broken.
    int receive(int timeoutMs = ChildProcess::defaultTimeoutMs);

    /// The ends as one argument for a child ("<read>:<write>"), and the ends themselves.
    std::string describe() const;
    std::vector<std::intptr_t> ends() const { return {d_read, d_write}; }
    /// The pipe a child was handed by describe().
    static SyncPipe adopt(const std::string& description);

  private:
    friend class ValuePipe;
    SyncPipe(std::intptr_t read, std::intptr_t write) : d_read(read), d_write(write) {}
    /// One write of `size` bytes (at most 8, so that writers never interleave).
    void writeBytes(const void* data, std::size_t size);
    /// Reads `size` bytes once they are all there; false on time-out or a broken pipe.
    bool readBytes(void* data, std::size_t size, int timeoutMs);
    std::intptr_t d_read = -1;   ///< fd on Linux, HANDLE value on Windows
    std::intptr_t d_write = -1;
};

/// A pipe carrying 64-bit values (addresses, pids), each in one write.
class ValuePipe {
  public:
    ValuePipe() = default;
    /// The pipe a child was handed (ChildArgs::pipe).
    explicit ValuePipe(SyncPipe pipe) : d_pipe(std::move(pipe)) {}
    void send(unsigned long long value) { d_pipe.writeBytes(&value, sizeof value); }
    /// The value, or ~0 on time-out.
    unsigned long long receive(int timeoutMs = ChildProcess::defaultTimeoutMs) {
        unsigned long long value = 0;
        return d_pipe.readBytes(&value, sizeof value, timeoutMs) ? value : ~0ull;
    }
    const SyncPipe& pipe() const { return d_pipe; }

  private:
    SyncPipe d_pipe;
};

/// One argument for a child: a text, a number or a pipe (whose ends the child inherits).
struct ChildArg {
    ChildArg(std::string value) : text(std::move(value)) {}
    ChildArg(const char* value) : text(value) {}
    template <std::integral T>
    ChildArg(T value) : text(std::to_string(value)) {}
    ChildArg(const SyncPipe& pipe) : text(pipe.describe()), inherited(pipe.ends()) {}
    ChildArg(const ValuePipe& pipe) : ChildArg(pipe.pipe()) {}

    std::string text;
    std::vector<std::intptr_t> inherited;
};

/// What a child role receives: the arguments in the order spawnSelf was given them. Reading one
/// that was not given ends the child with status 120 and a message.
class ChildArgs {
  public:
    explicit ChildArgs(std::vector<std::string> values) : d_values(std::move(values)) {}
    std::size_t size() const { return d_values.size(); }
    const std::string& text(std::size_t index) const;
    long long number(std::size_t index) const;
    SyncPipe pipe(std::size_t index) const { return SyncPipe::adopt(text(index)); }

  private:
    std::vector<std::string> d_values;
};

using ChildRole = int (*)(const ChildArgs&);

/// Registers a role under a name unique in the executable (a second one aborts at start-up).
struct ChildRoleRegistration {
    ChildRoleRegistration(const char* name, ChildRole role);
};
/// Registers a function every child runs before its role (say, to point the library at its
/// directory as the parent's fixture did).
struct ChildStartRegistration {
    explicit ChildStartRegistration(void (*atStart)());
};

/// Defines and registers the child role `name`; its body sees `args` and returns the exit
/// status (0 for success, a distinct code per failed check).
#define PYM_CHILD_ROLE(name)                                                               \
    static int name(const ::pymtest::ChildArgs& args);                                     \
    static const ::pymtest::ChildRoleRegistration name##Registration{#name, name};         \
    static int name([[maybe_unused]] const ::pymtest::ChildArgs& args)

/// Runs this test executable again as role `role` with `args`. A child that cannot be started
/// answers -1 to wait().
ChildProcess spawnSelf(const char* role, const std::vector<ChildArg>& args = {});
/// Roles every test executable has. untilTold: receives one value on the pipe it is given as
/// its first argument, then ends with status 0 (3 when none came in time): a process that runs
/// until told. exitAtOnce: ends with status 0 at once.
inline constexpr const char* untilToldRole = "untilTold";
inline constexpr const char* exitAtOnceRole = "exitAtOnce";

/// spawnSelf and a bounded wait: the child's exit status, or -1 when it overran.
int runSelf(const char* role, const std::vector<ChildArg>& args = {},
            int timeoutMs = ChildProcess::defaultTimeoutMs);

/// The command-line flag that makes a test executable run a role; tests' main() checks it.
inline constexpr const char* childRoleFlag = "--pym-child-role=";
/// Runs role `name` with `argc` arguments from `argv`, then ends the process with its status
/// (without running exit handlers, as a forked child would not).
[[noreturn]] void runChildRole(const char* name, int argc, char** argv);

/// A shared resource name of the calling test's own ("pt<pid>_<n>_<tag>"), so that no two tests
/// ever share a server or a lock.
std::string uniqueName(const char* tag = "");
/// Sets ORUINI to a fresh unique name and returns it.
std::string useOwnResourceName(const char* tag = "");
/// Sets (or, with nullptr, removes) an environment variable of this process and its children.
void setEnvironment(const char* name, const char* value);

/// Path of a fresh empty directory under the system's temporary directory.
std::string makeTempDir(const char* tag = "");

}  // namespace pymtest
