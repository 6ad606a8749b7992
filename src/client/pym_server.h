// pym_server.h - each client's record of the server process, tested before every exchange.
//
// One object per process (Pym::s_server). It knows no server until setPid, and then holds a
// handle to that very process, so a reused pid never passes for the server.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class PymServer {
  public:
    PymServer() = default;
    ~PymServer();  ///< closes the process handle, if any
    PymServer(const PymServer&) = delete;
    PymServer& operator=(const PymServer&) = delete;

    /// Records the server's pid and opens its process; without a handle (after a level-1 trace)
    /// when it cannot be opened, which later tests then answer as ended. A handle held before
    /// is closed first.
    void setPid(int pid);
    /// 1 when the server process runs or is not yet known (pid -1), else 0. A server found
    /// ended loses its handle and stays ended until the next setPid.
    int isActive();
    /// Back to "no server known" (pid -1, handle closed), for a client that connects anew
    /// after its server ended: the first exchange of the new connection then goes ahead.
    void forget();

    int getPid() const { return d_pid; }

    std::int32_t d_pid = -1;
    pym::platform::Handle d_processHandle = pym::platform::noHandle;
};
