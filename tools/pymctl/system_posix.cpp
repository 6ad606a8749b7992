// system_posix.cpp - the system seam of the subcommands on POSIX systems.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "system_seam.h"

namespace pymctl {

// Gives the subcommands private temporary directories, a test for a reader that has gone away, and
// a wait that ends with standard input or a signal.
bool makePrivateDirectory(std::string* path) {
    // mkdtemp changes its template in place, so it gets a terminated copy; on failure `path` stays
    // as it was.
    std::vector<char> buffer(path->begin(), path->end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))  // mode 0700
        return false;
    *path = buffer.data();
    return true;
}

void useBinaryMode(int /*fd*/) {}

bool isClosedOutputError(int error) {
    return error == EPIPE;
}

void holdUntilInputEndsOrSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, s);
    // The signals must be blocked, or their usual action would come before signalfd could report
    // them.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    bool inputOpen = true;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = poll(fds, inputOpen ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (fds[0].revents & POLLIN))
            break;
        // Input is read and dropped; end of file or a lasting error ends the wait.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char buffer[4096];
            ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                break;
        }
    }
    if (signalFd >= 0)
        ::close(signalFd);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace pymctl
