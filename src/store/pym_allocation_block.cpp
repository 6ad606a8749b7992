// pym_allocation_block.cpp - carving, releasing and freeing regions of one segment.
#include "store/pym_allocation_block.h"

#include <iterator>
#include <vector>

#include "diag/oru_trace.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_client_ends.h"
#include "store/pym_hash_table.h"
#include "store/pym_removed_list.h"
#include "store/pym_store.h"

namespace {

// Tag handed to PYM_TRACE as the source of the trace lines written here.
const char* const s_source = "pymshm";
// Bytes that a header takes in the segment in front of its region's data. Carving a region costs
// this much on top of the size, and each merge wins it back.
constexpr std::uint32_t s_headerSize = PymSubAllocation::headerSize;
using Chain = PymRegionRecord::Chain;

// The region's bytes as a plain pointer, for the %p of the trace lines.
void* ptr(PymSubAllocation region) {
    return region.bytes();
}

/// Release times that count for d_oldestReleased: not 0 (in use) and below the sentinel, so that
/// -1 (being initialised) never does.
constexpr std::uint32_t s_oldestSentinel = 0xFFFFFFFEu;
// The cast makes negative stamps large: -1 becomes 0xFFFFFFFF and -2 becomes 0xFFFFFFFE, the
// sentinel itself, so neither counts, while -3 still does.
bool countsAsOldest(std::int32_t time) {
    auto t = static_cast<std::uint32_t>(time);
    return t != 0 && t < s_oldestSentinel;
}
// Wider than countsAsOldest: a stamp of -2 is released here and so may be reclaimed, yet it never
// becomes d_oldestReleased.
bool isReleased(std::int32_t time) {
    return time != PymSubAllocation::inUse && time != PymSubAllocation::beingInitialized;
}

}  // namespace

PymAllocationBlock::PymAllocationBlock(std::uint32_t segmentSize)
    : PymSharedMemory(segmentSize), d_clientList(this) {}

// Walks both chains through their links, reading each successor before the record that holds it is
// deleted. Only allocated regions can still carry client references, so only those drop them.
PymAllocationBlock::~PymAllocationBlock() {
    for (PymSubAllocation chain : {d_pallocatedChain, d_pfreeChain}) {
        for (PymSubAllocation r = chain; r;) {
            PymSubAllocation next = r.getNext();
            if (r.record()->chain == Chain::allocated)
                r.freeClientRefs();
            delete r.record();
            r = next;
        }
    }
    pym::store::forgetEnds(this);
}

// The record belongs to the block from here on: dropRegion deletes it after a merge, or the
// destructor at the end. A new one is in no index until enterIndices.
PymSubAllocation PymAllocationBlock::makeRegion(PymAddressWord address) {
    auto* precord = new PymRegionRecord;
    precord->address = address;
    return PymSubAllocation(precord);
}

void PymAllocationBlock::dropRegion(PymSubAllocation region) {
    delete region.record();
}

// Files the record under its present size, address and time stamp, so these must be set before the
// call. leaveIndices looks the entries up by the same values.
void PymAllocationBlock::enterIndices(PymRegionRecord* precord, Chain chain) {
    precord->chain = chain;
    if (chain == Chain::free) {
        d_freeIndex.insert({precord->address, precord});
        ++d_freeSizes[precord->size];
        return;
    }
    // An insert that the index refuses reaches the caller as an exception, not as a null region.
    if (!d_allocatedIndex.insert(precord))
        throw std::bad_alloc();
    addReleaseTime(precord, precord->timeReleased);
}

// Must run while size and timeReleased still hold the values the record was filed under; otherwise
// the counters of another size or time would be lowered.
void PymAllocationBlock::leaveIndices(PymRegionRecord* precord) {
    if (precord->chain == Chain::free) {
        d_freeIndex.erase(precord->address);
        auto it = d_freeSizes.find(precord->size);
        // Counters that reach zero are erased, because findFree and updateOldestReleased take the
        // outermost key as a size or time that really exists.
        if (--it->second == 0)
            d_freeSizes.erase(it);
    } else if (precord->chain == Chain::allocated) {
        d_allocatedIndex.erase(precord);
        removeReleaseTime(precord, precord->timeReleased);
    }
    precord->chain = Chain::none;
}

