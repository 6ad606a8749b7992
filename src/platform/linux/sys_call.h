// sys_call.h - the one place that retries system calls interrupted by a signal.
//
// Every call in linux/ that may fail with EINTR goes through one of these helpers (the futex
// wait handles EINTR itself, as "read the word again"). close() is never retried: on Linux the
// descriptor is gone even when it reports EINTR.
#pragma once

// 64-bit file offsets in 32-bit builds too: segment files may pass 2 GiB, and the
// open-file-description lock commands take the 64-bit lock record. Every file in linux/
// includes this header first, before any system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <cerrno>
#include <type_traits>

#include "platform/platform.h"

namespace pym::platform::sys {

/// Calls `call` again while it returns -1 with errno EINTR (the shape of open, fcntl, ftruncate,
/// poll, waitpid). On another failure the last error is errno; the result is returned as is.
template <class Call>
auto retry(Call&& call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    if (result == -1)
        setLastError(errno);
    return result;
}

/// For calls that return the error number (the pthread shape): retries EINTR, returns 0 or the
/// error number, which is then also the last error.
template <class Call>
int retryErrorNumber(Call&& call) {
    int rc;
    do {
        rc = call();
    } while (rc == EINTR);
    if (rc != 0)
        setLastError(rc);
    return rc;
}

/// Records errno as the last error; for calls that need no retry. Returns `failure`.
template <class T>
T fail(T failure) {
    setLastError(errno);
    return failure;
}

/// Records `code` as the last error. Returns `failure`.
template <class T>
T failWith(int code, T failure) {
    setLastError(code);
    return failure;
}

}  // namespace pym::platform::sys
