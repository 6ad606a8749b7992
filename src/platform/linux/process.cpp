// process.cpp - processes: pidfds as process handles, reaching another process's objects,
// starting a detached process, and this process's own ids and file.
#include "platform/linux/sys_call.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

int pidfdOpen(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// ---- Detached start: fork, setsid, fork, exec ----
//
// The middle process exits at once and is reaped here, so the server has parent 1, its own
// session and no terminal, and no zombie is left to the starter. The grandchild's pid comes
// back through one pipe; the other, closed on exec, carries the exec's errno if it fails.

// Marks every descriptor above the standard streams close-on-exec. Kernels before 5.11 lack
// CLOSE_RANGE_CLOEXEC; then each possible descriptor is marked one by one.
void markDescriptorsCloseOnExec() {
    constexpr unsigned closeRangeCloexec = 4;  // CLOSE_RANGE_CLOEXEC
    if (::syscall(SYS_close_range, 3u, ~0u, closeRangeCloexec) == 0)
        return;
    long openMax = ::sysconf(_SC_OPEN_MAX);
    if (openMax < 0 || openMax > 65536)
        openMax = 65536;
    for (int fd = 3; fd < openMax; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Lets the process run on every CPU the system allows it (the kernel narrows the set to the
// CPUs of its cpuset), not only on the starter's: a starter pinned to one CPU would otherwise
// pin the server beside it. No allocation: the starter may have had other threads.
void allowEveryCpu() {
    cpu_set_t every;
    std::memset(&every, 0xFF, sizeof every);
    ::sched_setaffinity(0, sizeof every, &every);
}

[[noreturn]] void runGrandchild(const char* path, int execErrorFd) {
    allowEveryCpu();
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        if (devNull > 2)
            ::close(devNull);
    }
    // Nothing of the starter's descriptors may keep its pipes or files open in the server.
    markDescriptorsCloseOnExec();
    // The server starts with every signal at its default and none blocked, whatever the
    // starter had ignored or blocked.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    ::execv(path, argv);
    int code = errno;
    ssize_t n = ::write(execErrorFd, &code, sizeof code);
    (void)n;
    ::_exit(127);
}

[[noreturn]] void runMiddle(const char* path, int pidFd, int execErrorFd) {
    int grandchild = -1;
    if (::setsid() >= 0)
        grandchild = ::fork();
    if (grandchild == 0)
        runGrandchild(path, execErrorFd);
    int report = grandchild > 0 ? grandchild : -errno;
    ssize_t n = ::write(pidFd, &report, sizeof report);
    (void)n;
    ::_exit(0);
}

bool readInt(int fd, int* pvalue) {
    ssize_t n = sys::retry([&] { return ::read(fd, pvalue, sizeof *pvalue); });
    return n == static_cast<ssize_t>(sizeof *pvalue);
}

}  // namespace

namespace detail {

ProcessState pidfdState(int pidfd) {
    pollfd request{pidfd, POLLIN, 0};
    int n = sys::retry([&] { return ::poll(&request, 1, 0); });
    if (n < 0)
        return ProcessState::failed;
    // A zombie's pidfd is readable at once: it has ended even though its pid still exists.
    return n == 0 ? ProcessState::running : ProcessState::ended;
}

WaitResult waitProcess(int pidfd, int timeoutMs) {
    const Deadline deadline(timeoutMs);
    pollfd request{pidfd, POLLIN, 0};
    int n = sys::retry([&] {
        request.revents = 0;
        return ::poll(&request, 1, deadline.remainingMs());
    });
    if (n < 0)
        return WaitResult::failed;
    return n == 0 ? WaitResult::timedOut : WaitResult::signalled;
}

}  // namespace detail

Handle openProcess(int pid) {
    if (pid <= 0)
        return sys::failWith<Handle>(ESRCH, noHandle);
    int fd = pidfdOpen(pid);
    if (fd < 0)
        return sys::fail<Handle>(noHandle);
    detail::Entry entry;
    entry.kind = detail::Kind::process;
    entry.pid = pid;
    return detail::addHandle(fd, entry);
}

ProcessState processState(Handle process) {
    detail::Entry entry;
    if (!detail::findHandle(process, detail::Kind::process, &entry))
        return ProcessState::failed;
    return detail::pidfdState(detail::handleFd(process));
}

Handle duplicateHandle(Handle process, Handle remoteHandle) {
    detail::Entry entry;
    if (!detail::findHandle(process, detail::Kind::process, &entry))
        return noHandle;
    if (detail::pidfdState(detail::handleFd(process)) != ProcessState::running)
        return sys::failWith<Handle>(ESRCH, noHandle);
    return detail::adoptObject(entry.pid, detail::handleFd(process), detail::handleFd(remoteHandle),
                               static_cast<std::uint16_t>(remoteHandle >> 16));
}

bool startDetachedProcess(const char* path, int* pid) {
    if (!path || !*path)
        return sys::failWith(ENOENT, false);
    int pidPipe[2], execPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0)
        return sys::fail(false);
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        setLastError(errno);
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return false;
    }
    int middle = ::fork();
    if (middle == 0) {
        ::close(pidPipe[0]);
        ::close(execPipe[0]);
        runMiddle(path, pidPipe[1], execPipe[1]);
    }
    int forkError = errno;
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    int grandchild = -1;
    int execError = 0;
    bool isStarted = false;
    if (middle < 0) {
        setLastError(forkError);
    } else {
        int status = 0;
        sys::retry([&] { return ::waitpid(middle, &status, 0); });
        if (!readInt(pidPipe[0], &grandchild)) {
            setLastError(ECHILD);
        } else if (grandchild < 0) {
            setLastError(-grandchild);
        } else if (readInt(execPipe[0], &execError)) {
            // The exec failed: the grandchild wrote its errno and exits on its own (parent 1).
            setLastError(execError);
        } else {
            isStarted = true;
        }
    }
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    if (isStarted && pid)
        *pid = grandchild;
    return isStarted;
}

