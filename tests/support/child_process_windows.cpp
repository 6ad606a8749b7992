// child_process_windows.cpp - children by CreateProcess, anonymous pipes, bounded waits.
#if defined(_WIN32)

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/child_process.h"

namespace pymtest {
namespace {

// One argument quoted so that the child's runtime splits it back unchanged.
void appendQuoted(std::string& commandLine, const std::string& argument) {
    if (!commandLine.empty()) commandLine += ' ';
    // An empty argument has to be quoted or it would vanish from the command line. Backslashes
    // alone need no quotes, as they are special only in front of a quote character.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        commandLine += argument;
        return;
    }
    commandLine += '"';
    // Backslashes are held back until the next character shows whether they have to be doubled.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Each pending backslash is doubled and one more escapes the quote: one backslash before a
        // quote becomes three, none becomes one.
        if (c == '"') backslashes = backslashes * 2 + 1;
        commandLine.append(backslashes, '\\');
        backslashes = 0;
        commandLine += c;
    }
    // Doubled so that the closing quote stays a delimiter: an argument with a space that ends in
    // one backslash is written with two.
    commandLine.append(backslashes * 2, '\\');
    commandLine += '"';
}

HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Handles are inherited while the flag is set; one start at a time sets it.
std::mutex inheritanceLock;

}  // namespace

