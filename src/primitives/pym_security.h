// pym_security.h - the security attributes of every object the Pym layer creates.
//
// Segments, the Pym semaphores and the server process all get these attributes. The Oru
// semaphores have their own copy (oru_security.h), which traces without the file lock.
#pragma once

#include "platform/platform.h"

namespace pym {

/// Fills `*pattributes` so that only this account reaches the objects created with them.
/// 0, or -1 after a level-1 trace (component "pym"). Semaphore creation ends the process with
/// status 1 on -1; a segment constructor then holds no segment.
int createSecurityAttributes(platform::SecurityAttributes* pattributes);

}  // namespace pym
