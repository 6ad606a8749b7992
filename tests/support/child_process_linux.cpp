// child_process_linux.cpp - children by fork and exec, pipes, bounded waits.
#if !defined(_WIN32)

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/child_process.h"

namespace pymtest {
namespace {

// Runs children with fork, or fork and exec of the running executable, and collects each one with
// waitpid. wait() and kill() both record the decoded result in d_status and set d_isReaped; from
// then on they answer from d_status and send no signal, since the system may give a reaped pid to
// another process. Pipes are created close-on-exec, and spawnSelfProcess() lifts that flag in the
// child just for the ends it was told to pass on. adopt() in the child rebuilds the pipe from the
// descriptor numbers and sets the flag again.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL gives 128 + 9 = 137, which is killedStatus.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int()>& body) {
    // Text still buffered would be copied into the child and printed a second time by the child's
    // own fflush.
    std::fflush(nullptr);
    d_pid = ::fork();
    if (d_pid == 0) {
        int rc = body();
        std::fflush(nullptr);
        ::_exit(rc);
    }
}

ChildProcess spawnSelfProcess(const std::vector<std::string>& arguments,
                              const std::vector<std::intptr_t>& inherited) {
    char executable[PATH_MAX];
    // readlink() adds no terminator, so one byte is kept free for it.
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) return ChildProcess(-1, nullptr);
    executable[length] = '\0';
    // Built before the fork, so the child makes only plain system calls until exec. The pointers
    // refer to `executable` and `arguments`, which outlive their use.
    std::vector<char*> argv{executable};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only what the arguments name stays open across exec.
        for (std::intptr_t fd : inherited) ::fcntl(static_cast<int>(fd), F_SETFD, 0);
        ::execv(executable, argv.data());
        ::_exit(127);
    }
    // A failed fork leaves pid -1, for which wait() and kill() return -1. A failed exec shows up
    // later as exit status 127.
    return ChildProcess(pid, nullptr);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : d_pid(other.d_pid), d_status(other.d_status), d_isReaped(other.d_isReaped) {
    // The moved-from object must not kill the child when it is destroyed.
    other.d_pid = -1;
    other.d_isReaped = true;
}

ChildProcess::~ChildProcess() {
    if (d_pid > 0 && !d_isReaped) kill();
}

int ChildProcess::wait(int timeoutMs) {
    if (d_isReaped) return d_status;
    if (d_pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A pidfd becomes readable when the process ends, so poll() can wake early. Where the call is
    // not supported it gives -1 and the loop sleeps 1 ms at a time instead.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, d_pid, 0));
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(d_pid, &status, WNOHANG);
        if (r == d_pid) {
            d_isReaped = true;
            d_status = decodeStatus(status);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // Tested after waitpid(), so a child that has already ended gives its real status even
        // with a timeout of 0.
        if (left <= 0) {
            ::kill(d_pid, SIGKILL);
            ::waitpid(d_pid, &status, 0);
            d_isReaped = true;
            d_status = -1;
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        } else {
            ::usleep(1000);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return d_status;
}

int ChildProcess::kill() {
    if (d_isReaped) return d_status;
    // Without this, ::kill with pid -1 would signal every process this one may signal.
    if (d_pid <= 0) return -1;
    ::kill(d_pid, SIGKILL);
    int status = 0;
    ::waitpid(d_pid, &status, 0);
    d_isReaped = true;
    // A child that ended by itself before the signal keeps its own exit status here, not
    // killedStatus.
    d_status = decodeStatus(status);
    return d_status;
}

bool ChildProcess::stop() {
    if (d_isReaped || d_pid <= 0 || ::kill(d_pid, SIGSTOP) != 0)
        return false;
    // Only once it has stopped does it surely hold what it held when told.
    int status = 0;
    return ::waitpid(d_pid, &status, WUNTRACED) == d_pid && WIFSTOPPED(status);
}

SyncPipe::SyncPipe() {
    int fds[2];
    // If this fails both ends stay -1, and the destructor closes nothing.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        d_read = fds[0];
        d_write = fds[1];
    }
}

SyncPipe::SyncPipe(SyncPipe&& other) noexcept : d_read(other.d_read), d_write(other.d_write) {
    other.d_read = other.d_write = -1;
}

SyncPipe::~SyncPipe() {
    if (d_read >= 0) ::close(static_cast<int>(d_read));
    if (d_write >= 0) ::close(static_cast<int>(d_write));
}

void SyncPipe::writeBytes(const void* data, std::size_t size) {
    ssize_t n = ::write(static_cast<int>(d_write), data, size);
    (void)n;
}

bool SyncPipe::readBytes(void* data, std::size_t size, int timeoutMs) {
    pollfd p{static_cast<int>(d_read), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // 0 is a time-out, a negative result an error.
    if (r <= 0) return false;
    // Values are written whole, so one read gets all of a value; at end of file it returns 0 bytes
    // and the comparison fails.
    return ::read(static_cast<int>(d_read), data, size) == static_cast<ssize_t>(size);
}

std::string SyncPipe::describe() const {
    return std::to_string(d_read) + ":" + std::to_string(d_write);
}

SyncPipe SyncPipe::adopt(const std::string& description) {
    char* end = nullptr;
    // "5:6" gives read end 5 and write end 6; without a colon the write end is -1.
    long read = std::strtol(description.c_str(), &end, 10);
    long write = *end == ':' ? std::strtol(end + 1, nullptr, 10) : -1;
    // Closed again across any exec of the child's own.
    for (long fd : {read, write})
        if (fd >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return SyncPipe(read, write);
}

}  // namespace pymtest

#endif
