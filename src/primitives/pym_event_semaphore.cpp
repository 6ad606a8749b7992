// pym_event_semaphore.cpp - the exported manual-reset event and its creation routine.
//
// Reports every failure once through log() at level 1, source "pymsemnt", with the platform's
// error code; creation failures and a failed open() end the process with status 1.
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

// Lets no failure come back to the caller: either 0 is returned with the handle stored, or the
// process ends. The Oru counterpart differs, returning -1 when another process kept the name busy
// past its bound. This is why the constructors can ignore the result.
int pym::createEventSemaphore(const char* baseName, const char* suffix, PymSemaphoreId* psema4Id) {
    platform::SecurityAttributes attributes;
    if (createSecurityAttributes(&attributes) != 0)
        std::exit(1);
    const platform::Handle handle = createNamedEvent(&attributes, baseName, suffix);
    if (handle == platform::noHandle) {
        ::log(1, "createEventSemaphore(char*,char*,PymSemaphoreId*)", source, __LINE__,
              "CreateEvent failed.  Error = %d", platform::lastError());
        std::exit(1);
    }
    *psema4Id = handle;
    return 0;
}

PymSemaphoreId pym::adoptSemaphore(const char* label, PymSemaphoreId id, int pid) {
    const Adoption adoption = adoptHandle(id, pid);
    // A failed adoption does not end the process, unlike a failed creation. The result carries the
    // message and error code of the step that failed, so the last error is not read here.
    if (adoption.handle == platform::noHandle)
        ::log(1, label, source, __LINE__, adoption.failureFormat, adoption.error);
    return adoption.handle;
}

PymEventSemaphore::PymEventSemaphore() : d_sema4Id(0) {
    pym::createEventSemaphore(nullptr, nullptr, &d_sema4Id);
}

// A null baseName creates nothing and leaves d_sema4Id at 0, whereas the default constructor
// passes null on to get an unnamed event. open() can supply a handle later.
PymEventSemaphore::PymEventSemaphore(const char* baseName, const char* suffix) : d_sema4Id(0) {
    if (baseName)
        pym::createEventSemaphore(baseName, suffix, &d_sema4Id);
}

PymEventSemaphore::PymEventSemaphore(PymSemaphoreId id, int pid)
    : d_sema4Id(pym::adoptSemaphore("PymEventSemaphore::PymEventSemaphore(PymSemaphoreId,int)", id,
                                    pid)) {}

// close() reports an error when there is no handle, so an object that never got one, or was closed
// before, must skip it.
PymEventSemaphore::~PymEventSemaphore() {
    if (d_sema4Id != 0)
        close();
}

PymEventSemaphore& PymEventSemaphore::operator=(const PymEventSemaphore& other) {
    d_sema4Id = other.d_sema4Id;
    return *this;
}

// The event is manual-reset: it stays signalled for all waiters until reset() is called.
int PymEventSemaphore::post() {
    if (platform::setEvent(d_sema4Id))
        return 0;
    ::log(1, "PymEventSemaphore::post", source, __LINE__, "SetEvent failed.  Error = %d",
          platform::lastError());
    return -1;
}

int PymEventSemaphore::reset() {
    if (platform::resetEvent(d_sema4Id))
        return 0;
    ::log(1, "PymEventSemaphore::reset", source, __LINE__, "ResetEvent failed.  Error = %d",
          platform::lastError());
    return -1;
}

// Returns 0 once signalled, 1 on timeout and -1 on failure; a timeout is not logged. A newly
// created event starts signalled, so a wait before the first reset() returns 0 at once.
int PymEventSemaphore::wait(int milliSeconds) {
    const int rc = pym::semaphoreWaitResult(platform::waitFor(d_sema4Id, milliSeconds));
    if (rc == -1)
        ::log(1, "PymEventSemaphore::wait(int)", source, __LINE__,
              "WaitForSingleObject failed.  Error = %d", platform::lastError());
    return rc;
}

// Without a handle the close fails like any failed close.
int PymEventSemaphore::close() {
    const bool isClosed = d_sema4Id != 0 && platform::closeHandle(d_sema4Id);
    // Must be read before d_sema4Id is cleared, as the test depends on it, and before log() runs.
    // Calling close() twice shows both cases: the second call never reaches closeHandle and
    // reports noHandleCode instead of a stale platform error.
    const int error = d_sema4Id != 0 ? platform::lastError() : pym::noHandleCode;
    // The handle is gone even when the close failed; keeping it could close a reused one later.
    d_sema4Id = 0;
    if (isClosed)
        return 0;
    ::log(1, "PymEventSemaphore::close", source, __LINE__, "Close failed.  Error = %d", error);
    return -1;
}

int PymEventSemaphore::open(const char* baseName, const char* suffix) {
    char name[pym::semaphoreNameCapacity];
    platform::Handle handle = platform::noHandle;
    // The two cases that never reach openEvent set the last error themselves, because the shared
    // failure report below reads it for every cause.
    switch (pym::buildSemaphoreName(baseName, suffix, name)) {
        case pym::SemaphoreName::built:
            handle = platform::openEvent(name);
            break;
        case pym::SemaphoreName::tooLong:
            platform::setLastError(pym::nameTooLongCode);
            break;
        case pym::SemaphoreName::none:  // an event without a name cannot be opened
            platform::setLastError(platform::invalidArgumentCode());
            break;
    }
    if (handle == platform::noHandle) {
        ::log(1, "PymEventSemaphore::open(char*,char*)", source, __LINE__,
              "OpenEvent failed.  Error code = %d", platform::lastError());
        std::exit(1);
    }
    d_sema4Id = handle;
    return 0;
}
