// pym_release.cpp - the server halves that end a client's use of named regions: release and
// releaseNow, each by the region's address or by a name prefix.
//
// Releasing drops the caller's reference; a region left without references is stamped with a
// release time and keeps its name and contents until the timed reclaim needs the room.
// release stamps the current time, releaseNow the time 1, so that the first reclaim takes it.
#include <vector>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "requests/pym_request.h"
#include "store/pym_allocation_block.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_removed_list.h"
#include "store/pym_store.h"

using pym::requests::matchesPrefix;
using pym::requests::RequestName;
using pym::requests::traceSource;

namespace {

/// The stamp of a region released by releaseNow: one second after the epoch.
constexpr std::int32_t releasedNowTime = 1;

struct ReleaseKind {
    const char* label;
    const char* before;
    const char* after;
};

void serveRelease(PymAllIpcParms* pipcParms, const ReleaseKind& kind, std::int32_t timeReleased) {
    PymReleaseParms& parms = pipcParms->release;
    const int pid = parms.pid;
    Pym::checkMemory(kind.before);
    if (parms.serverSharedMemory != 0) {
        // Only a data address of an allocated region of ours selects a region.
        PymSubAllocation region = pym::store::blockList().findAllocated(parms.serverSharedMemory);
        if (region) {
            region.prefetchForUse();
            Pym::releaseMemory(region, nullptr, pid, timeReleased);
        } else {
            PYM_TRACE(1, kind.label, traceSource, "no region at address %p",
                      reinterpret_cast<void*>(parms.serverSharedMemory));
        }
    } else {
        const RequestName prefix(parms.name);
        PYM_TRACE(4, kind.label, traceSource, "releasing memory with name prefix: '%s'",
                  prefix.c_str());
        Pym::releaseMemory(PymSubAllocation(), prefix.c_str(), pid, timeReleased);
    }
    PYM_TRACE(4, kind.label, traceSource, "returning");
    parms.rc = 0;
    Pym::checkMemory(kind.after);
}

/// Drops pid's reference to one region; the last live reference gone (an ended client's
/// references still waiting for their slice count for nothing), the region is released.
void releaseRegion(PymSubAllocation region, int pid, std::int32_t timeReleased) {
    if (!region.hasClientRef(pid))
        return;
    region.removeClientRef(pid);
    if (!region.isReferenced())
        region.getBlock()->releaseUnheld(region, timeReleased);
}

}  // namespace

int Pym::releaseMemory(PymSubAllocation region, const char* prefix, int pid,
                       std::int32_t timeReleased) {
    static const char* const label = "Pym::releaseMemory(PymSubAllocation*,char*,int,time_t)";
    if (region) {
        releaseRegion(region, pid, timeReleased);
        return 0;
    }
    if (!prefix)
        return 0;
    PYM_TRACE(4, label, traceSource, "releasing memory with name prefix: '%s'", prefix);
    // Releasing removes nothing from the name table, so the walk stays valid.
    const PymHashTable& table = pym::store::hashTable();
    for (int bucket = 0; bucket < PymHashTable::bucketCount; ++bucket) {
        for (PymHashElement* pelement = table.getHead(bucket); pelement;
             pelement = pelement->getNext()) {
            if (!matchesPrefix(prefix, pelement->getName()))
                continue;
            PYM_TRACE(4, label, traceSource, "server found matching name: %s", pelement->getName());
            releaseRegion(pelement->getSubAllocation(), pid, timeReleased);
        }
    }
    // Regions whose name was removed while the caller held them go by their former name too;
    // gathered first, since the last release frees them.
    std::vector<PymSubAllocation> removed;
    for (const auto& [address, entry] : pym::store::removedList().entries())
        if (matchesPrefix(prefix, entry.name.c_str()) && entry.region.hasClientRef(pid))
            removed.push_back(entry.region);
    for (PymSubAllocation region : removed)
        releaseRegion(region, pid, timeReleased);
    return 0;
}

void Pym::release(PymAllIpcParms* pipcParms) {
    static const ReleaseKind kind{"Pym::release(PymAllIpcParms*)", "before release",
                                  "after release"};
    serveRelease(pipcParms, kind, pym::store::now());
}

void Pym::releaseNow(PymAllIpcParms* pipcParms) {
    static const ReleaseKind kind{"Pym::releaseNow(PymAllIpcParms*)", "before releaseNow",
                                  "after releaseNow"};
    PYM_TRACE(4, kind.label, traceSource, "entering");
    serveRelease(pipcParms, kind, releasedNowTime);
}
