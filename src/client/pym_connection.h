// pym_connection.h - the client's connection to the server, as the library's internals see it.
//
// Beyond the statics of Pym (the area's view and the adopted objects), a connection tells the
// channel which server it talks to (channel/pym_channel_client.h), so that every wait of an
// exchange can tell a slow server from one that has ended. Not exported.
#pragma once

namespace pym::client {

/// How long a client waits for the server it started to build the IPC area.
inline constexpr int startupTimeoutMs = 10000;
/// How long Pym::initialize waits for the initialization mutex when no server runs: longer than
/// a client that starts one holds it. Past it the client starts one itself (the server lock
/// still lets only one run), so a process stopped while it holds the mutex holds nobody back
/// for longer. A client that finds a running server does not wait for the mutex at all.
inline constexpr int initLockWaitMs = startupTimeoutMs + 1000;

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