// Both ids are asked for on every mutex wait and trace record, so they are kept; a forked
// child forgets them (forgetOwnIds, from the fork handler).
namespace {
int s_processId = 0;
thread_local int t_threadId = 0;
}  // namespace

void detail::forgetOwnIds() {
    s_processId = 0;
    t_threadId = 0;
}

int currentProcessId() {
    if (s_processId == 0) {
        detail::installForkHandlers();
        s_processId = static_cast<int>(::getpid());
    }
    return s_processId;
}

int currentThreadId() {
    if (t_threadId == 0) {
        detail::installForkHandlers();
        t_threadId = static_cast<int>(::gettid());
    }
    return t_threadId;
}

void sleepMs(int milliseconds) {
    if (milliseconds <= 0)
        return;
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    sys::retry([&] { return ::nanosleep(&left, &left); });  // resumes with the time left
}

std::uint32_t moduleFileName(const void* addressInModule, char* buffer, std::uint32_t capacity) {
    if (!buffer || capacity == 0)
        return sys::failWith<std::uint32_t>(EINVAL, 0);
    buffer[0] = '\0';
    Dl_info info{};
    char resolved[PATH_MAX];
    const char* found = nullptr;
    // The main program's own entry carries no usable file name; /proc/self/exe then tells.
    if (::dladdr(addressInModule, &info) != 0 && info.dli_fname && info.dli_fname[0] &&
        ::realpath(info.dli_fname, resolved)) {
        found = resolved;
    } else {
        ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        if (n <= 0)
            return sys::fail<std::uint32_t>(0);
        resolved[n] = '\0';
        found = resolved;
    }
    std::size_t length = std::strlen(found);
    if (length + 1 > capacity)
        return sys::failWith<std::uint32_t>(ENAMETOOLONG, 0);
    std::memcpy(buffer, found, length + 1);
    return static_cast<std::uint32_t>(length);
}

const char* lastPathSeparator(const char* path) {
    return std::strrchr(path, '/');
}

}  // namespace pym::platform
