// semaphore_support.h - what both semaphore families share: object names, creation of the
// kernel objects, adoption of another process's handle, and the meaning of a wait's outcome.
//
// Nothing here reports: each family reports through its own channel (log() for the exported
// classes, the trace call for the library's own) under its own labels.
#pragma once

#include <cstddef>
#include <system_error>

#include "platform/platform.h"

namespace pym {

/// Room for an object name and its terminator: base and suffix hold at most 519 characters
/// together, so that the longest shared resource name (259 characters) takes any suffix the
/// library gives it, and as long a suffix besides.
inline constexpr std::size_t semaphoreNameCapacity = 520;

/// The error code a creation or open reports when the name does not fit. Such names are refused
/// rather than cut: a cut name could reach another object.
inline constexpr int nameTooLongCode = static_cast<int>(std::errc::filename_too_long);

/// The error code a close reports for an object that holds no handle.
inline constexpr int noHandleCode = static_cast<int>(std::errc::bad_file_descriptor);

enum class SemaphoreName {
    none,     ///< null base name: the object gets no name
    built,    ///< the buffer holds base name and suffix
    tooLong,  ///< refused; the buffer holds the empty text
};

/// Builds `baseName` followed by `suffix` (null: nothing) into `buffer`.
SemaphoreName buildSemaphoreName(const char* baseName, const char* suffix,
                                 char (&buffer)[semaphoreNameCapacity]);

/// A manual-reset event, initially signalled, named `baseName` + `suffix` (null base: no name),
/// or the existing event of that name, which keeps its state. 0 on failure, with lastError()
/// telling why (nameTooLongCode for a name that does not fit).
platform::Handle createNamedEvent(const platform::SecurityAttributes* attributes,
                                  const char* baseName, const char* suffix);

/// A mutex named as createNamedEvent names an event, owned by the calling thread when
/// `initialOwner` and new; an existing mutex is opened, not owned, with `*alreadyExisted` true.
platform::Handle createNamedMutex(const platform::SecurityAttributes* attributes,
                                  const char* baseName, const char* suffix, bool initialOwner,
                                  bool* alreadyExisted);

/// The outcome of adopting a handle that another process holds.
struct Adoption {
    platform::Handle handle;    ///< 0 when a step failed
    const char* failureFormat;  ///< that step's report, with one %d for `error`
    int error;
};

/// Opens process `pid`, duplicates its handle `id` into this process and closes the process
/// handle again. On failure the handle is 0 and the failed step's report is named.
Adoption adoptHandle(platform::Handle id, int pid);

/// A wait's outcome as the semaphore classes answer it: 0 signalled or owned, 1 time-out, -1
/// otherwise. An abandoned mutex answers -1 and leaves lastError() at
/// platform::abandonedWaitCode, although the calling thread now owns it.
int semaphoreWaitResult(platform::WaitResult result);

}  // namespace pym
