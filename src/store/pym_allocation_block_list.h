// pym_allocation_block_list.h - the server's blocks and the choice of a block for a new region.
//
// findFree looks for a block with room, then frees regions released longer ago than the memory
// time-out, and last makes a new segment, unless the segments would then map more than the
// memory ceiling. Blocks are kept in creation order. A block that a reclaim has left without any
// allocated region is given back to the system, except the first.
#pragma once

#include <cstdint>
#include <map>

#include "store/pym_allocation_block.h"

namespace pym::store {

/// A block's d_maxFree, the measure of the block index.
struct BlockRoom {
    std::uint32_t operator()(const PymAllocationBlock* pblock) const {
        return pblock->getMaxFree();
    }
};
/// Every block by its number of creation (its place in the list), each node knowing the largest
/// d_maxFree below it: the first block with room in one descent.
using BlockIndex = LargestBelowTree<std::uint32_t, PymAllocationBlock*, BlockRoom>;

}  // namespace pym::store

class PymAllocationBlockList {
  public:
    /// Size of a new segment; a larger request gets a segment of its size plus a header.
    static std::uint32_t s_defaultSegmentSize;
    static constexpr std::uint32_t initialDefaultSegmentSize = 0x100000;

    PymAllocationBlockList() = default;
    /// Destroys every block.
    ~PymAllocationBlockList();
    PymAllocationBlockList(const PymAllocationBlockList&) = delete;
    PymAllocationBlockList& operator=(const PymAllocationBlockList&) = delete;

    /// A block that can hold a region of `size` bytes, or null when no segment could be made
    /// (also when the size and a header do not fit 32 bits).
    PymAllocationBlock* findFree(std::uint32_t size);

    /// The allocated region whose data begins at `dataAddress` in any block, or null.
    PymSubAllocation findAllocated(PymAddressWord dataAddress) const;

    PymAllocationBlock* getHead() const { return d_phead; }
    /// Keeps the block index current; the block's d_maxFree has changed.
    void maxFreeChanged(PymAllocationBlock* pblock);

    /// Bytes of all segments the blocks map.
    std::uint64_t mappedBytes() const { return d_mappedBytes; }
    /// Whether the last findFree that found nothing was refused by the memory ceiling.
    bool wasRefusedByCeiling() const { return d_refusedByCeiling; }
    PymAllocationBlock* getTail() const { return d_ptail; }
    /// Destroys every block; with `unmap`, also the server's views of their segments.
    void clear(bool unmap);

  private:
    /// Unlinks a block, unmaps its segment and destroys it.
    void giveBack(PymAllocationBlock* pblock);

    PymAllocationBlock* d_phead = nullptr;
    PymAllocationBlock* d_ptail = nullptr;
    std::map<PymAddressWord, PymAllocationBlock*> d_byAddress;  ///< every block by its base
    std::uint64_t d_mappedBytes = 0;
    pym::store::BlockIndex d_bySerial;  ///< every block, in creation (and list) order
    std::uint32_t d_created = 0;        ///< blocks made so far
    bool d_refusedByCeiling = false;
};
