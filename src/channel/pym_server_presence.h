// pym_server_presence.h - whether a server serves this process's shared resource name: the
// server lock it holds for its whole life, and whether an IPC area names a live server. Both
// sides ask before they build or adopt the area's objects. Not exported.
#pragma once

#include <string>

#include "norvanepym/pym_server.h"

namespace pym::channel {

/// The name of the lock that the one server of a shared resource name holds.
std::string serverLockName();
/// Whether a running server holds the server lock of this name. Quiet.
bool isServerLockHeld();

/// The pid of the server that runs for this process's shared resource name, found without
/// adopting anything: the live server an area of this width names (isLiveServerArea), or the
/// running process that the head of an area of the other width names; 0 otherwise.
int runningServerPid();

/// Whether `parea` names a server that runs and still holds the call mutex it published.
/// Quiet: traces nothing above level 4.
bool isLiveServerArea(const PymIpcMemory* parea);

/// Whether this account has a place for its named objects. What the platform has to tell about
/// that place (another account took the usual one; or there is none) is traced once, at level 1
/// under `label`.
bool hasNamedObjectPlace(const char* label);

}  // namespace pym::channel
