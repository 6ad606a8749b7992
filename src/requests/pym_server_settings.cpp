// pym_server_settings.cpp - the requests that change the server's two time-outs, and those that
// identify and end the server.
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "requests/pym_request.h"

using pym::requests::traceSource;

void Pym::memoryTimeout(PymAllIpcParms* pipcParms) {
    PymTimeoutParms& parms = pipcParms->timeout;
    const std::int32_t newTimeout = parms.timeout;
    PYM_TRACE(4, "Pym::memoryTimeout(PymAllIpcParms*)", traceSource, "newMemoryTimeout = %d",
              newTimeout);
    // Every value is taken, 0 and negative ones included; rc is not part of the answer.
    parms.timeout = s_memoryTimeout;
    s_memoryTimeout = newTimeout;
}

void Pym::serverTimeout(PymAllIpcParms* pipcParms) {
    PymTimeoutParms& parms = pipcParms->timeout;
    const std::int32_t newTimeout = parms.timeout;
    PYM_TRACE(4, "Pym::serverTimeout(PymAllIpcParms*)", traceSource, "newServerTimeout = %d",
              newTimeout);
    // 0 only reads the setting.
    parms.timeout = s_serverTimeout;
    if (newTimeout != 0)
        s_serverTimeout = newTimeout;
    parms.rc = 0;
}

void Pym::initialize(PymAllIpcParms* pipcParms) {
    PYM_TRACE(4, "Pym::initialize(PymAllIpcParms*)", traceSource, "executing");
    pipcParms->serverPid.serverPid = pym::platform::currentProcessId();
    pipcParms->serverPid.rc = 0;
}

void Pym::waitForTermination(PymAllIpcParms* pipcParms) {
    // The client half waits for the process whose id this answers.
    initialize(pipcParms);
}

void Pym::shutdown(PymAllIpcParms* pipcParms) {
    // Ending the server after the answer has gone back is the host's part.
    PYM_TRACE(4, "Pym::shutdown(PymAllIpcParms*)", traceSource, "executing");
    pipcParms->header.rc = 0;
}
