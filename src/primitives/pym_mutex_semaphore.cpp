// pym_mutex_semaphore.cpp - the exported thread-owned, re-entrant mutex and its creation routine.
//
// Reports every failure once through log() at level 1, source "pymsemnt", with the platform's
// error code; a creation failure ends the process with status 1.
#include <cstdlib>

#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "primitives/pym_security.h"
#include "primitives/pym_semaphore_creation.h"
#include "primitives/semaphore_support.h"

namespace platform = pym::platform;

namespace {

constexpr char source[] = "pymsemnt";

}  // namespace

int pym::createMutexSemaphore(const char* baseName, const char* suffix, PymSemaphoreId* psema4Id,
                              PymSemaphoreState state) {
    static constexpr char label[] = "createMutexSemaphore(char*,PymSemaphoreId*,PymSemaphoreState)";
    platform::SecurityAttributes attributes;
    if (createSecurityAttributes(&attributes) != 0)
        std::exit(1);
    bool alreadyExisted = false;
    // Asks for ownership at creation. That takes effect only if this call makes the mutex;
    // alreadyExisted tells the code below whether ownership still has to be waited for.
    const platform::Handle handle =
        createNamedMutex(&attributes, baseName, suffix, state != PymSemUnowned, &alreadyExisted);
    if (handle == platform::noHandle) {
        ::log(1, label, source, __LINE__, "CreateMutex failed.  Error code = %d\n",
              platform::lastError());
        std::exit(1);
    }
    *psema4Id = handle;
    // A mutex created here with PymSemOwned already belongs to this thread. Waiting again would
    // succeed, since it is re-entrant, but would then need a second release(). With PymSemOwned
    // and an existing mutex, the wait below runs; the handle is stored before it, so the
    // destructor can close it even when the wait gives -1.
    if (state != PymSemOwned || !alreadyExisted)
        return 0;

    // Somebody else made the mutex: the constructor returns only once this thread owns it.
    if (semaphoreWaitResult(platform::waitFor(handle, platform::infiniteMs)) == 0)
        return 0;
    ::log(1, label, source, __LINE__, "WaitForSingleObject failed.  Error code = %d\n",
          platform::lastError());
    return -1;
}

PymMutexSemaphore::PymMutexSemaphore() : d_sema4Id(0) {
    pym::createMutexSemaphore(nullptr, nullptr, &d_sema4Id, PymSemUnowned);
}

// A null baseName leaves the object without a handle. The constructor that also takes a state has
// no such test, so null there creates an unnamed mutex.
PymMutexSemaphore::PymMutexSemaphore(const char* baseName, const char* suffix) : d_sema4Id(0) {
    if (baseName)
        pym::createMutexSemaphore(baseName, suffix, &d_sema4Id, PymSemUnowned);
}

PymMutexSemaphore::PymMutexSemaphore(const char* baseName, const char* suffix,
                                     PymSemaphoreState state)
    : d_sema4Id(0) {
    pym::createMutexSemaphore(baseName, suffix, &d_sema4Id, state);
}

PymMutexSemaphore::PymMutexSemaphore(PymSemaphoreId id, int pid)
    : d_sema4Id(pym::adoptSemaphore("PymMutexSemaphore::PymMutexSemaphore(PymSemaphoreId,int)", id,
                                    pid)) {}

PymMutexSemaphore::~PymMutexSemaphore() {
    if (d_sema4Id != 0)
        close();
}

PymMutexSemaphore& PymMutexSemaphore::operator=(const PymMutexSemaphore& other) {
    d_sema4Id = other.d_sema4Id;
    return *this;
}

// Returns 0 when this thread got the mutex, 1 on timeout, which is not logged, and -1 otherwise.
// An abandoned mutex also gives -1 although the thread now owns it, so a caller must check
// wasAbandoned() before treating -1 as not owning it, and still has to release().
int PymMutexSemaphore::wait(int milliSeconds) {
    const int rc = pym::semaphoreWaitResult(platform::waitFor(d_sema4Id, milliSeconds));
    if (rc == -1)
        ::log(1, "PymMutexSemaphore::wait(int milliSeconds)", source, __LINE__,
              "WaitForSingleObject failed.  Error code = %d\n", platform::lastError());
    return rc;
}

int PymMutexSemaphore::release() {
    if (platform::releaseMutex(d_sema4Id))
        return 0;
    ::log(1, "PymMutexSemaphore::release()", source, __LINE__,
          "ReleaseMutex failed.  Error code = %d", platform::lastError());
    return -1;
}

// Without a handle the close fails like any failed close, as the event's does.
int PymMutexSemaphore::close() {
    const bool isClosed = d_sema4Id != 0 && platform::closeHandle(d_sema4Id);
    // Taken while d_sema4Id still tells whether closeHandle was called, and before log() runs.
    const int error = d_sema4Id != 0 ? platform::lastError() : pym::noHandleCode;
    d_sema4Id = 0;
    if (isClosed)
        return 0;
    ::log(1, "PymMutexSemaphore::close()", source, __LINE__, "CloseHandle failed.  Error code = %d",
          error);
    return -1;
}

// Looks only at the last error code, not at this object's state, so the answer is meaningful only
// straight after a wait that returned -1, before another call changes that code.
bool PymMutexSemaphore::wasAbandoned() {
    return platform::lastError() == platform::abandonedWaitCode;
}
