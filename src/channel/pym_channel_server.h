// pym_channel_server.h - the server side of the call channel: building the slots and serving
// them in turn (PymIpcMemory::recvCall and retCall). Not exported.
#pragma once

#include "norvanepym/pym_server.h"
#include "platform/platform.h"

namespace pym::channel {

/// Server: lays out an empty tail for the area's current head (all slots free). `areaSegment`:
/// the server's handle to the area's segment, through which it sees the claim locks; none for
/// an area elsewhere (claims are then proved by proof segments alone).
void buildTail(PymIpcMemory* parea, platform::Handle areaSegment = platform::noHandle);

/// Server: makes the wake-up calls still queued for sleeping clients (before the server ends).
void finishWakes();

/// Server: the slot whose request is being served (between recvCall and retCall), or -1.
int servingSlot();

}  // namespace pym::channel
