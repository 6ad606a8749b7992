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

/// Node upkeep of the block index: each node knows the largest d_maxFree in its subtree, so the
/// first block in creation order with more room than a size is found in one descent.
template <class NodeCItr, class NodeItr, class CmpFn, class Alloc>
class LargestMaxFreeBelow {
  public:
    using metadata_type = std::uint32_t;

    void operator()(NodeItr it, NodeCItr end) {
        metadata_type largest = (*it)->second->getMaxFree();
        NodeItr left = it.get_l_child();
        NodeItr right = it.get_r_child();
        if (left != end && left.get_metadata() > largest)
            largest = left.get_metadata();
        if (right != end && right.get_metadata() > largest)
            largest = right.get_metadata();
        const_cast<metadata_type&>(it.get_metadata()) = largest;
    }

    /// The first block whose d_maxFree is greater than `size`, or null.
    PymAllocationBlock* firstAbove(std::uint32_t size) const {
        NodeCItr it = node_begin();
        const NodeCItr end = node_end();
        if (it == end || it.get_metadata() <= size)
            return nullptr;
        for (;;) {
            NodeCItr left = it.get_l_child();
            if (left != end && left.get_metadata() > size) {
                it = left;
                continue;
            }
            if ((*it)->second->getMaxFree() > size)
                return (*it)->second;
            it = it.get_r_child();
        }
    }

    virtual NodeCItr node_begin() const = 0;
    virtual NodeCItr node_end() const = 0;
    virtual ~LargestMaxFreeBelow() = default;
};

using BlockIndex = __gnu_pbds::tree<std::uint32_t, PymAllocationBlock*, std::less<std::uint32_t>,
                                    __gnu_pbds::rb_tree_tag, LargestMaxFreeBelow>;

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
};
