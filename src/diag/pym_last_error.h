// pym_last_error.h - why the calling thread's last call failed: a code and its words.
//
// Each client half forgets the previous reason as it starts; the point where a call fails
// records one reason (setLastError), a code of Pym::Error and a line of text that travel
// together. Pym::lastError / Pym::lastErrorText and pym_last_error / pym_last_error_text answer
// them, so that a caller can tell reasons apart without reading the trace file or matching
// words. Per thread, since calls of different threads fail independently. Not exported.
//
// A new reason: a new enumerator in Pym::Error (pym.h), its PYM_ERROR_ constant in pym_c.h,
// its ErrorCode in the Python package, and its row in the table of pym_last_error.cpp (name
// and default text); the table's checks refuse a build where one is missing.
#pragma once

#include "norvanepym/pym.h"

namespace pym::diag {

/// Records the reason of the failing call: its code, and the text of `format` (printf), or the
/// code's default text when `format` is null. Replaces the reason recorded before.
void setLastError(Pym::Error code, const char* format = nullptr, ...) PYM_PRINTF_FORMAT(2, 3);
/// Records the reason only when none is recorded yet: for the outer layer of a failure whose
/// inner point may have said more.
void setLastErrorIfUnset(Pym::Error code, const char* format = nullptr, ...)
    PYM_PRINTF_FORMAT(2, 3);
/// Forgets the reason; called as a client half starts.
void clearLastError();
/// The code's default text ("no room for the region"); "" for Error::none.
const char* defaultErrorText(Pym::Error code);

}  // namespace pym::diag
