// pym_log.cpp - the memory-manager log: one line per call appended to "pym.log".
//
// Separate from the trace facility: the exported semaphore classes report through it. Every
// process serialises its lines on the machine-wide mutex "pym.sem"; the file is opened and
// closed per line so it is complete after each call. The lock is waited for within a bound: a
// process stopped while it holds it stalls no other process's log.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "norvanepym/pym.h"
#include "platform/platform.h"

namespace {

namespace platform = pym::platform;

const char* levelName(int level) {
    static const char* const names[] = {"Trace", "Error", "Debug"};
    return (level >= 0 && level <= 2) ? names[level] : "?";
}

// The log lock: created unowned on the first call (or opened when another process made it)
// and kept until the process ends. None when this account has no place for named objects
// (another account took it), or when the name holds a lock this build cannot use: on Linux a
// process of the other width (a 32-bit client beside a 64-bit server) made it, and the lock's
// layout differs between widths, so the platform refuses it with the invalid-argument code.
// Lines are then written without it, rather than the process ending.
platform::Handle logLock() {
    static const platform::Handle s_lock = [] {
        if (!platform::checkNamedObjectPlace(nullptr))
            return platform::noHandle;
        platform::Handle lock = platform::createMutex(nullptr, false, "pym.sem");
        if (lock == platform::noHandle && platform::lastError() == platform::invalidArgumentCode())
            return platform::noHandle;
        if (lock == platform::noHandle) {
            std::fprintf(stderr, "print_to_file: CreateMutex failed.  Error code = %d\n",
                         platform::lastError());
            std::exit(1);
        }
        return lock;
    }();
    return s_lock;
}

// How long a line waits for the log lock. A writer holds it only while it appends one line;
// one that keeps it longer is stopped or hung. Past the wait the line goes out without the lock
// (whole, in one append), and while the lock stays taken the next lines only try it.
constexpr int logLockWaitMs = 250;
std::atomic<bool> s_isLockOverdue{false};

bool takeLogLock(platform::Handle lock) {
    if (lock == platform::noHandle)
        return false;
    const bool wasOverdue = s_isLockOverdue.load(std::memory_order_relaxed);
    const platform::WaitResult result = platform::waitFor(lock, wasOverdue ? 0 : logLockWaitMs);
    // An abandoned lock belongs to this thread now, like one taken normally.
    const bool isOwned =
        result == platform::WaitResult::signalled || result == platform::WaitResult::abandoned;
    if (result == platform::WaitResult::timedOut && !wasOverdue)
        s_isLockOverdue.store(true, std::memory_order_relaxed);
    else if (isOwned && wasOverdue)
        s_isLockOverdue.store(false, std::memory_order_relaxed);
    return isOwned;
}

// The line: level name, pid, label, the message and a line feed.
std::string formatLine(int level, const char* label, const char* format, va_list args) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s: %d  ", levelName(level),
                  platform::currentProcessId());
    std::string line = std::string(prefix) + label + ": ";
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        const std::size_t start = line.size();
        line.resize(start + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(line.data() + start, static_cast<std::size_t>(length) + 1, format, args);
        line.resize(start + static_cast<std::size_t>(length));
    }
    line.push_back('\n');
    return line;
}

}  // namespace

void log(int level, const char* label, const char* source, int line, const char* format, ...) {
    (void)source;  // accepted, not written
    (void)line;
    const int savedError = platform::lastError();
    const platform::Handle lock = logLock();
    va_list args;
    va_start(args, format);
    const std::string text = formatLine(level, label, format, args);
    va_end(args);

    // A wait that failed outright or ran out still writes the line, with nothing to give back.
    const bool isOwned = takeLogLock(lock);
    std::FILE* file = platform::openAppendFile("pym.log");
    if (!file) {
        std::perror("pym.log");
        if (isOwned)
            platform::releaseMutex(lock);
        std::exit(1);
    }
    platform::appendToFile(file, text.data(), static_cast<std::uint32_t>(text.size()));
    std::fclose(file);

    if (isOwned)
        platform::releaseMutex(lock);
    platform::setLastError(savedError);
}
