// pym_lookup.cpp - the server halves that find existing named regions: attach (one region by
// its exact name), query (report without attaching) and access (every region whose name starts
// with a prefix, one per request, with the scan's cursor carried in the block).
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "requests/pym_request.h"
#include "store/pym_allocation_block.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

using pym::requests::addressWord;
using pym::requests::matchesPrefix;
using pym::requests::RequestName;
using pym::requests::traceSource;

namespace {

/// The results of Pym::attachClient, gathered.
struct Attachment {
    // The defaults read as a failed attach. They do not outlast the call below, since attachClient
    // sets the six outputs on success and on failure alike, and rc takes its return value.
    Pym::Status status = Pym::doesNotExist;
    void* pserverSharedMemory = nullptr;
    std::uint32_t size = 0;
    void* pserverSharedMemorySegment = nullptr;
    std::uint32_t segmentSize = 0;
    std::uint32_t sharedMemoryId = 0;
    int rc = -1;
};

// Shared by attach and access, which copy the gathered fields into request blocks of different
// layout.
Attachment attachByName(const char* name, int pid) {
    Attachment a;
    a.rc = Pym::attachClient(name, &a.status, &a.pserverSharedMemory, &a.size,
                             &a.pserverSharedMemorySegment, &a.segmentSize, &a.sharedMemoryId, pid);
    return a;
}

}  // namespace

// Looks the region up by its exact name, records a reference for pid and marks the region in use.
// Returns 0 with status exists. Otherwise returns -1, with zeroed outputs and a status of
// doesNotExist or beingInitialized, and leaves the region's release time as it was.
int Pym::attachClient(const char* name, Status* pstatus, void** pserverSharedMemory,
                      std::uint32_t* psize, void** pserverSharedMemorySegment,
                      std::uint32_t* psegmentSize, std::uint32_t* psharedMemoryId, int pid) {
    static const char* const label =
        "Pym::attachClient(char*,Pym::Status*,void**,*size_t,void**,*size_t,int*,int)";
    PYM_TRACE(4, label, traceSource, "name = %s  pid = %d", name, pid);
    // Fills every output, so that callers can copy the results without looking at the return code
    // first. The -1 it returns is passed straight on as attachClient's own result.
    auto answerNothing = [&](Status status) {
        *pstatus = status;
        *pserverSharedMemory = nullptr;
        *psize = 0;
        *pserverSharedMemorySegment = nullptr;
        *psegmentSize = 0;
        *psharedMemoryId = 0;
        return -1;
    };

    checkMemory("before attach");
    int bucket = 0;
    PymSubAllocation region = pym::store::hashTable().find(name, &bucket);
    if (!region || region.isAbandoned()) {
        // An abandoned region was never initialised: as good as no region.
        PYM_TRACE(4, label, traceSource, "memory not allocated");
        return answerNothing(doesNotExist);
    }
    // The release time doubles as a state: beingInitialized is a special value of it. The test has
    // to come before the stamp is set to inUse further down, which would wipe out that mark and
    // open an unfinished region to other clients.
    if (region.getTimeReleased() == PymSubAllocation::beingInitialized) {
        PYM_TRACE(4, label, traceSource, "memory is being initialized");
        return answerNothing(beingInitialized);
    }

    region.prefetchForUse();
    PymAllocationBlock* pblock = region.getBlock();
    // Taken before the reference is added, so it tells how things stood before this call. It
    // decides the memory id in the answer: 0 for a client already on the segment's list, the
    // block's id for one that is not.
    const bool isAttached = pblock->d_clientList.getClient(pid) != nullptr;
    if (isAttached)
        PYM_TRACE(4, label, traceSource, "client is already attached to shared memory segment");
    else
        PYM_TRACE(4, label, traceSource, "client is not attached to shared memory segment");
    // The reference first: running out of heap then changes nothing, and the caller may ask
    // again later.
    if (region.addClientRef(pid) != 0) {
        PYM_TRACE(1, label, traceSource, "out of memory recording client %d", pid);
        return answerNothing(beingInitialized);
    }
    // A released region is back in use.
    region.setTimeReleased(PymSubAllocation::inUse);
    // Follows the change of the stamp, so that the block works from the region's new state and not
    // from its old release time.
    pblock->updateOldestReleased();

    *pstatus = exists;
    *psize = region.getRequestedSize();
    *psharedMemoryId = isAttached ? 0 : pblock->getMemoryId();
    *pserverSharedMemorySegment = pblock->getAddress();
    *psegmentSize = pblock->getSize();
    *pserverSharedMemory = region.bytes() + PymSubAllocation::headerSize;
    checkMemory("after attach");
    return 0;
}

void Pym::attach(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::attach(PymAllIpcParms*)";
    PymAllocateParms& parms = pipcParms->allocate;
    const RequestName name(parms.name);
    PYM_TRACE(4, label, traceSource, "executing");
    const Attachment a = attachByName(name.c_str(), parms.pid);
    parms.status = a.status;
    parms.serverSharedMemory = addressWord(a.pserverSharedMemory);
    parms.sharedMemorySize = a.size;
    parms.serverSharedMemorySegment = addressWord(a.pserverSharedMemorySegment);
    parms.sharedMemorySegmentSize = a.segmentSize;
    parms.sharedMemoryId = a.sharedMemoryId;
    parms.rc = a.rc;
    PYM_TRACE(4, label, traceSource, "returning");
}

