// oru_trace.h - the trace object and the trace call every function reports through.
//
// One trace object per process (oruTrace()). A record is written only when the object has a
// file; until the library's configuration opens one, tracing costs one comparison per site.
// Trace sites use PYM_TRACE (component "pym", with the file lock) or SEM_TRACE (component "sem",
// without the lock: the lock is itself an Oru mutex and must not wait on itself).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "norvanepym/pym.h"

class OruMutexSemaphore;

/// One entry of the component list: a component's own highest level.
struct OruComponent {
    char* d_pname;  ///< heap text
    int d_level;
    OruComponent* d_pnext;
};

/// The last record a trace object wrote in this process, and how often an identical record
/// (same level, component, label and message) came again within a second of it, unwritten.
struct OruTraceRepeat {
    std::mutex d_mutex;
    int d_pid = 0;  ///< the process the record is of; another one (a forked child) starts afresh
    bool d_hasRecord = false;
    int d_level = 0;
    std::string d_component;
    std::string d_label;
    std::string d_source;
    int d_line = 0;
    std::string d_message;
    std::chrono::steady_clock::time_point d_writtenAt;
    unsigned d_count = 0;
};

class OruTrace {
  public:
    // Field bits, listed in the order the fields appear in a record (not the order of the bits):
    // date and time, component, process id, thread id, function label, source name, line.
    static constexpr std::uint32_t fieldDateTime = 0x01;
    static constexpr std::uint32_t fieldComponent = 0x08;
    static constexpr std::uint32_t fieldProcessId = 0x02;
    static constexpr std::uint32_t fieldThreadId = 0x04;
    static constexpr std::uint32_t fieldFunction = 0x10;
    static constexpr std::uint32_t fieldSource = 0x20;
    static constexpr std::uint32_t fieldLine = 0x40;
    static constexpr std::uint32_t defaultFields = 0x19;  ///< date and time, component, label

    std::int32_t d_maxLevel = 1;
    std::int32_t d_defaultLevel = 1;
    std::uint32_t d_fields = defaultFields;
    OruComponent* d_pcomponents = nullptr;
    OruMutexSemaphore* d_plock = nullptr;
    std::FILE* d_pfile = nullptr;
    OruTraceRepeat d_repeat;
    /// Set once a record's wait for the file lock ran out: until the lock is had again, records
    /// only try it.
    std::atomic<bool> d_isLockOverdue{false};

    OruTrace() = default;
    ~OruTrace();
    OruTrace(const OruTrace&) = delete;
    OruTrace& operator=(const OruTrace&) = delete;

    /// Sets (or adds at the head) the level of one component.
    void setComponentLevel(const char* component, int level);
};

/// The trace object of this process. Tests may install their own with setOruTrace.
OruTrace& oruTrace();
/// Makes `trace` the process's trace object (nullptr: back to the built-in one).
void setOruTrace(OruTrace* trace);

/// Writes the count of identical records not yet written, if any (see oruTraceCall).
void flushOruTraceRepeats(OruTrace* trace, int useLock);

/// Room for the header line of a new log file with its terminator; all seven columns fit.
inline constexpr std::size_t oruTraceHeaderCapacity = 100;

/// Builds the header line of a new log file for the field bits `fields`: "S|", the column of
/// each enabled field in record order, then "-Message--->\n". Returns its length.
std::size_t buildOruTraceHeader(std::uint32_t fields, char (&buffer)[oruTraceHeaderCapacity]);

/// How long a record waits for the file lock. A writer holds it only while it appends a record.
inline constexpr int oruTraceLockWaitMs = 250;

/// Text of the record that stands for the identical records a trace object did not write.
inline constexpr const char* oruRepeatFormat = "last record repeated %u times";

/// The trace call: writes one record "<letter> <fields> <message>\n" when the level passes the
/// component's level (its own entry, else d_defaultLevel). Nothing without a file. A record
/// identical to the one before (same level, component, label and message, from this process)
/// within a second of it is only counted; the count goes out as one record of the repeated
/// level and label, "last record repeated N times", before the next different record, before
/// the next identical one once the second is over, or when the file lock is released. `useLock` 1
/// takes the file lock around the write; 0 writes without it (the Oru semaphores, which the lock
/// is made of). The lock is waited for at most oruTraceLockWaitMs: a record whose wait runs out
/// goes out without it, and so do the next ones that find the lock taken, until it is had again,
/// so a process stopped while it holds the lock stalls nobody else's tracing. Levels are 1 to 4. The prefix is cut, never overrun, at 1024 bytes. The
/// platform's last error is the same after the call as before, so a caller may report first and
/// read it afterwards.
void oruTraceCall(OruTrace* trace, int level, const char* component, const char* label,
                  const char* source, int line, int useLock, const char* format, ...)
    PYM_PRINTF_FORMAT(8, 9);

#define PYM_TRACE(level, label, source, ...)                                               \
    do {                                                                                   \
        OruTrace& pymTraceObject_ = oruTrace();                                            \
        if (pymTraceObject_.d_maxLevel >= (level))                                         \
            oruTraceCall(&pymTraceObject_, (level), "pym", (label), (source), __LINE__, 1, \
                         __VA_ARGS__);                                                     \
    } while (0)

#define SEM_TRACE(level, label, ...)                                                         \
    do {                                                                                     \
        OruTrace& pymTraceObject_ = oruTrace();                                              \
        if (pymTraceObject_.d_maxLevel >= (level))                                           \
            oruTraceCall(&pymTraceObject_, (level), "sem", (label), "orusemnt", __LINE__, 0, \
                         __VA_ARGS__);                                                       \
    } while (0)
