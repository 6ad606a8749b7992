// pym_server_settings.cpp - the requests that change the server's two time-outs, and those that
// identify and end the server.
#include <algorithm>
#include <vector>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "requests/pym_request.h"
#include "store/pym_allocation_block.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_client_list.h"
#include "store/pym_name_list.h"
#include "store/pym_store.h"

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

namespace {

int s_requesterPid = 0;

// Answers the server's pid: initialize and waitForTermination.
void answerServerPid(PymServerPidParms& parms) {
    parms.serverPid = pym::platform::currentProcessId();
    parms.rc = 0;
}

}  // namespace

void pym::requests::noteRequester(int pid) {
    s_requesterPid = pid;
}

int pym::requests::requesterPid() {
    return s_requesterPid;
}

void Pym::initialize(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::initialize(PymAllIpcParms*)";
    PYM_TRACE(4, label, traceSource, "executing");
    // A process whose library was unloaded and loaded again connects anew with no segment
    // mapped: what the server still records of it would keep its segments' mappings from being
    // handed out again. Only the process the request's slot belongs to is forgotten, and only
    // when it says so in both words.
    const PymServerPidParms& parms = pipcParms->serverPid;
    const int pid = parms.newClientPid;
    if (pid > 0 && pid == pym::requests::requesterPid() &&
        parms.newClientMark == (static_cast<std::uint32_t>(pid) ^ PymServerPidParms::freshMark)) {
        PYM_TRACE(4, label, traceSource, "new connection of pid %d: dropping what it held", pid);
        releaseAll(pid);
        while (pym::store::nameList().removePid(pid) == 0) {
        }
    }
    answerServerPid(pipcParms->serverPid);
}

void Pym::waitForTermination(PymAllIpcParms* pipcParms) {
    // The client half waits for the process whose id this answers.
    PYM_TRACE(4, "Pym::waitForTermination(PymAllIpcParms*)", traceSource, "executing");
    answerServerPid(pipcParms->serverPid);
}

std::vector<int> pym::requests::liveRegionHolders() {
    // Every process that holds a region has an entry with references on the client list of the
    // region's segment; the entries of ended processes have left those lists.
    std::vector<int> holders;
    for (PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
         pblock = pblock->getNext())
        for (PymClient* pclient = pblock->d_clientList.getHeadOfList(); pclient;
             pclient = pclient->getNext())
            if (pclient->getFirstRef() && !pclient->isEnding())
                holders.push_back(pclient->getPid());
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    std::erase_if(holders, [](int pid) {
        const pym::platform::Handle process = pym::platform::openProcess(pid);
        if (process == pym::platform::noHandle)
            return true;
        const bool isRunning =
            pym::platform::processState(process) == pym::platform::ProcessState::running;
        pym::platform::closeHandle(process);
        return !isRunning;
    });
    return holders;
}

void Pym::shutdown(PymAllIpcParms* pipcParms) {
    // Ending the server after the answer has gone back is the host's part.
    PYM_TRACE(4, "Pym::shutdown(PymAllIpcParms*)", traceSource, "executing");
    pipcParms->header.rc = 0;
}
