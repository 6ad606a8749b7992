// pym_allocation_block.h - one segment managed as a heap of named regions.
//
// The block keeps two chains of region headers, allocated and free, both sorted by address,
// and two numbers that let the block list pass over it without walking them: d_maxFree, its
// record of its largest free region (never above the truth, sometimes below), and
// d_oldestReleased, the smallest release time among its allocated regions (0: none).
#pragma once

#include <cstdint>

#include "primitives/pym_shared_memory.h"
#include "store/pym_client_list.h"
#include "store/pym_sub_allocation.h"

class PymAllocationBlock : public PymSharedMemory {
  public:
    /// Makes the segment; the chains stay empty until format() lays out its first header.
    explicit PymAllocationBlock(std::uint32_t segmentSize);
    /// Frees the client references of its regions; the segment stays mapped.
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
    /// Removes the region's name and puts it back into the free chain, merged with its free
    /// neighbours.
    void free(PymSubAllocation region);
    /// Frees regions released before `cutOffTime`, from the lowest address, until a free region
    /// of `sizeNeeded` bytes exists. 1 when there is still none, 0 otherwise.
    int freeEnoughReleasedMemory(std::int32_t cutOffTime, std::uint32_t sizeNeeded);

    void insertInChain(PymSubAllocation region, PymSubAllocation* pchain);
    void removeFromChain(PymSubAllocation region, PymSubAllocation* pchain);
    /// Merges a region just put into the free chain with adjacent free regions.
    void updateFreeChain(PymSubAllocation region);
    void updateOldestReleased();

    /// The allocated region whose data begins at `dataAddress`, or null. Reads only headers of
    /// this block's chain, so any address may be asked about.
    PymSubAllocation findAllocated(PymAddressWord dataAddress) const;
    /// Whether `address` lies inside the segment.
    bool contains(PymAddressWord address) const;

    std::uint32_t getMaxFree() const { return d_maxFree; }
    std::uint32_t getOldestReleased() const { return d_oldestReleased; }
    PymSubAllocation getAllocatedChain() const { return d_pallocatedChain; }
    PymSubAllocation getFreeChain() const { return d_pfreeChain; }
    PymAllocationBlock* getNext() const { return d_pnext; }
    /// The first client entry when given null, otherwise the entry's successor.
    PymClient* getNextClient(PymClient* pclient);

    PymAllocationBlock* d_pprevious = nullptr;
    PymAllocationBlock* d_pnext = nullptr;
    /// The processes that have mapped this segment.
    PymClientList d_clientList;
    PymSubAllocation d_pallocatedChain;
    PymSubAllocation d_pfreeChain;
    std::uint32_t d_maxFree = 0;
    std::uint32_t d_oldestReleased = 0;
};
