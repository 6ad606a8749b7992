// pym_allocation_block.cpp - carving, releasing and freeing regions of one segment.
#include "store/pym_allocation_block.h"

#include "diag/oru_trace.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

namespace {

const char* const s_source = "pymshm";
constexpr std::uint32_t s_headerSize = PymSubAllocation::headerSize;

void* ptr(PymSubAllocation region) {
    return region.bytes();
}

}  // namespace

PymAllocationBlock::PymAllocationBlock(std::uint32_t segmentSize) : PymSharedMemory(segmentSize) {}

PymAllocationBlock::~PymAllocationBlock() {
    if (!d_address)
        return;
    for (PymSubAllocation r = d_pallocatedChain; r; r = r.getNext())
        r.freeClientRefs();
}

void PymAllocationBlock::format() {
    PymSubAllocation first(d_address);
    first.setNext(PymSubAllocation());
    first.setPrevious(PymSubAllocation());
    first.setSize(d_size - s_headerSize);
    first.setRequestedSize(d_size - s_headerSize);
    first.setTimeReleased(PymSubAllocation::beingInitialized);
    first.setHashElement(nullptr);
    first.setClientRefHead(nullptr);
    first.setBlock(this);
    d_pallocatedChain = PymSubAllocation();
    d_pfreeChain = first;
    d_maxFree = d_size - s_headerSize;
    d_oldestReleased = 0;
}

PymSubAllocation PymAllocationBlock::findFree(std::uint32_t size) {
    static const char* const label = "PymAllocationBlock::findFree(size_t)";
    PymSubAllocation r = d_pfreeChain;
    while (r && r.getSize() < size)
        r = r.getNext();
    if (!r) {
        PYM_TRACE(4, label, s_source, "no free region of size = %u", size);
        return r;
    }
    if (r.getSize() == d_maxFree) {
        // The largest region is about to shrink; look for what stays largest.
        int maxFreeCount = 0;
        std::uint32_t nextLargestFreeSpace = 0;
        for (PymSubAllocation p = d_pfreeChain; p; p = p.getNext()) {
            std::uint32_t s = p.getSize();
            if (s == d_maxFree)
                ++maxFreeCount;
            else if (s > d_maxFree - size && s > nextLargestFreeSpace)
                nextLargestFreeSpace = s;
        }
        PYM_TRACE(4, label, s_source, "maxFreeCount = %d", maxFreeCount);
        PYM_TRACE(4, label, s_source, "nextLargestFreeSpace = %d",
                  static_cast<int>(nextLargestFreeSpace));
        if (maxFreeCount == 1) {
            if (nextLargestFreeSpace != 0) {
                d_maxFree = nextLargestFreeSpace;
            } else {
                auto rest = static_cast<std::int32_t>(d_maxFree - size - s_headerSize);
                d_maxFree = rest > 0 ? static_cast<std::uint32_t>(rest) : 0;
            }
        }
    }
    PYM_TRACE(4, label, s_source, "getMaxFree() = %d", static_cast<int>(d_maxFree));
    return r;
}

PymSubAllocation PymAllocationBlock::allocate(std::uint32_t size) {
    static const char* const label = "PymAllocationBlock::allocate(size_t)";
    PYM_TRACE(4, label, s_source, "size = %d", static_cast<int>(size));
    PymSubAllocation r = findFree(size);
    PYM_TRACE(4, label, s_source, "pallocated = %p", ptr(r));
    if (!r)
        return r;
    if (r.getSize() > std::uint64_t{size} + s_headerSize) {
        PYM_TRACE(4, label, s_source, "there is room for a free space block");
        PymSubAllocation f = PymSubAllocation::atAddress(r.dataAddress() + size);
        f.setNext(r.getNext());
        f.setPrevious(r.getPrevious());
        f.setSize(r.getSize() - size - s_headerSize);
        f.setBlock(this);
        r.setSize(size);
        if (r == d_pfreeChain)
            d_pfreeChain = f;
        else
            f.getPrevious().setNext(f);
        if (f.getNext())
            f.getNext().setPrevious(f);
    } else {
        PYM_TRACE(4, label, s_source, "no room for a free space block");
        removeFromChain(r, &d_pfreeChain);
    }
    r.setRequestedSize(size);
    r.setTimeReleased(PymSubAllocation::beingInitialized);
    updateOldestReleased();
    r.setHashElement(nullptr);  // named by the caller's name-table entry
    r.setClientRefHead(nullptr);
    insertInChain(r, &d_pallocatedChain);
    PYM_TRACE(4, label, s_source, "returning pallocated = %p", ptr(r));
    return r;
}

void PymAllocationBlock::release(PymSubAllocation region, std::int32_t time) {
    static const char* const label = "PymAllocationBlock::release(PymSubAllocation*, time_t)";
    PYM_TRACE(4, label, s_source, "psubAlloc = %p", ptr(region));
    region.setTimeReleased(time);
    updateOldestReleased();
    PYM_TRACE(4, label, s_source, "returning");
}

void PymAllocationBlock::free(PymSubAllocation region) {
    static const char* const label = "PymAllocationBlock::free(PymSubAllocation*)";
    PYM_TRACE(4, label, s_source, "psubAlloc = %p", ptr(region));
    if (PymHashElement* pelement = region.getHashElement())
        pym::store::hashTable().removeHashElement(pelement);
    removeFromChain(region, &d_pallocatedChain);
    insertInChain(region, &d_pfreeChain);
    updateFreeChain(region);
    PYM_TRACE(4, label, s_source, "returning");
}

