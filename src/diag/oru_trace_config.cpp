// oru_trace_config.cpp - reading the trace settings and opening "tts.log" with its lock.
#include "diag/oru_trace_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "diag/oru_shared_resource_name.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "registry/pym_machine_settings.h"

namespace {

// A level of ten digits or more stops the parse of "LogComp".
constexpr int maxLevelDigits = 9;

// A value of the settings, or null while it is not set.
class SettingText {
  public:
    SettingText(const PymRegistryKey& key, pym::settings::Id id)
        : d_text(pym::settings::read(key, id)) {}
    const char* get() const { return d_text ? d_text->c_str() : nullptr; }

  private:
    std::optional<std::string> d_text;
};

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

const char* skipSpace(const char* p) {
    while (isSpace(*p))
        ++p;
    return p;
}

// Reports a log file that cannot be opened the way the runtime reports errors, then its name.
void reportUnopenedFile(const char* message, const char* name) {
    std::perror(message);
    std::fprintf(stderr, "Log file name: %s\n", name);
}

// Writes the header line of a new file, unless another process that found the file missing at
// the same moment has written it first.
void writeHeaderIfEmpty(std::FILE* file, std::uint32_t fields, OruMutexSemaphore* lock) {
    char header[oruTraceHeaderCapacity];
    std::size_t length = buildOruTraceHeader(fields, header);
    int rc = lock ? lock->wait(oruTraceLockWaitMs) : -1;
    bool isLocked =
        rc == 0 || (rc == -1 && pym::platform::lastError() == pym::platform::abandonedWaitCode);
    if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == 0)
        pym::platform::appendToFile(file, header, static_cast<std::uint32_t>(length));
    if (isLocked)
        lock->release();
}

}  // namespace

void applyOruTraceLevel(OruTrace& trace, const char* text) {
    char* end = nullptr;
    errno = 0;
    long level = std::strtol(text, &end, 10);
    if (end != text && errno == 0 && level >= INT32_MIN && level <= INT32_MAX)
        trace.d_maxLevel = static_cast<std::int32_t>(level);
    trace.d_defaultLevel = trace.d_maxLevel;
}

std::uint32_t parseOruTraceFilter(const char* text) {
    std::uint32_t fields = 0;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case 'D':
            case 'd':
                fields |= OruTrace::fieldDateTime;
                break;
            case 'P':
            case 'p':
                fields |= OruTrace::fieldProcessId;
                break;
            case 'T':
            case 't':
                fields |= OruTrace::fieldThreadId;
                break;
            case 'C':
            case 'c':
                fields |= OruTrace::fieldComponent;
                break;
            case 'F':
            case 'f':
                fields |= OruTrace::fieldFunction;
                break;
            case 'I':
            case 'i':
                fields |= OruTrace::fieldSource;
                break;
            case 'L':
            case 'l':
                fields |= OruTrace::fieldLine;
                break;
            default:
                break;
        }
    }
    return fields;
}

void applyOruTraceComponents(OruTrace& trace, const char* text) {
    const char* p = text;
    while (true) {
        p = skipSpace(p);
        const char* name = p;
        while (isLetter(*p))
            ++p;
        const std::string component(name, p);
        p = skipSpace(p);
        if (*p != ':')
            return;
        ++p;
        const char* digits = p;
        while (isDigit(*p))
            ++p;
        const auto digitCount = p - digits;
        if (digitCount == 0 || digitCount > maxLevelDigits)
            return;
        const int level = std::atoi(std::string(digits, p).c_str());
        trace.setComponentLevel(component.c_str(), level);
        if (level > trace.d_maxLevel)
            trace.d_maxLevel = level;
        p = skipSpace(p);
        if (*p != ',')
            return;
        ++p;
    }
}

bool buildOruTraceFileName(const char* logPath, char (&buffer)[oruTraceFileNameCapacity]) {
    int length = (logPath && *logPath)
                     ? std::snprintf(buffer, sizeof buffer, "%s/%s", logPath, oruTraceFileName)
                     : std::snprintf(buffer, sizeof buffer, "%s", oruTraceFileName);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

void configureOruTrace(OruTrace& trace, const PymRegistryKey& key) {
    trace.d_maxLevel = 1;
    trace.d_defaultLevel = 1;
    trace.d_fields = OruTrace::defaultFields;
    trace.d_plock = nullptr;
    trace.d_pfile = nullptr;

    const SettingText logPath(key, pym::settings::Id::logPath);
    const SettingText logLevel(key, pym::settings::Id::logLevel);
    const SettingText logFilter(key, pym::settings::Id::logFilter);
    const SettingText logComp(key, pym::settings::Id::logComp);

    if (logLevel.get())
        applyOruTraceLevel(trace, logLevel.get());
    if (logFilter.get())
        trace.d_fields = parseOruTraceFilter(logFilter.get());
    trace.setComponentLevel("sem", 1);
    if (logComp.get())
        applyOruTraceComponents(trace, logComp.get());

    char name[oruTraceFileNameCapacity];
    if (!buildOruTraceFileName(logPath.get(), name)) {
        // Cutting the name could write into some other file; refuse it and say why.
        errno = ENAMETOOLONG;
        std::perror("Error.  Unable to open log file");
        std::fprintf(stderr, "Log file name: %s/%s\n", logPath.get(), oruTraceFileName);
        return;
    }

    bool isNew = false;
    if (std::FILE* probe = std::fopen(name, "rb")) {
        std::fclose(probe);
    } else if (errno == ENOENT) {
        isNew = true;
    } else {
        reportUnopenedFile("Error.  Unable to open log file read only", name);
        return;
    }
    std::FILE* file = pym::platform::openAppendFile(name);
    if (!file) {
        reportUnopenedFile("Error.  Unable to open log file", name);
        return;
    }
    // The lock is a named object. Without a place for those (another account took it) records
    // go out without the lock, as the Oru semaphores' do, rather than the process ending.
    const char* notice = nullptr;
    OruMutexSemaphore* lock = nullptr;
    if (pym::platform::checkNamedObjectPlace(&notice))
        lock = new (std::nothrow)
            OruMutexSemaphore(getOruSharedResourceName(), "log", OruSemUnowned);
    if (lock && lock->getSema4Id() == 0) {
        // Its name was kept busy by a stopped process, or a process of the other width made it:
        // records go out without the lock.
        delete lock;
        lock = nullptr;
    }
    if (isNew)
        writeHeaderIfEmpty(file, trace.d_fields, lock);
    trace.d_plock = lock;
    trace.d_pfile = file;
    if (notice && trace.d_maxLevel >= 1)
        oruTraceCall(&trace, 1, "pym", "configureOruTrace(OruTrace&,const PymRegistryKey&)", "oru",
                     __LINE__, 1, "%s", notice);
}

void releaseOruTraceLock(OruTrace& trace) {
    flushOruTraceRepeats(&trace, 1);
    OruMutexSemaphore* lock = trace.d_plock;
    trace.d_plock = nullptr;
    delete lock;
}
