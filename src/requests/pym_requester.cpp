// pym_requester.cpp - the requester's pid, which the channel puts into a request block, and
// taking back what an answer nobody read gave.
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "requests/pym_request.h"

void pym::requests::setRequester(PymAllIpcParms& parms, int pid) {
    switch (parms.header.op) {
        case PymAllIpcParms::opAccess:
            parms.access.pid = pid;
            break;
        case PymAllIpcParms::opAllocate:
        case PymAllIpcParms::opAttach:
            parms.allocate.pid = pid;
            break;
        case PymAllIpcParms::opComplete:
            parms.complete.pid = pid;
            break;
        case PymAllIpcParms::opFinishAllocations:
        case PymAllIpcParms::opStartAllocations:
            parms.names.pid = pid;
            break;
        case PymAllIpcParms::opQuery:
            parms.query.pid = pid;
            break;
        case PymAllIpcParms::opRelease:
        case PymAllIpcParms::opReleaseNow:
            parms.release.pid = pid;
            break;
        case PymAllIpcParms::opRemove:
            parms.remove.pid = pid;
            break;
        case PymAllIpcParms::opWaitFor:
            parms.wait.pid = pid;
            break;
        default:
            break;
    }
}

namespace {

// Drops the reference of process `pid` to the region whose data the server has at `address`.
void dropReference(PymAddressWord address, int pid) {
    if (address == 0)
        return;
    PymAllIpcParms release{};
    release.release.op = PymAllIpcParms::opRelease;
    release.release.serverSharedMemory = address;
    release.release.pid = pid;
    Pym::release(&release);
}

}  // namespace

bool pym::requests::takeBack(const PymAllIpcParms& answer) {
    static const char* const label = "pym::requests::takeBack(PymAllIpcParms&)";
    switch (answer.header.op) {
        case PymAllIpcParms::opAllocate:
        case PymAllIpcParms::opAttach:
            if ((answer.allocate.status == Pym::doesNotExist ||
                 answer.allocate.status == Pym::exists) &&
                answer.allocate.serverSharedMemory != 0) {
                PYM_TRACE(2, label, traceSource, "client %d gave up on its %s; reference dropped",
                          answer.allocate.pid,
                          answer.header.op == PymAllIpcParms::opAllocate ? "allocate" : "attach");
                dropReference(answer.allocate.serverSharedMemory, answer.allocate.pid);
                return true;
            }
            return false;
        case PymAllIpcParms::opWaitFor:
            if (answer.wait.rc == 0 && answer.wait.status == Pym::exists &&
                answer.wait.serverSharedMemory != 0) {
                PYM_TRACE(2, label, traceSource, "client %d gave up on its wait; reference dropped",
                          answer.wait.pid);
                dropReference(answer.wait.serverSharedMemory, answer.wait.pid);
                return true;
            }
            return false;
        case PymAllIpcParms::opStartAllocations:
            if (answer.names.status == Pym::doesNotExist) {
                PYM_TRACE(2, label, traceSource,
                          "client %d gave up on its startAllocations; reservation given up",
                          answer.names.pid);
                PymAllIpcParms finish = answer;
                finish.names.op = PymAllIpcParms::opFinishAllocations;
                Pym::finishAllocations(&finish);
                return true;
            }
            return false;
        default:
            // A step of a scan hands out no address: its reference, like those of the earlier
            // steps, is the caller's, who releases them by the prefix it scanned.
            return false;
    }
}
