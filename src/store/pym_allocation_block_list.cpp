// pym_allocation_block_list.cpp - choosing a block, the timed reclaim, new segments.
#include "store/pym_allocation_block_list.h"

#include <iterator>

#include "diag/oru_trace.h"
#include "store/pym_store.h"

std::uint32_t PymAllocationBlockList::s_defaultSegmentSize = initialDefaultSegmentSize;

namespace {

const char* const s_source = "pymshm";
constexpr std::uint32_t s_headerSize = PymSubAllocation::headerSize;

// a - b in signed 32-bit seconds, wrapping instead of overflowing.
std::int32_t difference(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

PymAllocationBlockList::~PymAllocationBlockList() {
    clear(false);
}

PymAllocationBlock* PymAllocationBlockList::findFree(std::uint32_t size) {
    static const char* const label = "PymAllocationBlockList::findFree(size_t)";
    std::int32_t now = pym::store::now();
    PYM_TRACE(4, label, s_source, "size = %d  timeNowInSecs = %d", static_cast<int>(size), now);
    d_refusedByCeiling = false;
    // No room is an answer, not a fault of the server: traced, but not as a warning.
    if (std::uint64_t{size} + s_headerSize > 0xFFFFFFFFu) {
        // No segment can hold it; reclaiming for it would only lose released regions.
        PYM_TRACE(3, label, s_source, "size = %u and a header exceed 32 bits", size);
        return nullptr;
    }

    // The first block, in list order, whose d_maxFree is greater than the size.
    if (PymAllocationBlock* b = d_bySerial.firstAtLeast(size + 1)) {  // size + 1 fits 32 bits
        PYM_TRACE(4, label, s_source, "found enough free space");
        return b;
    }

    std::int32_t timeout = Pym::getMemoryTimeout();
    PYM_TRACE(4, label, s_source, "not enough free space");
    PYM_TRACE(4, label, s_source, "Pym::getMemoryTimeout() = %d", timeout);
    for (PymAllocationBlock* b = d_phead; b;) {
        PymAllocationBlock* next = b->d_pnext;
        std::uint32_t oldest = b->getOldestReleased();
        if (oldest == 0 || difference(now, static_cast<std::int32_t>(oldest)) <= timeout) {
            b = next;
            continue;
        }
        PYM_TRACE(4, label, s_source, "try to free enough released memory");
        b->freeEnoughReleasedMemory(difference(now, timeout), size);
        if (b->getMaxFree() >= size) {
            PYM_TRACE(4, label, s_source, "after freeing memory, found enough free space");
            return b;
        }
        if (b != d_phead && b->isEmpty()) {
            // Nothing is left in it but free space: the system gets the memory back.
            PYM_TRACE(4, label, s_source, "giving back empty block = %p", static_cast<void*>(b));
            giveBack(b);
        }
        b = next;
    }

    std::uint32_t segmentSize = s_defaultSegmentSize;
    if (size > s_defaultSegmentSize - s_headerSize)
        segmentSize = size + s_headerSize;
    if (d_mappedBytes + segmentSize > pym::store::memoryCeiling()) {
        PYM_TRACE(3, label, s_source, "a segment of %u bytes would pass the memory ceiling",
                  segmentSize);
        d_refusedByCeiling = true;
        return nullptr;
    }
    PymAllocationBlock* pblock = pym::store::make<PymAllocationBlock>(segmentSize);
    if (!pblock) {
        PYM_TRACE(1, label, s_source, "out of memory for a block of %u bytes", segmentSize);
        return nullptr;
    }
    if (!pblock->getAddress()) {
        delete pblock;
        return nullptr;
    }
    pblock->format();
    pblock->d_serial = d_created++;
    pblock->d_plist = this;
    d_bySerial.insert({pblock->d_serial, pblock});
    pblock->d_pprevious = d_ptail;
    if (d_ptail)
        d_ptail->d_pnext = pblock;
    else
        d_phead = pblock;
    d_ptail = pblock;
    d_byAddress.emplace(reinterpret_cast<PymAddressWord>(pblock->getAddress()), pblock);
    d_mappedBytes += segmentSize;
    PYM_TRACE(4, label, s_source, "new block = %p of size = %u", static_cast<void*>(pblock),
              segmentSize);
    return pblock;
}

PymSubAllocation PymAllocationBlockList::findAllocated(PymAddressWord dataAddress) const {
    // The block whose base is the last one not above the address.
    auto it = d_byAddress.upper_bound(dataAddress);
    if (it == d_byAddress.begin())
        return PymSubAllocation();
    return std::prev(it)->second->findAllocated(dataAddress);
}

void PymAllocationBlockList::giveBack(PymAllocationBlock* pblock) {
    (pblock->d_pprevious ? pblock->d_pprevious->d_pnext : d_phead) = pblock->d_pnext;
    (pblock->d_pnext ? pblock->d_pnext->d_pprevious : d_ptail) = pblock->d_pprevious;
    void* view = pblock->getAddress();
    d_byAddress.erase(reinterpret_cast<PymAddressWord>(view));
    d_bySerial.erase(pblock->d_serial);
    d_mappedBytes -= pblock->getSize();
    delete pblock;
    pym::platform::unmapView(view);
}

void PymAllocationBlockList::maxFreeChanged(PymAllocationBlock* pblock) {
    // The node's upkeep reads d_maxFree: take the node out and put it back.
    d_bySerial.erase(pblock->d_serial);
    d_bySerial.insert({pblock->d_serial, pblock});
}

void PymAllocationBlockList::clear(bool unmap) {
    while (d_phead) {
        PymAllocationBlock* next = d_phead->d_pnext;
        void* view = d_phead->getAddress();
        delete d_phead;
        if (unmap && view)
            pym::platform::unmapView(view);
        d_phead = next;
    }
    d_ptail = nullptr;
    d_byAddress.clear();
    d_mappedBytes = 0;
    d_created = 0;
    d_bySerial.clear();
}
