// pym_requester.cpp - the requester's pid, which the channel puts into a request block.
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
