// pym_allocate.cpp - the server halves that create named regions and coordinate their first
// initialisation (allocate, complete), and the name reservations (startAllocations,
// finishAllocations).
//
// The first allocator of a name gets a new region, status doesNotExist, and initialises it;
// until it calls complete everybody asking for the name hears beingInitialized.
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "requests/pym_request.h"
#include "store/pym_allocation_block.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_name_list.h"
#include "store/pym_store.h"

using pym::requests::addressWord;
using pym::requests::RequestName;
using pym::requests::traceSource;

namespace {

const char* const allocateLabel = "Pym::allocate(PymAllIpcParms*)";

/// The answer of an allocate that gives no address.
void answerNoAddress(PymAllocateParms& parms, Pym::Status status) {
    parms.status = status;
    parms.serverSharedMemory = 0;
    parms.serverSharedMemorySegment = 0;
    parms.sharedMemorySegmentSize = 0;
    parms.sharedMemoryId = 0;
}

// Whether the last allocate found no room because a new segment would pass the memory ceiling.
bool s_metCeiling = false;

/// Carves and names a new region; null when there is no room or no heap for the name.
PymSubAllocation createRegion(const char* name, int bucket, std::uint32_t size) {
    // Carved sizes are rounded so that every region's data stays aligned.
    const std::uint64_t carved = PymSubAllocation::carvedSize(size);
    if (carved > 0xFFFFFFFFu)
        return PymSubAllocation();
    PymAllocationBlock* pblock =
        pym::store::blockList().findFree(static_cast<std::uint32_t>(carved));
    if (!pblock) {
        s_metCeiling = pym::store::blockList().wasRefusedByCeiling();
        return PymSubAllocation();
    }
    PymSubAllocation region = pblock->allocate(static_cast<std::uint32_t>(carved));
    if (!region)
        return region;
    region.setRequestedSize(size);
    if (pym::store::hashTable().add(name, bucket, region) != 0) {
        PYM_TRACE(1, allocateLabel, traceSource, "out of memory entering name: %s", name);
        pblock->giveBack(region);  // a failed allocate leaves no trace in the store
        return PymSubAllocation();
    }
    return region;
}

/// Undoes createRegion after the caller's reference could not be recorded.
void destroyRegion(PymSubAllocation region) {
    PymAllocationBlock* pblock = region.getBlock();
    pym::store::hashTable().removeHashElement(region.getHashElement());
    pblock->giveBack(region);
}

}  // namespace

bool pym::requests::lastAllocateMetCeiling() {
    return s_metCeiling;
}

void Pym::allocate(PymAllIpcParms* pipcParms) {
    PymAllocateParms& parms = pipcParms->allocate;
    const RequestName name(parms.name);
    const std::uint32_t size = parms.sharedMemorySize;
    const int pid = parms.pid;
    PYM_TRACE(4, allocateLabel, traceSource, "name = %s  size = %u  pid = %d", name.c_str(), size,
              pid);
    checkMemory("before allocate");
    s_metCeiling = false;

    int bucket = 0;
    PymSubAllocation region = pym::store::hashTable().find(name.c_str(), &bucket);
    if (region && region.isAbandoned()) {
        // Its allocator ended before completing it: its bytes were never initialised, so the
        // name counts as free, and this caller initialises a region of its own size.
        PYM_TRACE(4, allocateLabel, traceSource, "memory was never initialized: allocating anew");
        PymAllocationBlock* pabandoned = region.getBlock();
        pabandoned->free(region);
        pabandoned->updateOldestReleased();
        region = PymSubAllocation();
    }
    const bool isNew = !region;
    if (isNew) {
        PYM_TRACE(4, allocateLabel, traceSource, "memory doesn't exist");
        region = createRegion(name.c_str(), bucket, size);
        if (!region) {
            PYM_TRACE(4, allocateLabel, traceSource, "no room for %u bytes", size);
            answerNoAddress(parms, doesNotExist);
            checkMemory("after allocate");
            return;
        }
    } else {
        PYM_TRACE(4, allocateLabel, traceSource, "memory exists");
        if (region.getTimeReleased() == PymSubAllocation::beingInitialized) {
            answerNoAddress(parms, beingInitialized);
            PYM_TRACE(4, allocateLabel, traceSource,
                      "cannot complete allocation.  Memory being initialized");
            parms.rc = -1;
            checkMemory("after allocate");
            return;
        }
        if (size > region.getRequestedSize()) {
            // The region is smaller than the caller means to write: handing it out would let
            // the caller overrun it. attach takes a region at whatever size it has.
            answerNoAddress(parms, exists);
            PYM_TRACE(4, allocateLabel, traceSource, "region of %u bytes is smaller than %u",
                      region.getRequestedSize(), size);
            parms.rc = -1;
            checkMemory("after allocate");
            return;
        }
    }

    PymAllocationBlock* pblock = region.getBlock();
    const bool isAttached = pblock->d_clientList.getClient(pid) != nullptr;
    if (isAttached)
        PYM_TRACE(4, allocateLabel, traceSource,
                  "client already attached to shared memory segment");
    else
        PYM_TRACE(4, allocateLabel, traceSource, "client is not attached to shared memory segment");

    // The reference is recorded before anything else changes, so that running out of heap
    // leaves the store as it was.
    if (region.addClientRef(pid) != 0) {
        PYM_TRACE(1, allocateLabel, traceSource, "out of memory recording client %d", pid);
        if (isNew)
            destroyRegion(region);
        answerNoAddress(parms, doesNotExist);
        parms.rc = -1;
        checkMemory("after allocate");
        return;
    }
    if (isNew) {
        parms.status = doesNotExist;
    } else {
        // Back in use, whether it was in use or released.
        parms.status = exists;
        region.setTimeReleased(PymSubAllocation::inUse);
        pblock->updateOldestReleased();
    }
    parms.sharedMemoryId = isAttached ? 0 : pblock->getMemoryId();
    parms.serverSharedMemorySegment = addressWord(pblock->getAddress());
    parms.sharedMemorySegmentSize = pblock->getSize();
    parms.serverSharedMemory = region.dataAddress();
    parms.rc = 0;
    checkMemory("after allocate");
}

