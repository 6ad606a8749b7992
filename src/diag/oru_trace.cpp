// oru_trace.cpp - the trace object and the trace call.
//
// Holds only record building and writing; reading the configuration and opening the file and
// its lock happen when the library is loaded, elsewhere.
#include "diag/oru_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"

namespace {

namespace platform = pym::platform;

OruTrace* s_pinstalledTrace = nullptr;

// How long an identical record is counted instead of written.
constexpr auto repeatWindow = std::chrono::seconds(1);

// Each field's bit and its column in the header line, in record order.
struct FieldColumn {
    std::uint32_t bit;
    const char* column;
};
constexpr FieldColumn fieldColumns[] = {
    {OruTrace::fieldDateTime, "------ Date-Time-----|"},
    {OruTrace::fieldComponent, "Com|"},
    {OruTrace::fieldProcessId, "-PID-|"},
    {OruTrace::fieldThreadId, "-Thd-|"},
    {OruTrace::fieldFunction, "-Function-|"},
    {OruTrace::fieldSource, "-FileName-|"},
    {OruTrace::fieldLine, "-Line#-|"},
};

const char* levelLetter(int level) {
    static const char* const letters[] = {"E", "W", "T", "D"};
    return (level >= 1 && level <= 4) ? letters[level - 1] : "?";
}

int componentLevel(const OruTrace& trace, const char* component) {
    for (const OruComponent* p = trace.d_pcomponents; p; p = p->d_pnext)
        if (std::strcmp(p->d_pname, component) == 0)
            return p->d_level;
    return trace.d_defaultLevel;
}

// Appends to the prefix buffer; never runs past its end (a long label is cut).
struct Prefix {
    char text[1024];
    std::size_t length = 0;
    void add(const char* format, ...) PYM_PRINTF_FORMAT(2, 3) {
        if (length >= sizeof text - 1)
            return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text + length, sizeof text - length, format, args);
        va_end(args);
        if (n > 0)
            length = std::min(sizeof text - 1, length + static_cast<std::size_t>(n));
    }
};

void addDateTime(Prefix& prefix) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    int millis =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    prefix.add("%02d/%02d/%02d-%02d:%02d:%02d.%03d ", local.tm_mon + 1, local.tm_mday,
               local.tm_year - 100, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

// The message formatted from the format and its arguments.
std::string formatMessage(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0)
        return std::string();
    std::string message(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<std::size_t>(length));
    return message;
}

// One whole record: the level's letter, the enabled fields, the message and a line feed.
std::string buildRecord(const OruTrace& trace, int level, const char* component, const char* label,
                        const char* source, int line, const std::string& message) {
    Prefix prefix;
    prefix.add("%s ", levelLetter(level));
    const std::uint32_t fields = trace.d_fields;
    if (fields & OruTrace::fieldDateTime)
        addDateTime(prefix);
    if (fields & OruTrace::fieldComponent)
        prefix.add("%.3s ", component);
    if (fields & OruTrace::fieldProcessId)
        prefix.add("% 5d ", platform::currentProcessId());
    if (fields & OruTrace::fieldThreadId)
        prefix.add("% 5d ", platform::currentThreadId());
    if (fields & OruTrace::fieldFunction)
        prefix.add("%s ", label);
    if (fields & OruTrace::fieldSource)
        prefix.add("%s ", source);
    if (fields & OruTrace::fieldLine)
        prefix.add("%d ", line);
    std::string record(prefix.text, prefix.length);
    record += message;
    record.push_back('\n');
    return record;
}

// The record that stands for the identical records not written since the last one, or the
// empty text when there are none; the count starts again. Called with the repeat mutex held.
std::string takeRepeatRecord(const OruTrace& trace, OruTraceRepeat& repeat) {
    if (repeat.d_count == 0)
        return std::string();
    char message[64];
    std::snprintf(message, sizeof message, oruRepeatFormat, repeat.d_count);
    repeat.d_count = 0;
    return buildRecord(trace, repeat.d_level, repeat.d_component.c_str(), repeat.d_label.c_str(),
                       repeat.d_source.c_str(), repeat.d_line, message);
}

// The repeat state of this process: a forked child starts without the parent's last record
// (the parent writes its own count).
OruTraceRepeat& ownRepeat(OruTrace& trace) {
    OruTraceRepeat& repeat = trace.d_repeat;
    const int pid = platform::currentProcessId();
    if (repeat.d_pid != pid) {
        repeat.d_pid = pid;
        repeat.d_hasRecord = false;
        repeat.d_count = 0;
    }
    return repeat;
}