ChildProcess spawnSelfProcess(const std::vector<std::string>& arguments,
                              const std::vector<std::intptr_t>& inherited) {
    char executable[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, executable, sizeof executable);
    // A path that does not fit is cut and reported with the full buffer size, so that length
    // counts as failure too.
    if (length == 0 || length >= sizeof executable) return ChildProcess(-1, nullptr);
    std::string commandLine;
    // The child's runtime takes the first word as argv[0], so the program path comes before the
    // role flag.
    appendQuoted(commandLine, executable);
    for (const std::string& a : arguments) appendQuoted(commandLine, a);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Makes the child use this process's standard streams, so its messages appear with the test's
    // output. The handles must also be inheritable, which is arranged below.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    BOOL started;
    {
        // CreateProcess with TRUE passes on every inheritable handle of the process, not just the
        // listed ones. Setting, starting and clearing under one lock keeps another thread's start
        // from handing these pipe ends to its child.
        std::lock_guard<std::mutex> hold(inheritanceLock);
        for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
            if (h && h != INVALID_HANDLE_VALUE)
                ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        for (std::intptr_t h : inherited)
            ::SetHandleInformation(asHandle(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        started = ::CreateProcessA(executable, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &startup, &info);
        // Done whether or not the start succeeded, so later children do not receive these ends.
        for (std::intptr_t h : inherited) ::SetHandleInformation(asHandle(h), HANDLE_FLAG_INHERIT, 0);
    }
    if (!started) {
        std::fprintf(stderr, "spawnSelf: CreateProcess failed, error %lu\n", ::GetLastError());
        return ChildProcess(-1, nullptr);
    }
    ::CloseHandle(info.hThread);
    // The process handle is kept because waiting and terminating work through it; while it is open
    // the system does not reuse the pid.
    return ChildProcess(static_cast<int>(info.dwProcessId), info.hProcess);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : d_pid(other.d_pid), d_process(other.d_process), d_status(other.d_status),
      d_isReaped(other.d_isReaped) {
    // Without a handle the moved-from object neither terminates the child nor closes the handle
    // now owned by the new one.
    other.d_pid = -1;
    other.d_process = nullptr;
    other.d_isReaped = true;
}

ChildProcess::~ChildProcess() {
    // kill() finishes in wait(), which closes the handle and clears d_process, so the next line
    // does not close it twice.
    if (d_process && !d_isReaped) kill();
    if (d_process) ::CloseHandle(d_process);
}

int ChildProcess::wait(int timeoutMs) {
    if (d_isReaped) return d_status;
    if (!d_process) return -1;
    DWORD r = ::WaitForSingleObject(d_process, static_cast<DWORD>(timeoutMs));
    // Covers a failed wait as well as a time-out. The status is then -1, not killedStatus, so
    // callers can tell an overrun from a kill() they asked for.
    if (r != WAIT_OBJECT_0) {
        ::TerminateProcess(d_process, killedStatus);
        ::WaitForSingleObject(d_process, defaultTimeoutMs);  // bounded even so
        ::CloseHandle(d_process);
        // Cleared together with setting d_isReaped, so later calls return the stored status and
        // never touch the closed handle.
        d_process = nullptr;
        d_isReaped = true;
        d_status = -1;
        return d_status;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(d_process, &code);
    // As reaping on Linux: this process no longer keeps the ended one's object alive.
    ::CloseHandle(d_process);
    d_process = nullptr;
    d_isReaped = true;
    d_status = static_cast<int>(code);
    return d_status;
}

int ChildProcess::kill() {
    if (d_isReaped) return d_status;
    if (!d_process) return -1;
    ::TerminateProcess(d_process, killedStatus);
    // TerminateProcess only starts the termination, so the end still has to be awaited. A child
    // that had already ended keeps its own exit code.
    return wait(ChildProcess::defaultTimeoutMs);
}

bool ChildProcess::stop() {
    if (d_isReaped || !d_process)
        return false;
    // What a debugger does: every thread of the process is suspended.
    using Suspend = LONG(NTAPI*)(HANDLE);
    // Looked up at run time in ntdll.dll; if the function is not found, stop() returns false.
    const auto suspend = reinterpret_cast<Suspend>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtSuspendProcess")));
    // The result is an NTSTATUS, in which negative values are errors.
    return suspend && suspend(d_process) >= 0;
}

SyncPipe::SyncPipe() {
    HANDLE read = nullptr, write = nullptr;
    // Null security attributes make both ends non-inheritable; spawnSelfProcess() lifts that only
    // around a start.
    if (::CreatePipe(&read, &write, nullptr, 0)) {
        d_read = reinterpret_cast<std::intptr_t>(read);
        d_write = reinterpret_cast<std::intptr_t>(write);
    }
}

SyncPipe::SyncPipe(SyncPipe&& other) noexcept : d_read(other.d_read), d_write(other.d_write) {
    // -1 marks an end this object does not own, and the destructor skips it.
    other.d_read = other.d_write = -1;
}

SyncPipe::~SyncPipe() {
    if (d_read != -1) ::CloseHandle(asHandle(d_read));
    if (d_write != -1) ::CloseHandle(asHandle(d_write));
}

void SyncPipe::writeBytes(const void* data, std::size_t size) {
    DWORD written = 0;
    ::WriteFile(asHandle(d_write), data, static_cast<DWORD>(size), &written, nullptr);
}

bool SyncPipe::readBytes(void* data, std::size_t size, int timeoutMs) {
    // An anonymous pipe has no timed read: look until the whole value is there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        DWORD available = 0;
        // Fails when the pipe is broken, so the caller does not wait out the whole time.
        if (!::PeekNamedPipe(asHandle(d_read), nullptr, 0, nullptr, &available, nullptr))
            return false;
        // Tested before the deadline, so a value that is already there is read even with a timeout
        // of 0.
        if (available >= size) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::Sleep(1);
    }
    DWORD read = 0;
    // Does not block, since the bytes are there, as long as no other reader takes them in between.
    return ::ReadFile(asHandle(d_read), data, static_cast<DWORD>(size), &read, nullptr) &&
           read == size;
}

std::string SyncPipe::describe() const {
    return std::to_string(d_read) + ":" + std::to_string(d_write);
}

SyncPipe SyncPipe::adopt(const std::string& description) {
    char* end = nullptr;
    // An inherited handle has the same value in the child, so the number is enough to find it.
    // Parsed as long long because a long has only 32 bits on Windows, while a handle may have 64.
    long long read = std::strtoll(description.c_str(), &end, 10);
    long long write = *end == ':' ? std::strtoll(end + 1, nullptr, 10) : -1;
    // Not handed on again to the child's own children.
    for (long long h : {read, write})
        if (h != -1) ::SetHandleInformation(asHandle(static_cast<std::intptr_t>(h)), HANDLE_FLAG_INHERIT, 0);
    return SyncPipe(static_cast<std::intptr_t>(read), static_cast<std::intptr_t>(write));
}

}  // namespace pymtest

#endif
