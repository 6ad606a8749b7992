// event.cpp - manual-reset events: the kernel's own.
#include <windows.h>

#include <string>

#include "platform/windows/handles.h"

namespace pym::platform {

Handle createEvent(const SecurityAttributes* attributes, bool initiallySignalled, const char* name,
                   bool* alreadyExisted) {
    std::string kernelName;
    SECURITY_ATTRIBUTES* psecurity = detail::beginCreation(attributes, name, &kernelName);
    if (!psecurity)
        return noHandle;
    // TRUE makes it manual-reset: once set, it releases every waiter and stays signalled until
    // resetEvent. An unnamed event passes a null name, so no other creation can meet it.
    HANDLE event = ::CreateEventA(psecurity, TRUE, initiallySignalled ? TRUE : FALSE,
                                  kernelName.empty() ? nullptr : kernelName.c_str());
    // For a name already in use the call still succeeds and opens that event, its state untouched
    // by initiallySignalled. Only the last error tells, so it is read before any other call can
    // change it.
    return detail::finishNamedCreation(event, event && ::GetLastError() == ERROR_ALREADY_EXISTS,
                                       alreadyExisted);
}

Handle openEvent(const char* name) {
    const std::string kernelName = detail::kernelObjectName(name);
    // A null or empty `name` can't be looked up, so it fails like a name nobody created.
    if (kernelName.empty())
        return detail::failWith(ERROR_FILE_NOT_FOUND, noHandle);
    return detail::finishOpening(::OpenEventA(EVENT_ALL_ACCESS, FALSE, kernelName.c_str()));
}

bool setEvent(Handle event) {
    return ::SetEvent(detail::toWin32(event)) != 0;
}

bool resetEvent(Handle event) {
    return ::ResetEvent(detail::toWin32(event)) != 0;
}

// A negative `timeoutMs` waits without limit; 0 only polls.
WaitResult waitForEventAsleep(Handle event, int timeoutMs) {
    return waitFor(event, timeoutMs);  // the kernel's wait does not watch first
}

}  // namespace pym::platform
