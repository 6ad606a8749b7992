// pym_last_error.cpp - the calling thread's reason for its last failed call, and the one table
// of the reasons' codes, names and default texts.
#include "diag/pym_last_error.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "norvanepym/pym.h"

namespace {

// Keeps one code and one line of text per thread: setLastError and setLastErrorIfUnset pass
// through record, which takes the default text from the table when no format is given, and the Pym
// getters read the pair back. The pair has to be cleared as a call starts, since
// setLastErrorIfUnset keeps a reason it finds.
struct Reason {
    Pym::Error code;
    const char* name;
    const char* text;
};

// One row per code, in the order of the codes (checked below).
constexpr Reason reasons[] = {
    {Pym::Error::none, "none", ""},
    {Pym::Error::notConnected, "notConnected",
     "not connected to a server: initialize has not succeeded"},
    {Pym::Error::noServer, "noServer", "no server runs and none could be started"},
    {Pym::Error::serverEnded, "serverEnded", "the server has ended; initialize connects again"},
    {Pym::Error::timedOut, "timedOut", "the server took no request in time"},
    {Pym::Error::exchangeFailed, "exchangeFailed", "the exchange with the server failed"},
    {Pym::Error::slotsExhausted, "slotsExhausted",
     "all request slots are owned by running clients"},
    {Pym::Error::wrongWidth, "wrongWidth",
     "the server of this name is a process of the other width"},
    {Pym::Error::nameTooLong, "nameTooLong", "name longer than 259 bytes"},
    {Pym::Error::badArgument, "badArgument", "an argument was refused"},
    {Pym::Error::badAddress, "badAddress", "the address lies in no region of this process"},
    {Pym::Error::noRoom, "noRoom", "no room for the region"},
    {Pym::Error::memoryCeiling, "memoryCeiling",
     "no room: a new segment would pass the memory ceiling"},
    {Pym::Error::beingInitialized, "beingInitialized", "the region is being initialized"},
    {Pym::Error::doesNotExist, "doesNotExist", "no region of that name"},
    {Pym::Error::tooSmall, "tooSmall", "the region is smaller than the bytes asked for"},
    {Pym::Error::notReserved, "notReserved", "the name is not reserved by this process"},
    {Pym::Error::fileFailed, "fileFailed", "the server could not write the file"},
    {Pym::Error::mapFailed, "mapFailed", "the region's segment could not be mapped here"},
    {Pym::Error::systemFailed, "systemFailed", "a system object could not be made or used"},
};
constexpr std::size_t reasonCount = sizeof reasons / sizeof reasons[0];

// Evaluated at compile time. rowOf uses the code itself as the index, so two swapped rows would
// answer with each other's name and text.
constexpr bool rowsFollowTheCodes() {
    for (std::size_t i = 0; i < reasonCount; ++i)
        if (static_cast<std::size_t>(reasons[i].code) != i)
            return false;
    return true;
}
static_assert(rowsFollowTheCodes(), "one row per code of Pym::Error, in the order of the codes");
// The order check alone would accept a table whose last rows are missing; this ties the count to
// the code of the last row.
static_assert(reasonCount == static_cast<std::size_t>(Pym::Error::systemFailed) + 1,
              "every code of Pym::Error has its row");

// A negative code becomes a huge index in the cast, so one comparison refuses both ends; callers
// must expect null.
const Reason* rowOf(Pym::Error code) {
    const auto index = static_cast<std::size_t>(code);
    return index < reasonCount ? &reasons[index] : nullptr;
}

// Long enough for a name of 259 bytes with some words around it.
thread_local char t_lastErrorText[512];
thread_local Pym::Error t_lastError = Pym::Error::none;

// The one place where a reason is recorded: code and text together.
void record(Pym::Error code, const char* format, std::va_list arguments) {
    t_lastError = code;
    if (format) {
        // A longer text is cut to 511 bytes and its terminator. No argument may point into this
        // buffer, as the result of lastErrorText() does, because source and target would overlap.
        std::vsnprintf(t_lastErrorText, sizeof t_lastErrorText, format, arguments);
    } else {
        const Reason* prow = rowOf(code);
        std::snprintf(t_lastErrorText, sizeof t_lastErrorText, "%s", prow ? prow->text : "");
    }
}

}  // namespace

void pym::diag::setLastError(Pym::Error code, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    record(code, format, arguments);
    va_end(arguments);
}

// The first reason wins: after an inner noRoom, an outer systemFailed leaves both code and text
// alone.
void pym::diag::setLastErrorIfUnset(Pym::Error code, const char* format, ...) {
    if (t_lastError != Pym::Error::none)
        return;
    std::va_list arguments;
    va_start(arguments, format);
    record(code, format, arguments);
    va_end(arguments);
}

// The code reopens the way for setLastErrorIfUnset; emptying the text keeps an old message from
// standing beside none.
void pym::diag::clearLastError() {
    t_lastError = Pym::Error::none;
    t_lastErrorText[0] = '\0';
}

const char* pym::diag::defaultErrorText(Pym::Error code) {
    const Reason* prow = rowOf(code);
    return prow ? prow->text : "";
}

// Points at the thread's own buffer: the next record or clear on this thread changes it, so a
// caller that keeps the text must copy it.
const char* Pym::lastErrorText() {
    return t_lastErrorText;
}

Pym::Error Pym::lastError() {
    return t_lastError;
}

// Never null, even for a value outside the table.
const char* Pym::errorName(Error code) {
    const Reason* prow = rowOf(code);
    return prow ? prow->name : "unknown";
}
