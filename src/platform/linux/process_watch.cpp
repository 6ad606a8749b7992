// process_watch.cpp - watching processes for their end: an epoll set of pidfds, each a copy of
// the caller's, and an eventfd that interrupts a wait.
#include "platform/linux/sys_call.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <mutex>
#include <unordered_map>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

// What a watch holds besides its epoll descriptor: the eventfd that interrupts it, and the
// copy of each watched pidfd under the serial its epoll entry carries.
struct Watched {
    // The watch's own duplicate of the caller's pidfd, closed when the process is reported or the
    // watch is closed.
    int fd;
    std::uint64_t key;
};
struct WatchState {
    int eventFd = -1;
    // Identifies an entry for the life of the watch. Descriptor numbers are reused after a close
    // and callers' keys may repeat, so neither could tell a late event from a newer entry. It
    // starts at 1 because 0 marks the eventfd.
    std::uint64_t nextSerial = 1;
    std::unordered_map<std::uint64_t, Watched> watched;
};
constexpr std::uint64_t interruptSerial = 0;

struct Watches {
    // Guards the map and every state in it. It is not held while a thread sleeps in epoll_wait or
    // poll, so others can add processes or interrupt meanwhile.
    std::mutex lock;
    std::unordered_map<int, WatchState> byFd;
};
Watches& watches() {
    static Watches* s_pwatches = new Watches;  // never destroyed: closes may come at exit
    return *s_pwatches;
}

}  // namespace

void detail::closeWatch(int watchFd) {
    Watches& w = watches();
    std::lock_guard guard(w.lock);
    auto it = w.byFd.find(watchFd);
    if (it == w.byFd.end())
        return;
    for (auto& [serial, one] : it->second.watched)
        detail::closeFd(one.fd);
    detail::closeFd(it->second.eventFd);
    w.byFd.erase(it);
}

Handle createProcessWatch() {
    int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
        return sys::fail<Handle>(noHandle);
    // Non-blocking, because waitForEndedProcesses reads it with the lock held: if another waiter
    // has already drained the counter, the read must return instead of stalling every watch.
    int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) {
        // Kept before the clean-up, whose own calls may change errno.
        const int error = errno;
        detail::closeFd(epollFd);
        return sys::failWith<Handle>(error, noHandle);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = interruptSerial;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, eventFd, &event) != 0) {
        const int error = errno;
        detail::closeFd(eventFd);
        detail::closeFd(epollFd);
        return sys::failWith<Handle>(error, noHandle);
    }
    {
        Watches& w = watches();
        std::lock_guard guard(w.lock);
        w.byFd[epollFd] = WatchState{eventFd, 1, {}};
    }
    detail::Entry entry;
    entry.kind = detail::Kind::watch;
    Handle handle = detail::addHandle(epollFd, entry);
    if (handle == noHandle)
        detail::closeWatch(epollFd);
    return handle;
}

bool watchProcess(Handle watch, Handle process, std::uint64_t key) {
    detail::Entry entry;
    if (!detail::findHandle(watch, detail::Kind::watch, &entry) ||
        !detail::findHandle(process, detail::Kind::process, &entry))
        return false;
    // A separate descriptor number also lets one process be watched twice, since epoll refuses the
    // same descriptor a second time.
    int copy = ::fcntl(detail::handleFd(process), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return sys::fail(false);
    Watches& w = watches();
    std::lock_guard guard(w.lock);
    auto it = w.byFd.find(detail::handleFd(watch));
    if (it == w.byFd.end()) {
        detail::closeFd(copy);
        return sys::failWith(EBADF, false);
    }
    const std::uint64_t serial = it->second.nextSerial++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = serial;
    // A process that has already ended makes the entry ready at once, so a waiter may wake before
    // the map knows the serial. The lock, held until the entry is stored, makes that waiter's
    // lookup come after it.
    if (::epoll_ctl(detail::handleFd(watch), EPOLL_CTL_ADD, copy, &event) != 0) {
        const int error = errno;
        detail::closeFd(copy);
        return sys::failWith(error, false);
    }
    it->second.watched[serial] = Watched{copy, key};
    return true;
}

int waitForEndedProcesses(Handle watch, std::uint64_t* keys, int capacity, int timeoutMs) {
    detail::Entry entry;
    if (!detail::findHandle(watch, detail::Kind::watch, &entry) || capacity <= 0)
        return sys::failWith(EINVAL, -1);
    const int epollFd = detail::handleFd(watch);
    constexpr int batch = 64;
    epoll_event events[batch];
    // Bounds both the local array and the caller's: a capacity of 10 asks for 10 events, one of
    // 200 for 64. Ended processes beyond that stay ready in the epoll set for the next call.
    const int wanted = capacity < batch ? capacity : batch;
    const Deadline deadline(timeoutMs);
    int n = sys::retry([&] { return ::epoll_wait(epollFd, events, wanted, deadline.remainingMs()); });
    if (n < 0)
        return sys::fail(-1);
    int found = 0;
    Watches& w = watches();
    std::lock_guard guard(w.lock);
    auto it = w.byFd.find(epollFd);
    if (it == w.byFd.end())
        return sys::failWith(EBADF, -1);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t serial = events[i].data.u64;
        if (serial == interruptSerial) {
            // Reading resets the counter to 0, so several interrupts before this point count as
            // one. Left unread, it would make every later wait return at once.
            std::uint64_t count = 0;
            ssize_t ignored = ::read(it->second.eventFd, &count, sizeof count);
            (void)ignored;
            continue;
        }
        // Another thread waiting on the same watch may have received the same event and taken the
        // entry first.
        auto one = it->second.watched.find(serial);
        if (one == it->second.watched.end())
            continue;
        // The entry is removed explicitly before its descriptor is closed: epoll drops an entry by
        // itself only when the last duplicate is closed, and the caller's process handle may still
        // be open.
        keys[found++] = one->second.key;
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, one->second.fd, nullptr);
        detail::closeFd(one->second.fd);
        it->second.watched.erase(one);
    }
    // 0 can mean a time-out, an interrupt or entries another thread took.
    return found;
}

// An interrupt stays pending here, so this keeps answering signalled until waitForEndedProcesses
// drains the eventfd.
WaitResult waitForProcessWatch(Handle watch, int timeoutMs) {
    detail::Entry entry;
    if (!detail::findHandle(watch, detail::Kind::watch, &entry))
        return WaitResult::failed;
    // An epoll descriptor is readable while one of its entries is.
    pollfd one{detail::handleFd(watch), POLLIN, 0};
    const Deadline deadline(timeoutMs);
    int n = sys::retry([&] { return ::poll(&one, 1, deadline.remainingMs()); });
    if (n < 0) {
        setLastError(errno);
        return WaitResult::failed;
    }
    return n > 0 ? WaitResult::signalled : WaitResult::timedOut;
}

void interruptProcessWatch(Handle watch) {
    detail::Entry entry;
    if (!detail::findHandle(watch, detail::Kind::watch, &entry))
        return;
    int eventFd = -1;
    {
        // The write happens under the lock so that closeWatch cannot close the eventfd in between
        // and leave its number to an unrelated file.
        Watches& w = watches();
        std::lock_guard guard(w.lock);
        auto it = w.byFd.find(detail::handleFd(watch));
        if (it == w.byFd.end())
            return;
        eventFd = it->second.eventFd;
        const std::uint64_t one = 1;
        ssize_t ignored = ::write(eventFd, &one, sizeof one);
        (void)ignored;
    }
}

void raiseHandleLimit() {
    rlimit limit{};
    // Every watched process costs a descriptor, so the soft limit bounds how many can be watched.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace pym::platform
