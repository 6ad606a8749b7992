// handles.cpp - what every handle shares: the last error, waiting, closing, and telling the
// kind of object a handle names.
#include <windows.h>
#include <winternl.h>

#include <cwchar>

#include "platform/windows/handles.h"

namespace pym::platform {

int lastError() {
    return static_cast<int>(::GetLastError());
}

void setLastError(int code) {
    ::SetLastError(static_cast<DWORD>(code));
}

int invalidArgumentCode() {
    return ERROR_INVALID_PARAMETER;
}

int timedOutCode() {
    return ERROR_TIMEOUT;
}

WaitResult waitFor(Handle handle, int timeoutMs) {
    const DWORD milliseconds = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    switch (::WaitForSingleObject(detail::toWin32(handle), milliseconds)) {
        case WAIT_OBJECT_0:
            return WaitResult::signalled;
        case WAIT_ABANDONED:
            // The kernel hands the mutex over with a count of 1, as the seam promises.
            return WaitResult::abandoned;
        case WAIT_TIMEOUT:
            return WaitResult::timedOut;
        default:
            return WaitResult::failed;
    }
}

bool closeHandle(Handle handle) {
    if (handle == noHandle)
        return detail::failWith(ERROR_INVALID_HANDLE, false);
    detail::closeWatch(handle);
    return ::CloseHandle(detail::toWin32(handle)) != 0;
}

namespace detail {

Kind kindOf(HANDLE handle) {
    // The type's name is short; the buffer also holds the structure in front of it.
    alignas(8) unsigned char buffer[512];
    ULONG length = 0;
    const DWORD savedError = ::GetLastError();
    NTSTATUS status = ::NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length);
    ::SetLastError(savedError);
    if (status < 0)
        return Kind::other;
    const auto* ptype = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    const std::wstring name(ptype->TypeName.Buffer, ptype->TypeName.Length / sizeof(wchar_t));
    if (name == L"Event")
        return Kind::event;
    if (name == L"Mutant")
        return Kind::mutex;
    if (name == L"Section")
        return Kind::segment;
    if (name == L"Process")
        return Kind::process;
    return Kind::other;
}

}  // namespace detail
}  // namespace pym::platform
