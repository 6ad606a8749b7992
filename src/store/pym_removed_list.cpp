// pym_removed_list.cpp - removing a region's name, and the removed regions still held.
#include "store/pym_removed_list.h"

#include "diag/oru_trace.h"
#include "store/pym_allocation_block.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

void PymRemovedList::remove(PymSubAllocation region) {
    static const char* const label = "PymRemovedList::remove(PymSubAllocation*)";
    PymHashElement* pelement = region.getHashElement();
    std::string name = pelement->getName();
    PYM_TRACE(4, label, "pymshm", "psubAlloc = %p  name = %s", static_cast<void*>(region.bytes()),
              name.c_str());
    pym::store::hashTable().removeHashElement(pelement);
    region.setHashElement(nullptr);
    PymAllocationBlock* pblock = region.getBlock();
    if (!region.isReferenced()) {
        // Nobody holds it (released, given up before completion, or held only by ended
        // processes whose references wait for their slice): its space is free now.
        pblock->free(region);
        pblock->updateOldestReleased();
        return;
    }
    region.setRemoved(true);
    d_entries.insert_or_assign(region.address(), Entry{region, std::move(name), d_made++});
}

void PymRemovedList::forget(PymSubAllocation region) {
    d_entries.erase(region.address());
}
