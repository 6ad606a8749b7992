// pym_wait.cpp - the server half of waitFor: attach once the region is complete, without the
// client asking again.
//
// Each time it is served it looks at the name as attach does. Complete: attached, answered.
// Being initialised, or missing with waitWhileMissing: answered later (requests/pym_wait.h),
// until the time is up. Once it has seen the region being initialised it waits for that
// initialisation only: when the region is removed or given up by its allocator, the name is
// missing and the answer is doesNotExist, so the waiter may initialise it itself. The
// allocator of the region is answered at once: it would wait for itself.
#include "requests/pym_wait.h"

#include "diag/oru_trace.h"
#include "requests/pym_request.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

using pym::requests::addressWord;
using pym::requests::RequestName;
using pym::requests::traceSource;

bool pym::requests::isAnsweredLater(const PymAllIpcParms& answer) {
    return answer.header.op == PymAllIpcParms::opWaitFor && answer.header.rc == answerLaterRc;
}

int pym::requests::waitTimeoutMs(const PymAllIpcParms& request) {
    return request.wait.timeout < 0 ? -1 : request.wait.timeout;
}

void pym::requests::setWaitTimeLeft(PymAllIpcParms* prequest, int milliseconds) {
    prequest->wait.timeout = milliseconds < 0 ? 0 : milliseconds;
}

int pym::requests::waitLane(const PymAllIpcParms& request) {
    return pym::store::nameChangeLane(RequestName(request.wait.name).c_str());
}

std::uint32_t pym::requests::waitChanges(int lane) {
    return pym::store::nameChanges(lane);
}

void Pym::waitFor(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::waitFor(PymAllIpcParms*)";
    PymWaitParms& parms = pipcParms->wait;
    const RequestName name(parms.name);
    const std::int32_t timeout = parms.timeout;
    const std::uint32_t flags = parms.flags;
    PYM_TRACE(4, label, traceSource, "name = %s  pid = %d  timeout = %d  flags = %u",
              name.c_str(), parms.pid, timeout, flags);
    int bucket = 0;
    PymSubAllocation region = pym::store::hashTable().find(name.c_str(), &bucket);
    const bool isThere = region && !region.isAbandoned();
    const bool isInitializing =
        isThere && region.getTimeReleased() == PymSubAllocation::beingInitialized;
    if (isThere && !isInitializing) {
        void* pdata = nullptr;
        void* psegment = nullptr;
        std::uint32_t size = 0, segmentSize = 0, memoryId = 0;
        Status status = doesNotExist;
        parms.rc = attachClient(name.c_str(), &status, &pdata, &size, &psegment, &segmentSize,
                                &memoryId, parms.pid);
        parms.status = status;
        parms.serverSharedMemory = addressWord(pdata);
        parms.sharedMemorySize = size;
        parms.serverSharedMemorySegment = addressWord(psegment);
        parms.sharedMemorySegmentSize = segmentSize;
        parms.sharedMemoryId = memoryId;
        PYM_TRACE(4, label, traceSource, "region complete: rc = %d", parms.rc);
        return;
    }
    // The region's own allocator would wait for itself: its process makes one request at a
    // time, so its complete could not come while it waits.
    const bool isOwnInitialisation = isInitializing && region.hasClientRef(parms.pid);
    const bool mayWait =
        !isOwnInitialisation && (isInitializing || (flags & waitWhileMissing) != 0);
    if (mayWait && timeout != 0) {
        // From the first sight of an initialisation on, the wait is for that one to end.
        if (isInitializing)
            parms.flags = flags & ~static_cast<std::uint32_t>(waitWhileMissing);
        parms.rc = pym::requests::answerLaterRc;
        PYM_TRACE(4, label, traceSource, "waiting: %s",
                  isInitializing ? "memory is being initialized" : "memory not allocated");
        return;
    }
    parms.status = isInitializing ? beingInitialized : doesNotExist;
    parms.serverSharedMemory = 0;
    parms.sharedMemorySize = 0;
    parms.serverSharedMemorySegment = 0;
    parms.sharedMemorySegmentSize = 0;
    parms.sharedMemoryId = 0;
    parms.rc = -1;
    PYM_TRACE(4, label, traceSource, "returning status = %d", parms.status);
}