// Answers from the name table and the region's block alone. A region being initialized gives rc -1
// just as a missing one does, so only the status tells the two apart.
void Pym::query(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::query(PymAllIpcParms*)";
    PymQueryParms& parms = pipcParms->query;
    const RequestName name(parms.name);
    PYM_TRACE(4, label, traceSource, "name = %s", name.c_str());
    // Changes nothing: no reference, no time stamp, no client list entry; the pid is not read.
    int bucket = 0;
    PymSubAllocation region = pym::store::hashTable().find(name.c_str(), &bucket);
    if (!region || region.isAbandoned()) {
        parms.status = doesNotExist;
        parms.serverSharedMemory = 0;
        parms.sharedMemorySize = 0;
        parms.clientCount = 0;
        PYM_TRACE(4, label, traceSource, "memory not allocated");
        parms.rc = -1;
        return;
    }
    if (region.getTimeReleased() == PymSubAllocation::beingInitialized) {
        // The segment word is left as the client sent it.
        parms.serverSharedMemory = 0;
        parms.status = beingInitialized;
        parms.sharedMemorySize = 0;
        // A fixed answer, not a count taken from the block's client list.
        parms.clientCount = 1;
        PYM_TRACE(4, label, traceSource, "memory is being initialized");
        parms.rc = -1;
        return;
    }
    PymAllocationBlock* pblock = region.getBlock();
    parms.sharedMemorySize = region.getRequestedSize();
    parms.status = exists;
    parms.serverSharedMemory = region.dataAddress();
    parms.serverSharedMemorySegment = addressWord(pblock->getAddress());
    // Counts the clients of the whole segment, not the holders of this region. With several
    // regions in one segment, the number can exceed the processes that reference the one asked
    // about.
    parms.clientCount = pblock->d_clientList.count();
    parms.rc = 0;
}

// Attaches pid to one matching region per request and leaves in hashIndex and hashElement the
// place where the next request goes on. A scan from the start sends 0 in both. The scan is over
// when hashIndex comes back as -1: rc 0 then means no more matches, rc -1 a cursor that was
// refused.
void Pym::access(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::access(PymAllIpcParms*)";
    PymAccessParms& parms = pipcParms->access;
    const RequestName prefix(parms.name);
    const PymHashTable& table = pym::store::hashTable();
    const int bucketCount = PymHashTable::bucketCount;
    PYM_TRACE(4, label, traceSource, "prefix = %s  hashIndex = %d  hashElement = %p",
              prefix.c_str(), parms.hashIndex, reinterpret_cast<void*>(parms.hashElement));

    // Leaves status and hashElement as the client sent them; hashIndex -1 is what marks the end.
    auto answerEnd = [&](std::int32_t rc) {
        parms.hashIndex = -1;
        parms.serverSharedMemorySegment = 0;
        parms.sharedMemorySegmentSize = 0;
        parms.sharedMemoryId = 0;
        parms.rc = rc;
        PYM_TRACE(4, label, traceSource, "returning");
    };

    // The cursor comes from the client: it is checked against the table, never trusted.
    const int start = parms.hashIndex;
    // This also catches the -1 that answerEnd stores, so a request sent after the end fails
    // instead of starting the scan again.
    if (start < 0) {
        PYM_TRACE(1, label, traceSource, "invalid hashIndex = %d", start);
        answerEnd(-1);
        return;
    }
    // A regular end, not an error: a match on the last element of the last bucket leaves hashIndex
    // equal to bucketCount, and the next request arrives here.
    if (start >= bucketCount) {
        answerEnd(0);
        return;
    }
    PymHashElement* pelement = table.getHead(start);
    if (parms.hashElement != 0) {
        // Must come before the word is used as a pointer. An element that has left the bucket
        // since the previous answer fails here too, which ends the scan with rc -1.
        if (!table.holds(start, reinterpret_cast<const void*>(parms.hashElement))) {
            PYM_TRACE(1, label, traceSource, "hashElement %p is not in bucket %d",
                      reinterpret_cast<void*>(parms.hashElement), start);
            answerEnd(-1);
            return;
        }
        pelement = reinterpret_cast<PymHashElement*>(parms.hashElement);
    }

    for (int bucket = start; bucket < bucketCount; ++bucket) {
        // The starting bucket keeps the element chosen above, which may lie in mid-chain; later
        // buckets begin at their heads.
        if (bucket != start)
            pelement = table.getHead(bucket);
        for (; pelement; pelement = pelement->getNext()) {
            // Regions still being initialized are not skipped. They come back with rc -1 and that
            // status while the cursor moves past them, so rc -1 alone does not mean that the scan
            // has ended.
            if (!matchesPrefix(prefix.c_str(), pelement->getName()) ||
                pelement->getSubAllocation().isAbandoned())
                continue;
            PYM_TRACE(4, label, traceSource, "found matching name: %s", pelement->getName());
            // The region's own address and size do not travel back.
            const Attachment a = attachByName(pelement->getName(), parms.pid);
            parms.serverSharedMemorySegment = addressWord(a.pserverSharedMemorySegment);
            parms.sharedMemorySegmentSize = a.segmentSize;
            parms.sharedMemoryId = a.sharedMemoryId;
            parms.status = a.status;
            parms.rc = a.rc;
            // The cursor names the element to look at next, not the one just answered. A match in
            // bucket 5 with a successor gives 5 and the successor's address; without one it gives
            // 6 and 0, the head of the next bucket.
            if (PymHashElement* pnext = pelement->getNext()) {
                parms.hashIndex = bucket;
                parms.hashElement = addressWord(pnext);
            } else {
                parms.hashIndex = bucket + 1;
                parms.hashElement = 0;
            }
            PYM_TRACE(4, label, traceSource, "returning");
            return;
        }
    }
    answerEnd(0);
}
