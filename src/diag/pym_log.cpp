// pym_log.cpp - the memory-manager log: one line per call appended to "pym.log".
//
// Separate from the trace facility: the exported semaphore classes report through it. Every
// process serialises its lines on the machine-wide mutex "pym.sem"; the file is opened and
// closed per line so it is complete after each call.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

void log(int level, const char* label, const char* source, int line, const char* format, ...) {
    (void)source;  // accepted, not written
    (void)line;
    const int savedError = platform::lastError();
    const platform::Handle lock = logLock();

    // An abandoned lock belongs to this thread now, like one taken normally. A wait that failed
    // outright still writes the line, but has nothing to give back.
    platform::WaitResult result = lock == platform::noHandle
                                      ? platform::WaitResult::failed
                                      : platform::waitFor(lock, platform::infiniteMs);
    const bool isOwned =
        result == platform::WaitResult::signalled || result == platform::WaitResult::abandoned;

    std::FILE* file = platform::openAppendFile("pym.log");
    if (!file) {
        std::perror("pym.log");
        if (isOwned)
            platform::releaseMutex(lock);
        std::exit(1);
    }
    std::fprintf(file, "%s: %d  %s: ", levelName(level), platform::currentProcessId(), label);
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);

    if (isOwned)
        platform::releaseMutex(lock);
    platform::setLastError(savedError);
}