// Stamps 0 and -1 enter neither index, so regions in use or being initialised are out of reach of
// the reclaim and of d_oldestReleased.
void PymAllocationBlock::addReleaseTime(PymRegionRecord* precord, std::int32_t time) {
    if (isReleased(time))
        d_releasedIndex.emplace(precord->address, precord);
    if (countsAsOldest(time))
        ++d_releaseTimes[static_cast<std::uint32_t>(time)];
}

void PymAllocationBlock::removeReleaseTime(PymRegionRecord* precord, std::int32_t time) {
    if (isReleased(time))
        d_releasedIndex.erase(precord->address);
    if (countsAsOldest(time)) {
        auto it = d_releaseTimes.find(static_cast<std::uint32_t>(time));
        if (--it->second == 0)
            d_releaseTimes.erase(it);
    }
}

// Called when precord->size already holds the new value; oldSize is needed to find the counter the
// region was filed under.
void PymAllocationBlock::freeSizeChanged(PymRegionRecord* precord, std::uint32_t oldSize) {
    // The node's upkeep reads the size: take the node out and put it back.
    d_freeIndex.erase(precord->address);
    d_freeIndex.insert({precord->address, precord});
    auto it = d_freeSizes.find(oldSize);
    if (--it->second == 0)
        d_freeSizes.erase(it);
    ++d_freeSizes[precord->size];
}

// As with freeSizeChanged, the record already holds the new stamp, so the old one has to be passed
// in to be taken out of the indices.
void PymAllocationBlock::timeChanged(PymRegionRecord* precord, std::int32_t oldTime) {
    removeReleaseTime(precord, oldTime);
    addReleaseTime(precord, precord->timeReleased);
}

// Compares with the value before the change, so the list hears only of real changes. A block
// without a list has nobody to tell.
void PymAllocationBlock::noteMaxFree(std::uint32_t oldMaxFree) {
    if (d_plist && d_maxFree != oldMaxFree)
        d_plist->maxFreeChanged(this);
}

// Meant for a block whose chains and indices are still empty: it overwrites the chain heads and
// neither deletes old records nor clears the indices.
void PymAllocationBlock::format() {
    PymSubAllocation first = makeRegion(reinterpret_cast<PymAddressWord>(d_address));
    first.setNext(PymSubAllocation());
    first.setPrevious(PymSubAllocation());
    first.setSize(d_size - s_headerSize);
    first.setRequestedSize(d_size - s_headerSize);
    first.setTimeReleased(PymSubAllocation::beingInitialized);
    first.setHashElement(nullptr);
    first.setClientRefHead(nullptr);
    first.setBlock(this);
    d_pallocatedChain = PymSubAllocation();
    d_pallocatedTail = PymSubAllocation();
    d_pfreeChain = first;
    // Comes after the setters above, since the free index and the size counters take the size from
    // the record.
    enterIndices(first.record(), Chain::free);
    const std::uint32_t oldMaxFree = d_maxFree;
    d_maxFree = d_size - s_headerSize;
    noteMaxFree(oldMaxFree);
    d_oldestReleased = 0;
}

