// pym_channel_server.h - the server side of the call channel: building the slots and serving
// them in turn (PymIpcMemory::recvCall and retCall). Not exported.
#pragma once

#include "norvanepym/pym_server.h"

namespace pym::channel {

/// Server: lays out an empty tail for the area's current head (all slots free).
void buildTail(PymIpcMemory* parea);

/// Server: makes the wake-up calls still queued for sleeping clients (before the server ends).
void finishWakes();

/// Server: the slot whose request is being served (between recvCall and retCall), or -1.
int servingSlot();

}  // namespace pym::channel
