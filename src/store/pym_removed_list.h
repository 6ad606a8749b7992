// pym_removed_list.h - regions whose name was removed while processes still held them.
//
// Removing a name takes it out of the name table at once: attach, query and the prefix scan no
// longer see it, and a new allocate of the name makes a new region. A region that nobody holds
// is freed in the same step. One that processes still hold stays where it is, at their
// addresses, until the last of them releases it or ends; then it is freed at once instead of
// being released for the reclaim. This list keeps each such region with its former name, for the
// dump and the listing, in address order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "store/pym_sub_allocation.h"

class PymRemovedList {
  public:
    struct Entry {
        PymSubAllocation region;
        std::string name;  ///< the name the region bore
        /// Entries made before this one (while the server runs): a walk in slices passes over
        /// entries newer than its start, whose regions it may have met by their name.
        std::uint64_t serial = 0;
    };
    using Entries = std::map<PymAddressWord, Entry>;

    PymRemovedList() = default;
    PymRemovedList(const PymRemovedList&) = delete;
    PymRemovedList& operator=(const PymRemovedList&) = delete;

    /// Removes the name of `region`, which the name table holds: a region nobody holds is freed
    /// at once, one still held is kept here, marked removed, until its last holder lets go.
    void remove(PymSubAllocation region);
    /// Forgets a removed region that is being freed (PymAllocationBlock::free).
    void forget(PymSubAllocation region);

    const Entries& entries() const { return d_entries; }
    /// The serial the next entry gets.
    std::uint64_t nextSerial() const { return d_made; }
    std::size_t size() const { return d_entries.size(); }
    /// Forgets every entry, for a store emptied whole.
    void clear() { d_entries.clear(); }

  private:
    Entries d_entries;
    std::uint64_t d_made = 0;
};