PymSubAllocation PymAllocationBlock::findFree(std::uint32_t size) {
    static const char* const label = "PymAllocationBlock::findFree(size_t)";
    // First fit by address: the lowest region that is large enough is taken, even when a later one
    // would fit more closely.
    PymSubAllocation r(d_freeIndex.firstAtLeast(size));
    if (!r) {
        PYM_TRACE(4, label, s_source, "no free region of size = %u", size);
        return r;
    }
    // Only taking a region of the recorded largest size can make the record too high. A smaller
    // region leaves it valid.
    if (r.getSize() == d_maxFree) {
        // The largest region is about to shrink; look for what stays largest: the largest size
        // other than d_maxFree, when it is above d_maxFree - size.
        auto equal = d_freeSizes.find(d_maxFree);
        int maxFreeCount = equal == d_freeSizes.end() ? 0 : static_cast<int>(equal->second);
        std::uint32_t nextLargestFreeSpace = 0;
        // Runs from the largest size down, skips d_maxFree itself and lets the next size decide
        // alone. As the record may lie below the truth, that size can be larger than d_maxFree,
        // and the record then rises.
        for (auto it = d_freeSizes.rbegin(); it != d_freeSizes.rend(); ++it) {
            if (it->first == d_maxFree)
                continue;
            if (it->first > d_maxFree - size)
                nextLargestFreeSpace = it->first;
            break;
        }
        PYM_TRACE(4, label, s_source, "maxFreeCount = %d", maxFreeCount);
        PYM_TRACE(4, label, s_source, "nextLargestFreeSpace = %d",
                  static_cast<int>(nextLargestFreeSpace));
        // With two regions of the largest size one remains, and the record stands. With one of
        // 1000 and a request for 300, another region of 800 makes the record 800. If the next
        // largest has 650, which is not above 700, the record becomes 700 less a header, perhaps
        // below 650: too low is allowed, too high is not.
        if (maxFreeCount == 1) {
            const std::uint32_t oldMaxFree = d_maxFree;
            if (nextLargestFreeSpace != 0) {
                d_maxFree = nextLargestFreeSpace;
            } else {
                // The signed cast catches a rest that is too small for a header: the difference
                // turns negative and the record becomes 0 instead of a huge number.
                auto rest = static_cast<std::int32_t>(d_maxFree - size - s_headerSize);
                d_maxFree = rest > 0 ? static_cast<std::uint32_t>(rest) : 0;
            }
            noteMaxFree(oldMaxFree);
        }
    }
    PYM_TRACE(4, label, s_source, "getMaxFree() = %d", static_cast<int>(d_maxFree));
    return r;
}

// Takes the free region found, splits off its tail as a new free region if one fits, and moves the
// front part to the allocated chain. The caller still has to name the region.
PymSubAllocation PymAllocationBlock::allocate(std::uint32_t size) {
    static const char* const label = "PymAllocationBlock::allocate(size_t)";
    PYM_TRACE(4, label, s_source, "size = %d", static_cast<int>(size));
    PymSubAllocation r = findFree(size);
    PYM_TRACE(4, label, s_source, "pallocated = %p", ptr(r));
    if (!r)
        return r;
    // Strictly greater, so the split-off region has at least one byte. With exactly size plus a
    // header left, the caller gets the whole region, and getSize() is then above the requested
    // size. The sum is taken in 64 bits because a size near the 32-bit limit would wrap and force
    // a split that does not fit.
    if (r.getSize() > std::uint64_t{size} + s_headerSize) {
        PYM_TRACE(4, label, s_source, "there is room for a free space block");
        // The new header stands directly behind the carved bytes and takes over the old region's
        // place between its free neighbours, so the free chain stays sorted without a search.
        PymSubAllocation f = makeRegion(r.dataAddress() + size);
        f.setNext(r.getNext());
        f.setPrevious(r.getPrevious());
        f.setSize(r.getSize() - size - s_headerSize);
        f.setBlock(this);
        // Before setSize, so that the region leaves the free counters under its old size.
        leaveIndices(r.record());
        r.setSize(size);
        if (r == d_pfreeChain)
            d_pfreeChain = f;
        else
            f.getPrevious().setNext(f);
        if (f.getNext())
            f.getNext().setPrevious(f);
        // The rest must be indexed before r enters the allocated chain below: allocatedBehind
        // starts at the end of r and steps over this free region to find r's successor.
        enterIndices(f.record(), Chain::free);
    } else {
        PYM_TRACE(4, label, s_source, "no room for a free space block");
        removeFromChain(r, &d_pfreeChain);
    }
    // Keeps what was asked for, apart from the region's size, which may include a tail too small
    // to split off.
    r.setRequestedSize(size);
    // Set before insertInChain, whose enterIndices files the region by this stamp; the value left
    // from its earlier life must not put it among the released ones.
    r.setTimeReleased(PymSubAllocation::beingInitialized);
    updateOldestReleased();
    r.setHashElement(nullptr);  // named by the caller's name-table entry
    r.setClientRefHead(nullptr);
    r.setAbandoned(false);
    insertInChain(r, &d_pallocatedChain);
    PYM_TRACE(4, label, s_source, "returning pallocated = %p", ptr(r));
    return r;
}

