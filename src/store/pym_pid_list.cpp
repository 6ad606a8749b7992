// pym_pid_list.cpp - liveness of client processes and of reserving processes.
#include "store/pym_pid_list.h"

#include "diag/oru_trace.h"
#include "platform/platform.h"
#include "store/pym_client_list.h"
#include "store/pym_name_list.h"

namespace platform = pym::platform;

namespace {
// Tells whether a process still runs, for two kinds of entry. A client carries a process handle
// that is only queried; a reservation has just a pid, so a handle is opened, queried and closed
// within the call. Any state other than running gives 0.
const char* const s_source = "pymshmnt";
}

int PymPidList::isActive(PymClient* pclient) {
    static const char* const label = "PymPidList::isActive(PymClient*)";
    switch (platform::processState(pclient->d_processHandle)) {
        case platform::ProcessState::running:
            PYM_TRACE(4, label, s_source, "process %d is alive", pclient->d_pid);
            return 1;
        case platform::ProcessState::ended:
            PYM_TRACE(4, label, s_source, "process %d is dead", pclient->d_pid);
            return 0;
        // A failed query leaves the switch to be traced at level 1 and then counts as dead, so the
        // caller cannot tell it from an ended process.
        case platform::ProcessState::failed:
            break;
    }
    PYM_TRACE(1, label, s_source, "GetExitCodeProcess failed. Handle = %d  Error = %d",
              static_cast<int>(pclient->d_processHandle), platform::lastError());
    return 0;
}

int PymPidList::isActive(PymName* pname) {
    PYM_TRACE(4, "PymPidList::isActive(PymName*)", s_source, "checking pid: %d", pname->d_pid);
    platform::Handle process = platform::openProcess(pname->d_pid);
    if (process == platform::noHandle)
        return 0;
    // An ended process that is not yet reaped can still be opened: ask whether it runs.
    bool isRunning = platform::processState(process) == platform::ProcessState::running;
    platform::closeHandle(process);
    return isRunning ? 1 : 0;
}
