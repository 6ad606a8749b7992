// server_probe.h - whether a server runs for this shared resource name, found without starting
// one: from the process id that the server writes at the head of its IPC area.
#pragma once

#include <optional>

namespace pymctl {

/// The process id of the running server, or none when no IPC area exists or its server has
/// ended.
std::optional<int> runningServerPid();

/// Waits at most `timeoutMs` for process `pid` to end; true when it has ended (or is gone).
bool waitForProcessEnd(int pid, int timeoutMs);

/// Whether process `pid` runs (an ended client the server has not yet dropped does not).
bool isProcessRunning(int pid);

}  // namespace pymctl