void PymAllocationBlock::release(PymSubAllocation region, std::int32_t time) {
    static const char* const label = "PymAllocationBlock::release(PymSubAllocation*, time_t)";
    PYM_TRACE(4, label, s_source, "psubAlloc = %p", ptr(region));
    // The setter brings the release-time index up to date through timeChanged, which is why
    // d_oldestReleased is recomputed only afterwards.
    region.setTimeReleased(time);
    updateOldestReleased();
    PYM_TRACE(4, label, s_source, "returning");
}

void PymAllocationBlock::releaseUnheld(PymSubAllocation region, std::int32_t time) {
    if (region.isRemoved()) {
        PYM_TRACE(4, "PymAllocationBlock::releaseUnheld(PymSubAllocation*, time_t)", s_source,
                  "name removed: freeing psubAlloc = %p", ptr(region));
        // free leaves d_oldestReleased alone, so its callers recompute it; the reclaim does so
        // once, after its loop.
        free(region);
        updateOldestReleased();
        return;
    }
    // Has to be tested before release, which overwrites the stamp that shows the region was never
    // completed.
    if (region.getTimeReleased() == PymSubAllocation::beingInitialized)
        region.setAbandoned(true);
    release(region, time);
}

// The merge at the end may delete the region's record, so the name table, the removed list and the
// client references let go of it first, and the caller must not use the handle afterwards.
void PymAllocationBlock::free(PymSubAllocation region) {
    static const char* const label = "PymAllocationBlock::free(PymSubAllocation*)";
    PYM_TRACE(4, label, s_source, "psubAlloc = %p", ptr(region));
    if (PymHashElement* pelement = region.getHashElement())
        pym::store::hashTable().removeHashElement(pelement);
    if (region.isRemoved()) {
        pym::store::removedList().forget(region);
        region.setRemoved(false);
    }
    // References of ended processes not yet dropped: the region goes, so they go now.
    region.freeClientRefs();
    region.setAbandoned(false);
    removeFromChain(region, &d_pallocatedChain);
    insertInChain(region, &d_pfreeChain);
    updateFreeChain(region);
    PYM_TRACE(4, label, s_source, "returning");
}

// Skips the name, removed-list and reference steps of free, so it suits only a region just
// returned by allocate. The merge also lifts d_maxFree again where findFree lowered it. The handle
// may be dead afterwards.
void PymAllocationBlock::giveBack(PymSubAllocation region) {
    removeFromChain(region, &d_pallocatedChain);
    insertInChain(region, &d_pfreeChain);
    updateFreeChain(region);
    updateOldestReleased();
}

int PymAllocationBlock::freeEnoughReleasedMemory(std::int32_t cutOffTime,
                                                 std::uint32_t sizeNeeded) {
    static const char* const label = "PymAllocationBlock::freeEnoughReleasedMemory(time_t,size_t)";
    // Turns to 0 only after a region has been freed and d_maxFree is large enough, so a pass that
    // frees nothing returns 1.
    int notEnough = 1;
    PYM_TRACE(4, label, s_source, "cutOffTime = %d", cutOffTime);
    PYM_TRACE(4, label, s_source, "sizeNeeded = %d", static_cast<int>(sizeNeeded));
    // The released regions in address order, as the allocated chain holds them; freeing one
    // takes only that one out of the index.
    for (auto it = d_releasedIndex.begin(); it != d_releasedIndex.end() && notEnough == 1;) {
        PymSubAllocation r(it->second);
        // Advance first: free erases this region's entry from the index, which would invalidate
        // the iterator.
        ++it;
        // Strictly older: a region released at the cut-off time itself stays.
        if (r.getTimeReleased() < cutOffTime) {
            PYM_TRACE(4, label, s_source, "freeing memory");
            free(r);
            // d_maxFree is never above the truth, so reaching sizeNeeded proves that such a free
            // region exists.
            if (d_maxFree >= sizeNeeded) {
                PYM_TRACE(4, label, s_source, "freed enough memory");
                notEnough = 0;
            }
        }
    }
    updateOldestReleased();
    PYM_TRACE(4, label, s_source, "notEnough = %d", notEnough);
    return notEnough;
}

