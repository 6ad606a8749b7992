// pym_allocation_block.h - one segment managed as a heap of named regions.
//
// The block keeps two chains of region headers, allocated and free, both sorted by address,
// and two numbers that let the block list pass over it without walking them: d_maxFree, its
// record of its largest free region (never above the truth, sometimes below), and
// d_oldestReleased, the smallest release time among its allocated regions (0: none).
//
// The chains are the records of PymSubAllocation, in the server's heap. Beside them the block
// keeps indices, so that no operation walks a chain: the free regions by address (each node
// knowing the largest size beneath it, for first fit), the free sizes, the allocated regions by
// address, the released ones by address (for the reclaim) and their release times (for
// d_oldestReleased). Every change of a region's chain, size or time stamp goes through the
// block, which keeps them current.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "primitives/pym_shared_memory.h"
#include "store/pym_client_list.h"
#include "store/pym_flat_index.h"
#include "store/pym_largest_below.h"
#include "store/pym_sub_allocation.h"

namespace pym::store {

/// The size of a free region, the measure of the free-space index.
struct FreeSize {
    std::uint32_t operator()(const PymRegionRecord* precord) const { return precord->size; }
};
/// Free regions by address, each node knowing the largest free size below it: first fit in one
/// descent.
using FreeIndex = LargestBelowTree<PymAddressWord, PymRegionRecord*, FreeSize>;
using AddressIndex = std::map<PymAddressWord, PymRegionRecord*, std::less<>,
                              PoolAllocator<std::pair<const PymAddressWord, PymRegionRecord*>>>;
/// Records by the address of their header.
struct ByHeaderAddress {
    static PymAddressWord of(const PymRegionRecord* p) { return p->address; }
    static std::uint64_t hash(PymAddressWord address) { return mixBits(address); }
};
using RecordIndex = FlatIndex<PymRegionRecord, ByHeaderAddress>;

}  // namespace pym::store

class PymAllocationBlockList;

class PymAllocationBlock : public PymSharedMemory {
  public:
    /// Makes the segment; the chains stay empty until format() lays out its first header.
    explicit PymAllocationBlock(std::uint32_t segmentSize);
    /// Frees the client references and records of its regions; the segment stays mapped.
    ~PymAllocationBlock();

    /// Lays one free region over the whole segment.
    void format();

    /// The first free region, in address order, of at least `size` bytes; lowers d_maxFree in
    /// the expectation that allocate carves `size` bytes and a header from it. Null when none.
    PymSubAllocation findFree(std::uint32_t size);
    /// Carves a region of `size` bytes, being initialised, into the allocated chain. Null when
    /// no free region is large enough.
    PymSubAllocation allocate(std::uint32_t size);
    /// Marks the region released at `time`.
    void release(PymSubAllocation region, std::int32_t time);
    /// The region's last reference has gone. A region whose name was removed is freed at once;
    /// one never completed is marked abandoned (its bytes were never initialised, so its name
    /// must not be answered as existing) and released; any other is released at `time`.
    void releaseUnheld(PymSubAllocation region, std::int32_t time);
    /// Removes the region's name and puts it back into the free chain, merged with its free
    /// neighbours.
    void free(PymSubAllocation region);
    /// Undoes allocate for a region that was carved but never handed out (and never named):
    /// back into the free chain, merged with its free neighbours, as if never carved.
    void giveBack(PymSubAllocation region);
    /// Frees regions released before `cutOffTime`, from the lowest address, until a free region
    /// of `sizeNeeded` bytes exists. 1 when there is still none, 0 otherwise.
    int freeEnoughReleasedMemory(std::int32_t cutOffTime, std::uint32_t sizeNeeded);

    /// Recomputes d_oldestReleased from the release times.
    void updateOldestReleased();