// Takes the file lock for one record. An abandoned lock (a process died holding it) belongs to
// this thread now: the record is written and the lock given back like any owner's. A wait that
// failed outright, or ran out, still lets the record through, with nothing to give back: a holder
// that keeps the lock past the wait is stopped or hung, and while it keeps it the next records
// do not wait at all.
bool takeFileLock(OruTrace& trace) {
    const bool wasOverdue = trace.d_isLockOverdue.load(std::memory_order_relaxed);
    const int rc = trace.d_plock->wait(wasOverdue ? 0 : oruTraceLockWaitMs);
    const bool isOwned =
        rc == 0 || (rc == -1 && platform::lastError() == platform::abandonedWaitCode);
    if (rc == 1 && !wasOverdue)
        trace.d_isLockOverdue.store(true, std::memory_order_relaxed);
    else if (isOwned && wasOverdue)
        trace.d_isLockOverdue.store(false, std::memory_order_relaxed);
    return isOwned;
}

// Appends whole records to the file, under the file lock when `useLock` is set.
void writeRecords(OruTrace* trace, int useLock, const std::string& text) {
    const bool isLocked = useLock && trace->d_plock && takeFileLock(*trace);
    // The text goes to the end of the file in one piece and is flushed at once, so records of
    // writers without the lock (the Oru semaphores) still arrive as whole lines.
    platform::appendToFile(trace->d_pfile, text.data(), static_cast<std::uint32_t>(text.size()));
    if (isLocked)
        trace->d_plock->release();
}

}  // namespace

OruTrace::~OruTrace() {
    while (d_pcomponents) {
        OruComponent* next = d_pcomponents->d_pnext;
        std::free(d_pcomponents->d_pname);
        delete d_pcomponents;
        d_pcomponents = next;
    }
}

void OruTrace::setComponentLevel(const char* component, int level) {
    for (OruComponent* p = d_pcomponents; p; p = p->d_pnext) {
        if (std::strcmp(p->d_pname, component) == 0) {
            p->d_level = level;
            return;
        }
    }
    char* name = strdup(component);
    if (!name)
        return;
    d_pcomponents = new OruComponent{name, level, d_pcomponents};
}

OruTrace& oruTrace() {
    static OruTrace s_trace;
    return s_pinstalledTrace ? *s_pinstalledTrace : s_trace;
}

void setOruTrace(OruTrace* trace) {
    s_pinstalledTrace = trace;
}

void oruTraceCall(OruTrace* trace, int level, const char* component, const char* label,
                  const char* source, int line, int useLock, const char* format, ...) {
    if (!trace || !trace->d_pfile)
        return;
    if (level > componentLevel(*trace, component))
        return;

    const int savedError = platform::lastError();
    va_list args;
    va_start(args, format);
    const std::string message = formatMessage(format, args);
    va_end(args);

    std::string text;
    {
        // Held only to decide and remember, never while waiting for the file lock: the lock's
        // own wait may trace.
        std::lock_guard<std::mutex> guard(trace->d_repeat.d_mutex);
        OruTraceRepeat& repeat = ownRepeat(*trace);
        const auto now = std::chrono::steady_clock::now();
        const bool isRepeat = repeat.d_hasRecord && repeat.d_level == level &&
                              repeat.d_component == component && repeat.d_label == label &&
                              repeat.d_message == message;
        if (isRepeat && now - repeat.d_writtenAt < repeatWindow) {
            ++repeat.d_count;
            platform::setLastError(savedError);
            return;
        }
        text = takeRepeatRecord(*trace, repeat);
        text += buildRecord(*trace, level, component, label, source, line, message);
        repeat.d_hasRecord = true;
        repeat.d_level = level;
        repeat.d_component = component;
        repeat.d_label = label;
        repeat.d_source = source;
        repeat.d_line = line;
        repeat.d_message = message;
        repeat.d_writtenAt = now;
    }
    writeRecords(trace, useLock, text);
    platform::setLastError(savedError);
}

void flushOruTraceRepeats(OruTrace* trace, int useLock) {
    if (!trace || !trace->d_pfile)
        return;
    const int savedError = platform::lastError();
    std::string text;
    {
        std::lock_guard<std::mutex> guard(trace->d_repeat.d_mutex);
        text = takeRepeatRecord(*trace, ownRepeat(*trace));
    }
    if (!text.empty())
        writeRecords(trace, useLock, text);
    platform::setLastError(savedError);
}

std::size_t buildOruTraceHeader(std::uint32_t fields, char (&buffer)[oruTraceHeaderCapacity]) {
    std::size_t length = 0;
    auto append = [&](const char* text) {
        std::size_t n = std::min(std::strlen(text), sizeof buffer - 1 - length);
        std::memcpy(buffer + length, text, n);
        length += n;
    };
    append("S|");
    for (const FieldColumn& f : fieldColumns)
        if (fields & f.bit)
            append(f.column);
    append("-Message--->\n");
    buffer[length] = '\0';
    return length;
}
