// pym_last_error.cpp - the calling thread's reason for its last failed call.
#include "diag/pym_last_error.h"

#include <cstdarg>
#include <cstdio>

#include "norvanepym/pym.h"

namespace {

// Long enough for a name of 259 characters with some words around it.
thread_local char t_lastError[512];

void record(const char* format, std::va_list arguments) {
    std::vsnprintf(t_lastError, sizeof t_lastError, format, arguments);
}

}  // namespace

void pym::diag::setLastError(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    record(format, arguments);
    va_end(arguments);
}

void pym::diag::setLastErrorIfUnset(const char* format, ...) {
    if (t_lastError[0] != '\0')
        return;
    std::va_list arguments;
    va_start(arguments, format);
    record(format, arguments);
    va_end(arguments);
}

void pym::diag::clearLastError() {
    t_lastError[0] = '\0';
}

const char* Pym::lastErrorText() {
    return t_lastError;
}