// The chain is recognised by the address of its head, so pchain must point to one of the two
// members. The region must be in neither chain, with size, address and stamp already set.
void PymAllocationBlock::insertInChain(PymSubAllocation region, PymSubAllocation* pchain) {
    PYM_TRACE(4, "PymAllocationBlock::insertInChain(PymSubAllocation*,PymSubAllocation**)",
              s_source, "psubAlloc = %p  *ppchain = %p", ptr(region), ptr(*pchain));
    const bool isFree = pchain == &d_pfreeChain;
    // The last header of the chain whose address is not above the region's, from the index.
    PymSubAllocation previous;
    if (isFree) {
        // upper_bound gives the first free region above the address; the one before it is the
        // predecessor. At begin() there is none, and the region becomes the head.
        auto it = d_freeIndex.upper_bound(region.address());
        if (it != d_freeIndex.begin())
            previous = PymSubAllocation(std::prev(it)->second);
    } else {
        // The allocated index finds exact addresses only and has no order, so the predecessor
        // comes from the successor's back link, or from the tail when nothing allocated follows.
        const PymSubAllocation behind = allocatedBehind(region);
        previous = behind ? behind.getPrevious() : d_pallocatedTail;
    }
    PymSubAllocation next = previous ? previous.getNext() : *pchain;
    if (!isFree && !next)
        d_pallocatedTail = region;
    region.setPrevious(previous);
    region.setNext(next);
    if (previous)
        previous.setNext(region);
    else
        *pchain = region;
    if (next)
        next.setPrevious(region);
    enterIndices(region.record(), isFree ? Chain::free : Chain::allocated);
}

// Leaves the region's own links as they were; insertInChain sets them anew.
void PymAllocationBlock::removeFromChain(PymSubAllocation region, PymSubAllocation* pchain) {
    PYM_TRACE(4, "PymAllocationBlock::removeFromChain(PymSubAllocation *,PymSubAllocation **)",
              s_source, "executing: psubAlloc = %p  *ppchain = %p", ptr(region), ptr(*pchain));
    PymSubAllocation previous = region.getPrevious();
    PymSubAllocation next = region.getNext();
    if (pchain == &d_pallocatedChain && region == d_pallocatedTail)
        d_pallocatedTail = previous;
    if (previous)
        previous.setNext(next);
    else
        *pchain = next;
    if (next)
        next.setPrevious(previous);
    leaveIndices(region.record());
}