void Pym::complete(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::complete(PymAllIpcParms*)";
    PymCompleteParms& parms = pipcParms->complete;
    checkMemory("before complete");
    PymSubAllocation region = pym::store::blockList().findAllocated(parms.serverSharedMemory);
    if (!region) {
        // Not the data address of any region of ours: nothing is touched.
        PYM_TRACE(1, label, traceSource, "no region at address %p",
                  reinterpret_cast<void*>(parms.serverSharedMemory));
        parms.rc = -1;
        checkMemory("after complete");
        return;
    }
    if (!region.hasClientRef(parms.pid)) {
        // Only a process that uses the region may complete it; a released region would
        // otherwise be in use with nobody to release it.
        PYM_TRACE(1, label, traceSource, "process %d holds no reference to %p", parms.pid,
                  reinterpret_cast<void*>(parms.serverSharedMemory));
        parms.rc = -1;
        checkMemory("after complete");
        return;
    }
    region.setTimeReleased(PymSubAllocation::inUse);
    region.getBlock()->updateOldestReleased();
    PYM_TRACE(4, label, traceSource, "initialization complete");
    parms.rc = 0;
    checkMemory("after complete");
}

void Pym::startAllocations(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::startAllocations(PymAllIpcParms *pipcParms)";
    PymNamePidParms& parms = pipcParms->names;
    const RequestName name(parms.name);
    PYM_TRACE(4, label, traceSource, "name = %s  pid = %d", name.c_str(), parms.pid);
    // Drops, among other things, the reservations of processes that have ended.
    checkClients();
    PymNameList& reservations = pym::store::nameList();
    if (reservations.find(name.c_str())) {
        PYM_TRACE(4, label, traceSource, "name in use...");
        parms.status = beingInitialized;
        return;
    }
    PYM_TRACE(4, label, traceSource, "adding new name");
    if (!reservations.add(name.c_str(), parms.pid)) {
        // Out of heap: the caller must not believe the name is his.
        PYM_TRACE(1, label, traceSource, "out of memory reserving name: %s", name.c_str());
        parms.status = beingInitialized;
        parms.rc = -1;
        return;
    }
    parms.status = doesNotExist;
}

void Pym::finishAllocations(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::finishAllocations(PymAllIpcParms *pipcParms)";
    PymNamePidParms& parms = pipcParms->names;
    const RequestName name(parms.name);
    PYM_TRACE(4, label, traceSource, "name = %s  pid = %d", name.c_str(), parms.pid);
    PymNameList& reservations = pym::store::nameList();
    PymName* preservation = reservations.find(name.c_str());
    if (!preservation) {
        parms.rc = -1;
        return;
    }
    PYM_TRACE(4, label, traceSource, "name found");
    if (preservation->getPid() != parms.pid) {
        parms.rc = -1;
        return;
    }
    PYM_TRACE(4, label, traceSource, "pid matches - remove name");
    reservations.remove(name.c_str());
    parms.rc = 0;
}
