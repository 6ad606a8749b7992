// child_process.h - real child processes for multi-process tests.
//
// ChildProcess forks and runs a body in the child, which ends with _exit(body's result), so no
// test-framework state runs twice. Every wait is bounded: a child that overruns is killed, so a
// hanging test fails instead of hanging CI. SyncPipe lets parent and child hand each other a
// byte (or a 32-bit value) in place of sleeps.
#pragma once

#include <functional>
#include <string>

namespace pymtest {

class ChildProcess {
public:
    static constexpr int defaultTimeoutMs = 20000;

    /// Forks; the child runs `body` and exits with its result.
    explicit ChildProcess(const std::function<int()>& body);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();  ///< kills and reaps a child that still runs

    int pid() const { return d_pid; }
    /// Waits for the end: the exit status, 128 + signal when killed by a signal, or -1 when the
    /// time ran out (the child is then killed and reaped).
    int wait(int timeoutMs = defaultTimeoutMs);
    /// Sends SIGKILL and reaps; the status as wait() gives it.
    int kill();
    bool hasEnded() const { return d_isReaped; }

private:
    int d_pid = -1;
    int d_status = -1;
    bool d_isReaped = false;
};

/// A pipe for one-way hand-over between parent and a forked child.
class SyncPipe {
public:
    SyncPipe();
    ~SyncPipe();
    SyncPipe(const SyncPipe&) = delete;
    SyncPipe& operator=(const SyncPipe&) = delete;

    void send(int value = 0);
    /// The value sent, or -1 on time-out or when the writer has gone.
    int receive(int timeoutMs = ChildProcess::defaultTimeoutMs);

private:
    int d_fds[2];
};

/// A shared resource name of the calling test's own ("pt<pid>_<n>_<tag>"), so that no two tests
/// ever share a server or a lock.
std::string uniqueName(const char* tag = "");
/// Sets ORUINI to a fresh unique name and returns it.
std::string useOwnResourceName(const char* tag = "");

/// Path of a fresh empty directory under the system's temporary directory.
std::string makeTempDir(const char* tag = "");

}  // namespace pymtest