// Expects the region to be in the free chain and indices already. It merges backwards first, then
// forwards, so a region between two free ones ends up as a single region.
void PymAllocationBlock::updateFreeChain(PymSubAllocation region) {
    static const char* const label = "PymAllocationBlock::updateFreeChain(PymSubAllocation *)";
    PYM_TRACE(4, label, s_source, "psubAlloc = %p", ptr(region));
    if (PymSubAllocation p = region.getPrevious()) {
        PYM_TRACE(4, label, s_source, "pprevious + header + size = %p",
                  reinterpret_cast<void*>(p.endAddress()));
        if (p.endAddress() == region.address()) {
            // The swallowed header becomes data: regions of 100 and 50 bytes merge into 150 plus
            // one header.
            const std::uint32_t merged = p.getSize() + region.getSize() + s_headerSize;
            p.setNext(region.getNext());
            if (region.getNext())
                region.getNext().setPrevious(p);
            leaveIndices(region.record());
            dropRegion(region);
            // p is still in the free chain, so the setter refiles it under the new size through
            // freeSizeChanged.
            p.setSize(merged);
            // The forward merge and the d_maxFree check go on with the surviving region, as the
            // old record is gone.
            region = p;
        }
    }
    if (PymSubAllocation q = region.getNext()) {
        PYM_TRACE(4, label, s_source, "psubAlloc + header + size = %p",
                  reinterpret_cast<void*>(region.endAddress()));
        if (region.endAddress() == q.address()) {
            const std::uint32_t merged = region.getSize() + q.getSize() + s_headerSize;
            region.setNext(q.getNext());
            if (q.getNext())
                q.getNext().setPrevious(region);
            leaveIndices(q.record());
            dropRegion(q);
            region.setSize(merged);
        }
    }
    // Only ever raises the record; lowering it is left to findFree.
    if (region.getSize() > d_maxFree) {
        const std::uint32_t oldMaxFree = d_maxFree;
        d_maxFree = region.getSize();
        noteMaxFree(oldMaxFree);
    }
}

// The map is sorted by time, so its first key is the smallest, and no region is visited.
void PymAllocationBlock::updateOldestReleased() {
    static const char* const label = "PymAllocationBlock::updateOldestReleased()";
    PYM_TRACE(4, label, s_source, "before searching oldestTime = %u", s_oldestSentinel);
    const std::uint32_t oldestTime =
        d_releaseTimes.empty() ? s_oldestSentinel : d_releaseTimes.begin()->first;
    d_oldestReleased = oldestTime == s_oldestSentinel ? 0 : oldestTime;
    PYM_TRACE(4, label, s_source, "after searching oldestTime = %u", oldestTime);
}

// The end address itself is accepted too: the data of a header at the very end of the segment,
// with no bytes behind it, would begin there.
bool PymAllocationBlock::contains(PymAddressWord address) const {
    auto base = reinterpret_cast<PymAddressWord>(d_address);
    return d_address && address >= base && address - base <= d_size;
}

// Steps back from the data to its header and looks for exactly that address, so one in the middle
// of a region finds nothing.
PymSubAllocation PymAllocationBlock::findAllocated(PymAddressWord dataAddress) const {
    if (!contains(dataAddress))
        return PymSubAllocation();
    return PymSubAllocation(d_allocatedIndex.find(dataAddress - s_headerSize));
}

PymSubAllocation PymAllocationBlock::allocatedBehind(PymSubAllocation region) const {
    // The headers tile the segment, and free regions never touch (they are merged): behind a
    // region stands an allocated one, or a free one and then an allocated one, or the end.
    const PymAddressWord end = reinterpret_cast<PymAddressWord>(d_address) + d_size;
    // The end of one region is the address of the next header, so each step is a lookup, and a
    // merged free region is crossed in one go.
    for (PymAddressWord at = region.endAddress();;) {
        if (at >= end)
            return PymSubAllocation();
        if (PymRegionRecord* precord = d_allocatedIndex.find(at))
            return PymSubAllocation(precord);
        auto it = d_freeIndex.find(at);
        if (it == d_freeIndex.end())
            break;
        at = PymSubAllocation(it->second).endAddress();
    }
    // Not tiled as it should be: the chain itself tells.
    for (PymSubAllocation r = d_pallocatedChain; r; r = r.getNext())
        if (r.address() > region.address())
            return r;
    return PymSubAllocation();
}

// To visit the whole list, start with null and pass each result back in until null returns. The
// entry passed in must still exist, as its link is read.
PymClient* PymAllocationBlock::getNextClient(PymClient* pclient) {
    PymClient* pnext = pclient ? pclient->d_pnext : d_clientList.getHeadOfList();
    PYM_TRACE(4, "PymSharedMemory::getNextClient(PymClient*)", "pymshm", "pclient = %p",
              static_cast<void*>(pnext));
    return pnext;
}
