// pym_connection.h - the client's connection to the server, as the library's internals see it.
//
// Beyond the statics of Pym (the area's view and the adopted objects), a connection keeps the
// server's pid and a handle to that process, so that every wait of an exchange can tell a slow
// server from one that has ended. Not exported.
#pragma once

#include <cstdint>

class PymIpcMemory;

namespace pym::client {

/// The slice in which every wait of the client is cut, to test the server's liveness between
/// slices.
inline constexpr int waitSliceMs = 50;
/// How long a client waits for the server it started to build the IPC area.
inline constexpr int startupTimeoutMs = 10000;

/// Whether `parea` names a server that runs and still holds the call mutex it published.
/// Quiet: traces nothing above level 4.
bool isLiveServerArea(const PymIpcMemory* parea);

/// Whether the server this process is connected to still runs (false when not connected).
/// Asks the system; a server found ended stays ended for hasServerEnded.
bool isServerRunning();
/// Whether this process has no running server to talk to, as far as it knows without asking
/// the system: not connected, or its server was found ended.
bool hasServerEnded();
/// The pid of the server this process is connected to, or -1.
int connectedServerPid();

/// Whether Pym::initialize has succeeded on the current connection; client halves send nothing
/// until it has.
bool isInitialized();

/// Makes sure the adopted objects are closed and the area unmapped when the library is unloaded
/// or the process exits. Called once a connection or an area exists, so that its teardown runs
/// before that of the statics the connection used.
void ensureUnloadTeardown();
/// The unload teardown itself: closes the adopted objects, unmaps the area's view.
void releaseConnection();

}  // namespace pym::client
