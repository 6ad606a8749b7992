// pym_last_error.h - why the calling thread's last call failed, in words.
//
// Each client half forgets the previous reason as it starts; the point where a call fails
// records one line (setLastError). Pym::lastErrorText and pym_last_error_text answer it, so that
// a caller can say why without reading the trace file. Per thread, since calls of different
// threads fail independently. Not exported.
#pragma once

#include "norvanepym/pym.h"

namespace pym::diag {

/// Records the reason of the failing call (printf format), replacing the one recorded before.
void setLastError(const char* format, ...) PYM_PRINTF_FORMAT(1, 2);
/// Records the reason only when none is recorded yet: for the outer layer of a failure whose
/// inner point may have said more.
void setLastErrorIfUnset(const char* format, ...) PYM_PRINTF_FORMAT(1, 2);
/// Forgets the reason; called as a client half starts.
void clearLastError();

}  // namespace pym::diag
