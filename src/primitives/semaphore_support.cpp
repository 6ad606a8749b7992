// semaphore_support.cpp - names, creation, adoption and wait outcomes shared by both semaphore
// families. OS-independent: it reaches the kernel through platform.h only.
#include "primitives/semaphore_support.h"

#include <cstring>

namespace pym {

// Joins object names, creates events and mutexes under them, adopts handles of other processes and
// turns wait outcomes into numbers. Both creation functions pass their name through objectName,
// which calls buildSemaphoreName and either yields a name, yields null for an unnamed object, or
// stops the creation before the kernel is reached. Failures travel as noHandle or -1 with the
// reason in lastError(), except in adoptHandle, which returns the error and its report text in the
// result. No state is kept between calls.
SemaphoreName buildSemaphoreName(const char* baseName, const char* suffix,
                                 char (&buffer)[semaphoreNameCapacity]) {
    buffer[0] = '\0';
    if (!baseName)
        return SemaphoreName::none;
    const std::size_t baseLength = std::strlen(baseName);
    const std::size_t suffixLength = suffix ? std::strlen(suffix) : 0;
    // The first test keeps the subtraction in the second from wrapping below zero. A base of 500
    // characters leaves 519 - 500 = 19 for the suffix.
    if (baseLength > semaphoreNameCapacity - 1 ||
        suffixLength > semaphoreNameCapacity - 1 - baseLength)
        return SemaphoreName::tooLong;
    std::memcpy(buffer, baseName, baseLength);
    if (suffixLength)
        std::memcpy(buffer + baseLength, suffix, suffixLength);
    buffer[baseLength + suffixLength] = '\0';
    return SemaphoreName::built;
}

namespace {

// The name to create under: `buffer`, nullptr for an object without a name, or false when the
// name is refused (lastError() then says so).
bool objectName(const char* baseName, const char* suffix, char (&buffer)[semaphoreNameCapacity],
                const char** pname) {
    switch (buildSemaphoreName(baseName, suffix, buffer)) {
        case SemaphoreName::none:
            *pname = nullptr;
            return true;
        case SemaphoreName::built:
            *pname = buffer;
            return true;
        case SemaphoreName::tooLong:
            break;
    }
    // No platform call has failed at this point, so the code must be set by hand; otherwise the
    // caller would read an older, unrelated error.
    platform::setLastError(nameTooLongCode);
    return false;
}

}  // namespace

platform::Handle createNamedEvent(const platform::SecurityAttributes* attributes,
                                  const char* baseName, const char* suffix) {
    char buffer[semaphoreNameCapacity];
    const char* name = nullptr;
    if (!objectName(baseName, suffix, buffer, &name))
        return platform::noHandle;
    return platform::createEvent(attributes, true, name);
}

platform::Handle createNamedMutex(const platform::SecurityAttributes* attributes,
                                  const char* baseName, const char* suffix, bool initialOwner,
                                  bool* alreadyExisted) {
    *alreadyExisted = false;
    char buffer[semaphoreNameCapacity];
    const char* name = nullptr;
    if (!objectName(baseName, suffix, buffer, &name))
        return platform::noHandle;
    return platform::createMutex(attributes, initialOwner, name, alreadyExisted);
}

Adoption adoptHandle(platform::Handle id, int pid) {
    const platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return {platform::noHandle, "OpenProcess failed.  Error = %d", platform::lastError()};
    const platform::Handle handle = platform::duplicateHandle(process, id);
    // Taken before the process handle is closed, since that call could replace the error of a
    // failed duplication.
    const int error = platform::lastError();
    platform::closeHandle(process);
    if (handle == platform::noHandle)
        return {platform::noHandle, "DuplicateHandle failed.  Error = %d", error};
    return {handle, nullptr, 0};
}

int semaphoreWaitResult(platform::WaitResult result) {
    switch (result) {
        case platform::WaitResult::signalled:
            return 0;
        case platform::WaitResult::timedOut:
            return 1;
        case platform::WaitResult::abandoned:
            platform::setLastError(platform::abandonedWaitCode);
            return -1;
        // lastError() stays as the wait left it, which lets a caller tell this -1 from that of an
        // abandoned mutex.
        case platform::WaitResult::failed:
            break;
    }
    return -1;
}

}  // namespace pym
