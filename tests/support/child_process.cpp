// child_process.cpp - fork-based child processes, pipes and unique names for tests.
#include "support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pymtest {
namespace {

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int()>& body) {
    std::fflush(nullptr);
    d_pid = ::fork();
    if (d_pid == 0) {
        int rc = body();
        std::fflush(nullptr);
        ::_exit(rc);
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : d_pid(other.d_pid), d_status(other.d_status), d_isReaped(other.d_isReaped) {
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
    ::kill(d_pid, SIGKILL);
    int status = 0;
    ::waitpid(d_pid, &status, 0);
    d_isReaped = true;
    d_status = decodeStatus(status);
    return d_status;
}

SyncPipe::SyncPipe() {
    if (::pipe(d_fds) != 0) d_fds[0] = d_fds[1] = -1;
}

SyncPipe::~SyncPipe() {
    ::close(d_fds[0]);
    ::close(d_fds[1]);
}

void SyncPipe::send(int value) {
    ssize_t n = ::write(d_fds[1], &value, sizeof value);
    (void)n;
}

int SyncPipe::receive(int timeoutMs) {
    pollfd p{d_fds[0], POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return -1;
    int value = -1;
    if (::read(d_fds[0], &value, sizeof value) != sizeof value) return -1;
    return value;
}

std::string uniqueName(const char* tag) {
    static std::atomic<int> counter{0};
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "pt%d_%d_%s", static_cast<int>(::getpid()),
                  counter.fetch_add(1), tag);
    return buffer;
}

std::string useOwnResourceName(const char* tag) {
    std::string name = uniqueName(tag);
    ::setenv("ORUINI", name.c_str(), 1);
    return name;
}

std::string makeTempDir(const char* tag) {
    auto dir = std::filesystem::temp_directory_path() / uniqueName(tag);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace pymtest
