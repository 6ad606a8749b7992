// process.cpp - processes: handles to them, reaching their objects, starting a detached
// process, and this process's own ids and file.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/windows/handles.h"

namespace pym::platform {

Handle openProcess(int pid) {
    if (pid <= 0)
        return detail::failWith(ERROR_INVALID_PARAMETER, noHandle);
    HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                   FALSE, static_cast<DWORD>(pid));
    if (!process)
        return noHandle;
    // An ended process stays reachable while anyone holds it (Wine: for a while after that
    // too). Nothing here reaps it, so it counts as gone, as a reaped process does on Linux.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        ::CloseHandle(process);
        return detail::failWith(ERROR_INVALID_PARAMETER, noHandle);
    }
    return detail::toHandle(process);
}

ProcessState processState(Handle process) {
    if (detail::kindOf(detail::toWin32(process)) != detail::Kind::process)
        return detail::failWith(ERROR_INVALID_HANDLE, ProcessState::failed);
    switch (::WaitForSingleObject(detail::toWin32(process), 0)) {
        case WAIT_OBJECT_0:
            return ProcessState::ended;
        case WAIT_TIMEOUT:
            return ProcessState::running;
        default:
            return ProcessState::failed;
    }
}

Handle duplicateHandle(Handle process, Handle remoteHandle) {
    if (detail::kindOf(detail::toWin32(process)) != detail::Kind::process)
        return detail::failWith(ERROR_INVALID_HANDLE, noHandle);
    if (remoteHandle == noHandle)
        return detail::failWith(ERROR_INVALID_HANDLE, noHandle);
    // An ended process holds no handles any more: it is refused as one that does not exist.
    if (::WaitForSingleObject(detail::toWin32(process), 0) == WAIT_OBJECT_0)
        return detail::failWith(ERROR_INVALID_PARAMETER, noHandle);
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(detail::toWin32(process), detail::toWin32(remoteHandle),
                           ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return noHandle;
    // Only events, mutexes and segments of this account: a handle value that the process holds
    // for anything else (a file, a thread, a process) is not reached through this door.
    const detail::Kind kind = detail::kindOf(copy);
    const bool isObjectKind = kind == detail::Kind::event || kind == detail::Kind::mutex ||
                              kind == detail::Kind::segment;
    if (!isObjectKind || !detail::isOwnedByThisAccount(copy)) {
        ::CloseHandle(copy);
        return detail::failWith(isObjectKind ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE,
                                noHandle);
    }
    return detail::toHandle(copy);
}

bool startDetachedProcess(const char* path, int* pid) {
    if (!path || !*path)
        return detail::failWith(ERROR_FILE_NOT_FOUND, false);
    SECURITY_ATTRIBUTES* psecurity = detail::ownerOnlySecurity();
    if (!psecurity)
        return false;
    // The standard streams go to NUL, and that handle is the only one the process inherits:
    // it must keep none of the starter's pipes open (a test runner waits for their end).
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE nul = ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE)
        return false;
    SIZE_T listBytes = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    std::string listBuffer(listBytes, '\0');
    auto* plist = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
    bool hasList = listBytes && ::InitializeProcThreadAttributeList(plist, 1, 0, &listBytes) &&
                   ::UpdateProcThreadAttribute(plist, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul,
                                               sizeof nul, nullptr, nullptr);

    // Without the list nothing is inherited, and the process starts without standard streams.
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = hasList ? sizeof startup : sizeof startup.StartupInfo;
    if (hasList) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nul;
        startup.StartupInfo.hStdOutput = nul;
        startup.StartupInfo.hStdError = nul;
        startup.lpAttributeList = plist;
    }
    // The whole command line is the program's quoted path: it takes no arguments.
    std::string commandLine = std::string("\"") + path + "\"";
    PROCESS_INFORMATION started{};
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                        (hasList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL isStarted = ::CreateProcessA(path, commandLine.data(), psecurity, nullptr,
                                      hasList ? TRUE : FALSE, flags, nullptr, nullptr,
                                      &startup.StartupInfo, &started);
    const DWORD error = ::GetLastError();
    if (hasList)
        ::DeleteProcThreadAttributeList(plist);
    ::CloseHandle(nul);
    if (!isStarted)
        return detail::failWith(error, false);
    // It may run on every processor the system has, not only on the starter's.
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && systemMask)
        ::SetProcessAffinityMask(started.hProcess, systemMask);
    // Nothing is kept of it: the process runs on its own.
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    if (pid)
        *pid = static_cast<int>(started.dwProcessId);
    return true;
}

int currentProcessId() {
    return static_cast<int>(::GetCurrentProcessId());
}

int currentThreadId() {
    return static_cast<int>(::GetCurrentThreadId());
}

void sleepMs(int milliseconds) {
    if (milliseconds > 0)
        ::Sleep(static_cast<DWORD>(milliseconds));
}

std::uint32_t moduleFileName(const void* addressInModule, char* buffer, std::uint32_t capacity) {
    if (!buffer || capacity == 0)
        return detail::failWith<std::uint32_t>(ERROR_INVALID_PARAMETER, 0);
    buffer[0] = '\0';
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(addressInModule), &module))
        module = nullptr;  // the main program's file, then
    const DWORD length = ::GetModuleFileNameA(module, buffer, capacity);
    if (length == 0)
        return 0;
    if (length >= capacity) {
        // Cut at the buffer's end: not a path to use.
        buffer[0] = '\0';
        return detail::failWith<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    return length;
}

const char* lastPathSeparator(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            last = p;
    }
    return last;
}

}  // namespace pym::platform
