// mutex.cpp - mutexes owned by a thread: a robust, recursive, process-shared pthread mutex in
// the object's header page.
//
// Robust gives abandonment: when the owning thread or its process ends, the kernel marks the
// mutex, and the next lock (also one already blocked) answers EOWNERDEAD. We then make it
// consistent at once, so the new owner holds it with a count of 1, and report "abandoned", as
// a Windows mutex does. All processes must share one C library mutex layout; the header's
// abiBytes refuses a mutex made by a build of another width.
#include "platform/linux/sys_call.h"

#include <pthread.h>

#include <ctime>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

pthread_mutex_t* mutexOf(detail::ObjectHeader* pheader) {
    return static_cast<pthread_mutex_t*>(detail::payloadOf(pheader));
}

bool initialiseMutex(detail::ObjectHeader* pheader, bool isOwned) {
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc == 0)
        rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(mutexOf(pheader), &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc == 0 && isOwned)
        rc = pthread_mutex_lock(mutexOf(pheader));
    if (rc != 0)
        setLastError(rc);
    return rc == 0;
}

int lockMutex(pthread_mutex_t* pmutex, int timeoutMs) {
    if (timeoutMs < 0)
        return sys::retryErrorNumber([&] { return pthread_mutex_lock(pmutex); });
    if (timeoutMs == 0)
        return sys::retryErrorNumber([&] { return pthread_mutex_trylock(pmutex); });
    // An absolute deadline on the monotonic clock: an interrupted wait never waits longer.
    const timespec at = detail::monotonicTimespec(Deadline(timeoutMs));
    return sys::retryErrorNumber(
        [&] { return pthread_mutex_clocklock(pmutex, CLOCK_MONOTONIC, &at); });
}

}  // namespace

namespace detail {

WaitResult waitMutex(Handle handle, ObjectHeader* pheader, int timeoutMs) {
    pthread_mutex_t* pmutex = mutexOf(pheader);
    int rc = lockMutex(pmutex, timeoutMs);
    WaitResult result;
    switch (rc) {
        case 0:
            result = WaitResult::signalled;
            break;
        case EOWNERDEAD:
            // The owner died holding it. Unlocking it unrepaired would make it unusable for
            // ever (ENOTRECOVERABLE); repaired, the caller owns it with a count of 1.
            rc = pthread_mutex_consistent(pmutex);
            if (rc != 0) {
                setLastError(rc);
                return WaitResult::failed;
            }
            result = WaitResult::abandoned;
            break;
        case EBUSY:
        case ETIMEDOUT:
            return WaitResult::timedOut;
        default:
            return WaitResult::failed;
    }
    noteAcquired(handle, result == WaitResult::abandoned);
    return result;
}

}  // namespace detail

Handle createMutex(const SecurityAttributes* attributes, bool initialOwner, const char* name,
                   bool* alreadyExisted) {
    detail::ObjectShape shape{detail::Kind::mutex, 0, [initialOwner](detail::ObjectHeader* p) {
                                  return initialiseMutex(p, initialOwner);
                              }};
    bool existed = false;
    Handle handle = detail::createObject(attributes, shape, name, &existed);
    if (alreadyExisted)
        *alreadyExisted = existed;
    if (handle != noHandle && initialOwner && !existed)
        detail::noteAcquired(handle, false);
    return handle;
}

bool releaseMutex(Handle mutex) {
    detail::Entry entry;
    if (!detail::findHandle(mutex, detail::Kind::mutex, &entry))
        return false;
    int rc = pthread_mutex_unlock(mutexOf(entry.pheader));
    if (rc != 0)
        return sys::failWith(rc, false);
    detail::noteReleased(mutex);
    return true;
}

}  // namespace pym::platform
