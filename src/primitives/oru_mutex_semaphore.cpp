// oru_mutex_semaphore.cpp - the library's own thread-owned, re-entrant mutex and its creation
// routine.
//
// Traces under component "sem", source "orusemnt", without the trace file lock (SEM_TRACE): the
// file lock is an object of this class, and a trace from inside its own wait or release must not
// wait on it. wait, release and close trace only their failures. A creation failure ends the
// process with status 1, but for a name that another process kept busy past its bound: the
// object then holds no handle.
#include <cstdlib>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "primitives/oru_security.h"
#include "primitives/oru_semaphore_creation.h"
#include "platform/platform.h"
#include "primitives/semaphore_support.h"

namespace platform = pym::platform;

int oru::createMutexSemaphore(const char* baseName, const char* suffix, OruSemaphoreId* psema4Id,
                              OruSemaphoreState state) {
    static constexpr char label[] = "createMutexSemaphore(char*,OruSemaphoreId*,OruSemaphoreState)";
    platform::SecurityAttributes attributes;
    if (createSecurityAttributes(&attributes) != 0)
        std::exit(1);
    bool alreadyExisted = false;
    const platform::Handle handle = pym::createNamedMutex(&attributes, baseName, suffix,
                                                          state != OruSemUnowned, &alreadyExisted);
    if (handle == platform::noHandle) {
        const int error = platform::lastError();
        SEM_TRACE(1, label, "CreateMutex failed.  Error code = %d\n", error);
        // Another process kept the name busy past its bound (stopped, or hung), or a process of
        // the other width made it (a mutex's layout differs between widths): this one goes on
        // without the object, whose waits then fail, rather than end.
        if (error == platform::timedOutCode() || error == platform::invalidArgumentCode())
            return -1;
        std::exit(1);
    }
    *psema4Id = handle;
    if (state != OruSemOwned || !alreadyExisted)
        return 0;

    // Somebody else made the mutex: the constructor returns only once this thread owns it.
    SEM_TRACE(4, label, "semaphore owned by another process.  Wait for it now.");
    if (pym::semaphoreWaitResult(platform::waitFor(handle, platform::infiniteMs)) == 0)
        return 0;
    SEM_TRACE(1, label, "WaitForSingleObject failed.  Error code = %d\n", platform::lastError());
    return -1;
}

OruMutexSemaphore::OruMutexSemaphore() : d_sema4Id(0) {
    oru::createMutexSemaphore(nullptr, nullptr, &d_sema4Id, OruSemUnowned);
    SEM_TRACE(4, "OruMutexSemaphore::OruMutexSemaphore()", "d_sema4Id = %u", d_sema4Id);
}

OruMutexSemaphore::OruMutexSemaphore(const char* baseName, const char* suffix,
                                     OruSemaphoreState state)
    : d_sema4Id(0) {
    oru::createMutexSemaphore(baseName, suffix, &d_sema4Id, state);
    SEM_TRACE(4, "OruMutexSemaphore::OruMutexSemaphore(char*,char*,OruSemaphoreState)",
              "d_sema4Id = %u", d_sema4Id);
}

OruMutexSemaphore::OruMutexSemaphore(OruSemaphoreId id, int pid)
    : d_sema4Id(oru::adoptSemaphore("OruMutexSemaphore::OruMutexSemaphore(OruSemaphoreId,int)", id,
                                    pid)) {}

OruMutexSemaphore::~OruMutexSemaphore() {
    SEM_TRACE(4, "OruMutexSemaphore::~OruMutexSemaphore()", "d_sema4Id = %u", d_sema4Id);
    if (d_sema4Id != 0)
        close();
}

int OruMutexSemaphore::wait(int milliSeconds) {
    const int rc = pym::semaphoreWaitResult(platform::waitFor(d_sema4Id, milliSeconds));
    if (rc == -1)
        SEM_TRACE(1, "OruMutexSemaphore::wait(int milliSeconds)",
                  "WaitForSingleObject failed.  Error code = %d\n", platform::lastError());
    return rc;
}

int OruMutexSemaphore::release() {
    if (platform::releaseMutex(d_sema4Id))
        return 0;
    SEM_TRACE(1, "OruMutexSemaphore::release()", "ReleaseMutex failed.  Error code = %d",
              platform::lastError());
    return -1;
}

// Without a handle there is nothing to close, as for the Oru event.
int OruMutexSemaphore::close() {
    if (d_sema4Id == 0)
        return 0;
    const bool isClosed = platform::closeHandle(d_sema4Id);
    d_sema4Id = 0;
    if (isClosed)
        return 0;
    SEM_TRACE(1, "OruMutexSemaphore::close()", "CloseHandle failed.  Error code = %d",
              platform::lastError());
    return -1;
}

bool OruMutexSemaphore::wasAbandoned() {
    return platform::lastError() == platform::abandonedWaitCode;
}