int PymAllocationBlock::freeEnoughReleasedMemory(std::int32_t cutOffTime,
                                                 std::uint32_t sizeNeeded) {
    static const char* const label = "PymAllocationBlock::freeEnoughReleasedMemory(time_t,size_t)";
    int notEnough = 1;
    PYM_TRACE(4, label, s_source, "cutOffTime = %d", cutOffTime);
    PYM_TRACE(4, label, s_source, "sizeNeeded = %d", static_cast<int>(sizeNeeded));
    for (PymSubAllocation r = d_pallocatedChain; r && notEnough == 1;) {
        PymSubAllocation next = r.getNext();
        std::int32_t t = r.getTimeReleased();
        if (t != PymSubAllocation::inUse && t != PymSubAllocation::beingInitialized &&
            t < cutOffTime) {
            PYM_TRACE(4, label, s_source, "freeing memory");
            free(r);
            if (d_maxFree >= sizeNeeded) {
                PYM_TRACE(4, label, s_source, "freed enough memory");
                notEnough = 0;
            }
        }
        r = next;
    }
    updateOldestReleased();
    PYM_TRACE(4, label, s_source, "notEnough = %d", notEnough);
    return notEnough;
}

void PymAllocationBlock::insertInChain(PymSubAllocation region, PymSubAllocation* pchain) {
    PYM_TRACE(4, "PymAllocationBlock::insertInChain(PymSubAllocation*,PymSubAllocation**)",
              s_source, "psubAlloc = %p  *ppchain = %p", ptr(region), ptr(*pchain));
    PymSubAllocation previous;
    PymSubAllocation next = *pchain;
    while (next && next.address() <= region.address()) {
        previous = next;
        next = next.getNext();
    }
    region.setPrevious(previous);
    region.setNext(next);
    if (previous)
        previous.setNext(region);
    else
        *pchain = region;
    if (next)
        next.setPrevious(region);
}

void PymAllocationBlock::removeFromChain(PymSubAllocation region, PymSubAllocation* pchain) {
    PYM_TRACE(4, "PymAllocationBlock::removeFromChain(PymSubAllocation *,PymSubAllocation **)",
              s_source, "executing: psubAlloc = %p  *ppchain = %p", ptr(region), ptr(*pchain));
    PymSubAllocation previous = region.getPrevious();
    PymSubAllocation next = region.getNext();
    if (previous)
        previous.setNext(next);
    else
        *pchain = next;
    if (next)
        next.setPrevious(previous);
}

void PymAllocationBlock::updateFreeChain(PymSubAllocation region) {
    static const char* const label = "PymAllocationBlock::updateFreeChain(PymSubAllocation *)";
    PYM_TRACE(4, label, s_source, "psubAlloc = %p", ptr(region));
    if (PymSubAllocation p = region.getPrevious()) {
        PYM_TRACE(4, label, s_source, "pprevious + header + size = %p",
                  reinterpret_cast<void*>(p.endAddress()));
        if (p.endAddress() == region.address()) {
            p.setSize(p.getSize() + region.getSize() + s_headerSize);
            p.setNext(region.getNext());
            if (region.getNext())
                region.getNext().setPrevious(p);
            region = p;
        }
    }
    if (PymSubAllocation q = region.getNext()) {
        PYM_TRACE(4, label, s_source, "psubAlloc + header + size = %p",
                  reinterpret_cast<void*>(region.endAddress()));
        if (region.endAddress() == q.address()) {
            region.setSize(region.getSize() + q.getSize() + s_headerSize);
            region.setNext(q.getNext());
            if (q.getNext())
                q.getNext().setPrevious(region);
        }
    }
    if (region.getSize() > d_maxFree)
        d_maxFree = region.getSize();
}

void PymAllocationBlock::updateOldestReleased() {
    static const char* const label = "PymAllocationBlock::updateOldestReleased()";
    constexpr std::uint32_t sentinel = 0xFFFFFFFEu;
    std::uint32_t oldestTime = sentinel;
    PYM_TRACE(4, label, s_source, "before searching oldestTime = %u", oldestTime);
    for (PymSubAllocation r = d_pallocatedChain; r; r = r.getNext()) {
        auto t = static_cast<std::uint32_t>(r.getTimeReleased());
        PYM_TRACE(4, label, s_source, "pcur->getTimeReleased() = %u", t);
        if (t != 0 && t < oldestTime)
            oldestTime = t;
    }
    d_oldestReleased = oldestTime == sentinel ? 0 : oldestTime;
    PYM_TRACE(4, label, s_source, "after searching oldestTime = %u", oldestTime);
}

bool PymAllocationBlock::contains(PymAddressWord address) const {
    auto base = reinterpret_cast<PymAddressWord>(d_address);
    return d_address && address >= base && address - base <= d_size;
}

PymSubAllocation PymAllocationBlock::findAllocated(PymAddressWord dataAddress) const {
    if (!contains(dataAddress))
        return PymSubAllocation();
    for (PymSubAllocation r = d_pallocatedChain; r; r = r.getNext())
        if (r.dataAddress() == dataAddress)
            return r;
    return PymSubAllocation();
}

PymClient* PymAllocationBlock::getNextClient(PymClient* pclient) {
    PymClient* pnext = pclient ? pclient->d_pnext : d_clientList.getHeadOfList();
    PYM_TRACE(4, "PymSharedMemory::getNextClient(PymClient*)", "pymshm", "pclient = %p",
              static_cast<void*>(pnext));
    return pnext;
}
