// pym_server.cpp - the client's record of the server process.
#include "client/pym_server.h"

#include "diag/oru_trace.h"
#include "norvanepym/pym.h"

namespace platform = pym::platform;

// Pairs the server's pid with an open process handle, so that liveness is asked of the process
// itself. setPid fills both, isActive queries the handle and drops it once the process has ended,
// and forget resets both. The methods take no lock of their own.
PymServer Pym::s_server;

PymServer::~PymServer() {
    if (d_processHandle != platform::noHandle && !platform::closeHandle(d_processHandle))
        PYM_TRACE(1, "PymServer::~PymServer()", "pymshm",
                  "CloseHandle failed.  Handle = %d.  Error = %d",
                  static_cast<int>(d_processHandle), platform::lastError());
}

void PymServer::setPid(int pid) {
    static const char* const label = "PymServer::setPid(int)";
    PYM_TRACE(4, label, "pymshmnt", "pid = %d", pid);
    if (d_processHandle != platform::noHandle)
        platform::closeHandle(d_processHandle);
    d_processHandle = platform::openProcess(pid);
    if (d_processHandle == platform::noHandle)
        PYM_TRACE(1, label, "pymshmnt", "OpenProcess failed.  Error = %d", platform::lastError());
    // Stored even when the open failed: a pid other than -1 keeps isActive from answering 1 as for
    // an unknown server.
    d_pid = pid;
}

int PymServer::isActive() {
    static const char* const label = "PymServer::isActive()";
    if (d_pid == -1)
        return 1;
    switch (platform::processState(d_processHandle)) {
        case platform::ProcessState::running:
            PYM_TRACE(4, label, "pymshmnt", "process %d is alive", d_pid);
            return 1;
        case platform::ProcessState::ended:
            PYM_TRACE(4, label, "pymshmnt", "process %d is dead", d_pid);
            platform::closeHandle(d_processHandle);
            // Cleared so that setPid, forget or the destructor does not close it again; d_pid
            // stays, so later calls skip the unknown-server answer.
            d_processHandle = platform::noHandle;
            return 0;
        case platform::ProcessState::failed:
            // Answers 0 like an ended process, but keeps the handle, so the next call queries it
            // again.
            break;
    }
    PYM_TRACE(1, label, "pymshmnt", "GetExitCodeProcess failed. Handle = %d  Error = %d",
              static_cast<int>(d_processHandle), platform::lastError());
    return 0;
}

void PymServer::forget() {
    if (d_processHandle != platform::noHandle)
        platform::closeHandle(d_processHandle);
    d_processHandle = platform::noHandle;
    d_pid = -1;
}
