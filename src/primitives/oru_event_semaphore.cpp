// oru_event_semaphore.cpp - the library's own manual-reset event and its creation routine.
//
// Traces under component "sem", source "orusemnt", without the trace file lock (SEM_TRACE):
// failures at level 1 with the platform's error code, the handle acted on at level 4.
// A creation failure ends the process with status 1, but for a name that another process kept
// busy past its bound: the object then holds no handle.
#include <cstdlib>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "primitives/oru_security.h"
#include "primitives/oru_semaphore_creation.h"
#include "platform/platform.h"
#include "primitives/semaphore_support.h"

namespace platform = pym::platform;

int oru::createEventSemaphore(const char* baseName, const char* suffix, OruSemaphoreId* psema4Id) {
    platform::SecurityAttributes attributes;
    if (createSecurityAttributes(&attributes) != 0)
        std::exit(1);
    const platform::Handle handle = pym::createNamedEvent(&attributes, baseName, suffix);
    if (handle == platform::noHandle) {
        const int error = platform::lastError();
        SEM_TRACE(1, "createEventSemaphore(char*,char*,OruSemaphoreId*)",
                  "CreateEvent failed.  Error = %d", error);
        // Another process kept the name busy past its bound (stopped, or hung): this one goes on
        // without the object, whose waits then fail, rather than end.
        if (error == platform::timedOutCode())
            return -1;
        std::exit(1);
    }
    *psema4Id = handle;
    return 0;
}

OruSemaphoreId oru::adoptSemaphore(const char* label, OruSemaphoreId id, int pid) {
    const pym::Adoption adoption = pym::adoptHandle(id, pid);
    if (adoption.handle == platform::noHandle)
        SEM_TRACE(1, label, adoption.failureFormat, adoption.error);
    SEM_TRACE(4, label, "d_sema4Id = %u", adoption.handle);
    return adoption.handle;
}

OruEventSemaphore::OruEventSemaphore() : d_sema4Id(0) {
    oru::createEventSemaphore(nullptr, nullptr, &d_sema4Id);
    SEM_TRACE(4, "OruEventSemaphore::OruEventSemaphore()", "d_sema4Id = %u", d_sema4Id);
}

OruEventSemaphore::OruEventSemaphore(const char* baseName, const char* suffix) : d_sema4Id(0) {
    if (baseName)
        oru::createEventSemaphore(baseName, suffix, &d_sema4Id);
    SEM_TRACE(4, "OruEventSemaphore::OruEventSemaphore(char*,char*)", "d_sema4Id = %u", d_sema4Id);
}

OruEventSemaphore::OruEventSemaphore(OruSemaphoreId id, int pid)
    : d_sema4Id(oru::adoptSemaphore("OruEventSemaphore::OruEventSemaphore(OruSemaphoreId,int)", id,
                                    pid)) {}

OruEventSemaphore::~OruEventSemaphore() {
    SEM_TRACE(4, "OruEventSemaphore::~OruEventSemaphore()", "d_sema4Id = %u", d_sema4Id);
    if (d_sema4Id != 0)
        close();
}

int OruEventSemaphore::post() {
    static constexpr char label[] = "OruEventSemaphore::post";
    SEM_TRACE(4, label, "d_sema4Id = %u", d_sema4Id);
    if (platform::setEvent(d_sema4Id))
        return 0;
    SEM_TRACE(1, label, "SetEvent failed.  Error = %d", platform::lastError());
    return -1;
}

int OruEventSemaphore::reset() {
    static constexpr char label[] = "OruEventSemaphore::reset";
    SEM_TRACE(4, label, "d_sema4Id = %u", d_sema4Id);
    if (platform::resetEvent(d_sema4Id))
        return 0;
    SEM_TRACE(1, label, "ResetEvent failed.  Error = %d", platform::lastError());
    return -1;
}

int OruEventSemaphore::wait(int milliSeconds) {
    static constexpr char label[] = "OruEventSemaphore::wait(int)";
    SEM_TRACE(4, label, "d_sema4Id = %u", d_sema4Id);
    const int rc = pym::semaphoreWaitResult(platform::waitFor(d_sema4Id, milliSeconds));
    if (rc == 0)
        SEM_TRACE(4, label, "wait succeeded");
    else if (rc == 1)
        SEM_TRACE(4, label, "timeout occurred");
    else
        SEM_TRACE(1, label, "WaitForSingleObject failed.  Error = %d", platform::lastError());
    return rc;
}

int OruEventSemaphore::close() {
    static constexpr char label[] = "OruEventSemaphore::close";
    SEM_TRACE(4, label, "d_sema4Id = %u", d_sema4Id);
    if (d_sema4Id == 0)
        return 0;
    const bool isClosed = platform::closeHandle(d_sema4Id);
    // The handle is gone even when the close failed; keeping it could close a reused one later.
    d_sema4Id = 0;
    if (isClosed)
        return 0;
    SEM_TRACE(1, label, "Close failed.  Error = %d", platform::lastError());
    return -1;
}