    /// The allocated region whose data begins at `dataAddress`, or null. Any address may be
    /// asked about.
    PymSubAllocation findAllocated(PymAddressWord dataAddress) const;
    /// Whether `address` lies inside the segment.
    bool contains(PymAddressWord address) const;
    /// Whether no region of the segment is allocated.
    bool isEmpty() const { return d_allocatedIndex.empty(); }
    /// The number of allocated regions.
    std::size_t allocatedCount() const { return d_allocatedIndex.size(); }

    std::uint32_t getMaxFree() const { return d_maxFree; }
    std::uint32_t getOldestReleased() const { return d_oldestReleased; }
    PymSubAllocation getAllocatedChain() const { return d_pallocatedChain; }
    PymSubAllocation getFreeChain() const { return d_pfreeChain; }
    PymAllocationBlock* getNext() const { return d_pnext; }
    /// The block's number in the order of creation, from 0, never reused while the server runs.
    std::uint32_t serial() const { return d_serial; }
    /// The first client entry when given null, otherwise the entry's successor.
    PymClient* getNextClient(PymClient* pclient);

    /// Index upkeep, called by the region's setters: a free region's size changed, an
    /// allocated region's time stamp changed from `oldTime`.
    void freeSizeChanged(PymRegionRecord* precord, std::uint32_t oldSize);
    void timeChanged(PymRegionRecord* precord, std::int32_t oldTime);

    /// The processes that have mapped this segment.
    PymClientList d_clientList;
    /// Entries of processes that have ended, out of d_clientList, whose references are still
    /// to be dropped (linked through d_pnext; owned by the block).
    PymClient* d_pendingEnds = nullptr;
    /// The next block with pending ends (pym_client_ends.cpp).
    PymAllocationBlock* d_pnextWithEnds = nullptr;

  private:
    friend class PymAllocationBlockList;  // its links, its number and the list itself

    void insertInChain(PymSubAllocation region, PymSubAllocation* pchain);
    void removeFromChain(PymSubAllocation region, PymSubAllocation* pchain);
    /// Merges a region just put into the free chain with adjacent free regions.
    void updateFreeChain(PymSubAllocation region);
    /// Tells the list that d_maxFree has changed.
    void noteMaxFree(std::uint32_t oldMaxFree);
    /// A new record for a header at `address`, in no chain.
    PymSubAllocation makeRegion(PymAddressWord address);
    /// Destroys a header that a merge has swallowed.
    static void dropRegion(PymSubAllocation region);
    void enterIndices(PymRegionRecord* precord, PymRegionRecord::Chain chain);
    void leaveIndices(PymRegionRecord* precord);
    void addReleaseTime(PymRegionRecord* precord, std::int32_t time);
    /// The first allocated region behind `region` in address order, or null.
    PymSubAllocation allocatedBehind(PymSubAllocation region) const;
    void removeReleaseTime(PymRegionRecord* precord, std::int32_t time);

    PymAllocationBlock* d_pprevious = nullptr;
    PymAllocationBlock* d_pnext = nullptr;
    PymSubAllocation d_pallocatedChain;
    PymSubAllocation d_pfreeChain;
    std::uint32_t d_maxFree = 0;
    std::uint32_t d_oldestReleased = 0;
    std::uint32_t d_serial = 0;
    /// The list that holds the block, told when d_maxFree changes; none for a block of its own.
    PymAllocationBlockList* d_plist = nullptr;

    pym::store::FreeIndex d_freeIndex;
    std::map<std::uint32_t, std::uint32_t> d_freeSizes;  ///< size -> number of free regions
    /// The allocated chain's last header; with the memory order of the headers it places a
    /// region in the chain without a walk.
    PymSubAllocation d_pallocatedTail;
    pym::store::RecordIndex d_allocatedIndex;
    pym::store::AddressIndex d_releasedIndex;     ///< allocated, time stamp neither 0 nor -1
    /// Release time -> regions released then: what d_oldestReleased is the least of.
    std::map<std::uint32_t, std::uint32_t> d_releaseTimes;
};
