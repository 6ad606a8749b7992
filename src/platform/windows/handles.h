// handles.h - what the Windows backend's files share: handle conversion, the object names
// and security of this account, and the kind and owner of a kernel object.
//
// Private to src/platform/windows/; nothing above the platform seam includes it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace pym::platform::detail {

/// A kernel handle as the seam's 32-bit value. Windows keeps handle values within 32 bits in
/// 64-bit processes too, so that processes of both widths can pass them to each other.
inline Handle toHandle(HANDLE handle) {
    return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(handle));
}
inline HANDLE toWin32(Handle handle) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

/// Fails a call: sets the last error and answers `result`.
template <typename T>
T failWith(DWORD code, T result) {
    ::SetLastError(code);
    return result;
}

/// The kernel's name for an object of this account named `name`, or "" for no name (`name`
/// null or empty). A leading "Global\" or "Local\" chooses the session namespace and is kept;
/// the rest becomes a stem safe for the kernel's namespace (no backslash, bounded length),
/// behind a tag of this account, so that names of two accounts never meet.
std::string kernelObjectName(const char* name);

/// This account's tag in kernel object names.
const std::string& accountNameTag();

/// The event that sleepers on the 32-bit word at `word` wait for and its wakers set, when the
/// word lies in a view of a segment this process mapped; one per word for all processes, kept
/// until the view is unmapped. nullptr for any other word.
HANDLE wordEvent(const void* word);

/// The owner-only security attributes of this process's objects; nullptr (with the last error
/// set) when they cannot be built.
SECURITY_ATTRIBUTES* ownerOnlySecurity();

/// Whether the object is owned by this process's account: named objects that someone else
/// made first, and objects of another account's process, are refused.
bool isOwnedByThisAccount(HANDLE handle);

/// Frees what a process watch holds besides its handle, when `handle` is one (process_watch.cpp).
void closeWatch(Handle handle);

enum class Kind { other, event, mutex, segment, process };
/// The kind of kernel object a handle names.
Kind kindOf(HANDLE handle);

/// What a creation of a named event, mutex or segment starts with: refuses attributes that
/// buildOwnerOnlyAttributes did not fill (ERROR_INVALID_PARAMETER), and gives the owner-only
/// security, with the kernel's name of `name` in *kernelName (empty for no name). nullptr, with
/// the last error set, on failure.
SECURITY_ATTRIBUTES* beginCreation(const SecurityAttributes* attributes, const char* name,
                                   std::string* kernelName);

/// Completes a creation or opening that gave `handle` (null on failure): refuses an object
/// that another account owns, reports whether it existed already (`existed` from the call's
/// last error) and leaves the last error at ERROR_ALREADY_EXISTS or 0.
Handle finishNamedCreation(HANDLE handle, bool existed, bool* alreadyExisted);
/// Completes an opening by name: refuses an object that another account owns.
Handle finishOpening(HANDLE handle);

}  // namespace pym::platform::detail
