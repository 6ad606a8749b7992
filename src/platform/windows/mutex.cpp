// mutex.cpp - mutexes owned by a thread: the kernel's own, which are re-entrant and are
// handed to the next waiter as abandoned when their owning thread ends.
#include <windows.h>

#include <string>

#include "platform/windows/handles.h"

namespace pym::platform {

Handle createMutex(const SecurityAttributes* attributes, bool initialOwner, const char* name,
                   bool* alreadyExisted) {
    std::string kernelName;
    SECURITY_ATTRIBUTES* psecurity = detail::beginCreation(attributes, name, &kernelName);
    if (!psecurity)
        return noHandle;
    // An existing mutex is opened, not owned: the kernel ignores initialOwner then.
    HANDLE mutex = ::CreateMutexA(psecurity, initialOwner ? TRUE : FALSE,
                                  kernelName.empty() ? nullptr : kernelName.c_str());
    return detail::finishNamedCreation(mutex, mutex && ::GetLastError() == ERROR_ALREADY_EXISTS,
                                       alreadyExisted);
}

bool releaseMutex(Handle mutex) {
    return ::ReleaseMutex(detail::toWin32(mutex)) != 0;
}

}  // namespace pym::platform
