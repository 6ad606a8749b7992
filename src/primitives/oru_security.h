// oru_security.h - the security attributes of the objects the Oru semaphores create.
//
// Behaves as the Pym copy (pym_security.h) but traces under component "sem" without the trace
// file lock, since that lock is itself an Oru mutex.
#pragma once

#include "platform/platform.h"

namespace oru {

/// Fills `*pattributes` so that only this account reaches the objects created with them.
/// 0, or -1 after a level-1 trace.
int createSecurityAttributes(pym::platform::SecurityAttributes* pattributes);

}  // namespace oru
