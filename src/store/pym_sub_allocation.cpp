// pym_sub_allocation.cpp - the setters that keep the block's indices current, and the client
// references of a region.
//
// The record holds only the head of the region's reference list; each operation adopts it into
// a PymClientRefList and stores the head back.
#include "store/pym_sub_allocation.h"

#include "diag/oru_trace.h"
#include "store/pym_allocation_block.h"
#include "store/pym_client_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

namespace {

const char* const s_source = "pymshm";

// The region's reference list for the duration of one operation.
class AdoptedRefs {
  public:
    // Takes the head out of the record for the length of one scope. Until that scope ends, the
    // record's head may be out of date and should not be read.
    explicit AdoptedRefs(const PymSubAllocation& region)
        : d_region(region), d_list(region.getClientRefHead()) {}
    // Runs on each way out of the scope, and setClientRefHead renews the word in the segment's
    // header as well.
    ~AdoptedRefs() { d_region.setClientRefHead(d_list.release()); }
    PymClientRefList& list() { return d_list; }

  private:
    const PymSubAllocation& d_region;
    PymClientRefList d_list;
};

}  // namespace

void PymSubAllocation::setSize(std::uint32_t size) const {
    const std::uint32_t oldSize = d_precord->size;
    d_precord->size = size;
    mirror(sizeOffset, size);
    // Only a region on the free chain counts in the block's free space. The record already holds
    // the new size by now, so the old one is passed along for the block to find what it had noted.
    if (d_precord->chain == PymRegionRecord::Chain::free && oldSize != size)
        d_precord->pblock->freeSizeChanged(d_precord, oldSize);
}

void PymSubAllocation::setTimeReleased(std::int32_t time) const {
    const std::int32_t oldTime = d_precord->timeReleased;
    d_precord->timeReleased = time;
    mirror(timeReleasedOffset, time);
    // The same pattern for release times, which the block tracks for allocated regions only; an
    // unchanged time needs no update.
    if (d_precord->chain == PymRegionRecord::Chain::allocated && oldTime != time)
        d_precord->pblock->timeChanged(d_precord, oldTime);
    // Completed or given up: what a waiter for its name waits for. A removed region has no
    // name left to wait for.
    if (oldTime == beingInitialized && time != beingInitialized)
        if (const PymHashElement* pelement = getHashElement())
            pym::store::noteNameChange(pelement->getName());
}

int PymSubAllocation::addClientRef(int pid) const {
    static const char* const label = "PymSubAllocation::addClientRef(int)";
    PYM_TRACE(4, label, s_source, "adding client with pid = %d", pid);
    int rc;
    {
        // The inner scope ends before rc is looked at, so the head is stored back on failure as on
        // success.
        AdoptedRefs refs(*this);
        rc = refs.list().add(pid, *this);
    }
    if (rc != 0) {
        PYM_TRACE(4, label, s_source, "returning rc = %d", rc);
        return rc;
    }
    // Relies on a successful add leaving an entry for the pid in the block's client list, since
    // the pointer is used without a null test. The count rises on each call, also when the pid
    // already had its one reference.
    PymClient* pclient = getBlock()->d_clientList.getClient(pid);
    ++pclient->d_accessCount;
    PYM_TRACE(4, label, s_source, "new access count = %d", pclient->d_accessCount);
    PYM_TRACE(4, label, s_source, "returning rc = %d", 0);
    return 0;
}

void PymSubAllocation::removeClientRef(int pid) const {
    {
        AdoptedRefs refs(*this);
        refs.list().remove(pid);
    }
    // A pid without an entry has no count to lower.
    if (PymClient* pclient = getBlock()->d_clientList.getClient(pid))
        --pclient->d_accessCount;
}

bool PymSubAllocation::hasClientRef(int pid) const {
    AdoptedRefs refs(*this);
    return refs.list().getClientRef(pid) != 0;
}

bool PymSubAllocation::isReferenced() const {
    // Reads the chain straight from the record. A non-null head is not enough: if each reference
    // left belongs to an ended process the answer is false, and PymRemovedList::remove then frees
    // the region at once.
    for (PymClientRef* p = getClientRefHead(); p; p = p->d_pnext)
        if (p->isLive())
            return true;
    return false;
}

void PymSubAllocation::dropEndedRef(PymClientRef* pclientRef) const {
    // Fetched before the removal, after which the reference must no longer be touched.
    PymClient* pclient = pclientRef->getClient();
    {
        AdoptedRefs refs(*this);
        refs.list().remove(pclientRef);
    }
    --pclient->d_accessCount;
}

PymClientRef* PymSubAllocation::getNextClientRef(PymClientRef* pclientRef) const {
    static const char* const label = "PymSubAllocation::getNextClientRef(PymClientRef*)";
    PYM_TRACE(4, label, s_source, "pclientRef = %p", static_cast<void*>(pclientRef));
    PymClientRef* pnextClientRef = pclientRef ? pclientRef->d_pnext : getClientRefHead();
    // Ended processes are skipped here but stay linked until dropEndedRef takes them out, so a
    // null result doesn't mean that the list is empty.
    while (pnextClientRef && !pnextClientRef->isLive())
        pnextClientRef = pnextClientRef->d_pnext;
    PYM_TRACE(4, label, s_source, "pnextClientRef = %p", static_cast<void*>(pnextClientRef));
    return pnextClientRef;
}

void PymSubAllocation::freeClientRefs() const {
    // First pass: each reference leaves its client's list while the chain is still whole, so
    // d_pnext can be followed. Only then does the local list take the references over to free
    // them.
    for (PymClientRef* p = getClientRefHead(); p; p = p->d_pnext)
        p->unlinkFromClient();
    PymClientRefList refs(getClientRefHead());
    // The head is cleared before `refs` goes out of scope, so the region is not left pointing at
    // freed references.
    setClientRefHead(nullptr);
}
