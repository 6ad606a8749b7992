// pym_store_invariants.cpp - the walk that checks the store (see the header for what holds).
#include "store/pym_store_invariants.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "store/pym_allocation_block.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_client_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_removed_list.h"
#include "store/pym_store.h"

namespace pym::store {
namespace {

// The text is cut to fit the buffer, terminator included, so a long message is shortened and not
// written past the end.
std::string describe(const char* what, const void* where) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (at %p)", what, where);
    return text;
}

// Collects one chain's headers; "" or what is wrong with it.
std::string walkChain(const PymAllocationBlock* pblock, PymSubAllocation head,
                      std::vector<PymSubAllocation>* pheaders) {
    const PymAddressWord base = reinterpret_cast<PymAddressWord>(pblock->getAddress());
    const PymAddressWord end = base + pblock->getSize();
    // Each region takes at least a header, which bounds the count: 4096 bytes with 32-byte headers
    // hold at most 128, so the limit is 129. The caller must pass an empty vector, since its size
    // is the counter.
    const std::size_t limit = pblock->getSize() / PymSubAllocation::headerSize + 1;
    PymSubAllocation previous;
    for (PymSubAllocation r = head; r; r = r.getNext()) {
        if (pheaders->size() > limit)
            return describe("chain does not end", r.bytes());
        // The whole header must fit, not just its first byte. Subtracting from the end avoids
        // adding to an address that is itself in doubt.
        if (r.address() < base || r.address() > end - PymSubAllocation::headerSize)
            return describe("header outside its segment", r.bytes());
        // `previous` is still null at the head, so this also demands that the head has no
        // predecessor.
        if (!(r.getPrevious() == previous))
            return describe("previous link broken", r.bytes());
        if (previous && previous.address() >= r.address())
            return describe("chain not sorted", r.bytes());
        if (r.getBlock() != pblock)
            return describe("header names another block", r.bytes());
        pheaders->push_back(r);
        previous = r;
    }
    return "";
}

// The layout of `pblock`, with its allocated regions in `pallocated`.
std::string checkLayout(const PymAllocationBlock* pblock,
                        std::vector<PymSubAllocation>* pallocated) {
    std::vector<PymSubAllocation>& allocated = *pallocated;
    std::vector<PymSubAllocation> freeRegions;
    std::string problem = walkChain(pblock, pblock->getAllocatedChain(), &allocated);
    // Walked only when the allocated chain is sound, so the first fault found is the one reported.
    if (problem.empty())
        problem = walkChain(pblock, pblock->getFreeChain(), &freeRegions);
    if (!problem.empty())
        return problem;

    std::vector<PymSubAllocation> all = allocated;
    all.insert(all.end(), freeRegions.begin(), freeRegions.end());
    // Each chain is sorted by itself, but allocated and free regions alternate in memory; the
    // tiling below needs them in one address order.
    std::sort(all.begin(), all.end(),
              [](PymSubAllocation a, PymSubAllocation b) { return a.address() < b.address(); });
    PymAddressWord at = reinterpret_cast<PymAddressWord>(pblock->getAddress());
    const PymAddressWord end = at + pblock->getSize();
    for (PymSubAllocation r : all) {
        // `at` is where the last region ended. With 32-byte headers, a region at 0x1000 with 96
        // bytes of data puts the next header at 0x1080. A gap, an overlap or a header present in
        // both chains all fail here.
        if (r.address() != at)
            return describe("headers do not tile the segment", r.bytes());
        // walkChain has shown that the header ends within the segment, so the subtraction can't
        // wrap. The test comes before `at` moves on, which keeps `at` from passing the end.
        if (r.getSize() > end - r.dataAddress())
            return describe("region overruns", r.bytes());
        at = r.endAddress();
    }
    // Catches a missing tail, and a segment of non-zero size whose chains are both empty.
    if (at != end)
        return describe("segment not covered to its end", pblock->getAddress());

    std::uint32_t largestFree = 0;
    for (PymSubAllocation r : freeRegions)
        largestFree = std::max(largestFree, r.getSize());
    // Only one direction is a fault: with a largest free region of 512, a d_maxFree of 256 passes
    // and 1024 is reported.
    if (pblock->getMaxFree() > largestFree)
        return describe("d_maxFree overstates", pblock);

    std::uint32_t oldest = 0;
    for (PymSubAllocation r : allocated) {
        const auto time = static_cast<std::uint32_t>(r.getTimeReleased());
        // 0 is a region in use and 0xFFFFFFFF is -1, one being initialised; neither is a release.
        // Release times 900 and 700 give 700, and no release at all gives 0. The comparison is
        // unsigned, so stamps past the signed range count as later.
        if (time != 0 && time != 0xFFFFFFFFu && (oldest == 0 || time < oldest))
            oldest = time;
    }
    if (pblock->getOldestReleased() != oldest)
        return describe("d_oldestReleased is not the least release time", pblock);
    return "";
}

std::string checkBlock(PymAllocationBlock* pblock, std::size_t* pallocatedCount) {
    std::vector<PymSubAllocation> allocated;
    // The layout comes first because the checks below trust the regions it collected.
    if (std::string problem = checkLayout(pblock, &allocated); !problem.empty())
        return problem;

    const PymHashTable& table = pym::store::hashTable();
    for (PymSubAllocation r : allocated) {
        PymHashElement* pelement = r.getHashElement();
        if (r.isRemoved()) {
            // Its name is gone; the removed list keeps it until its last holder lets go.
            auto it = pym::store::removedList().entries().find(r.address());
            // The head is tested rather than getNextClientRef, so a reference of an ended process
            // that still waits to be dropped is enough to keep the region.
            if (pelement || it == pym::store::removedList().entries().end() ||
                !(it->second.region == r) || !r.getClientRefHead())
                return describe("removed region not kept as removed", r.bytes());
        } else if (!pelement || !table.holds(PymHashTable::bucketOf(pelement->getName()), pelement) ||
            !(pelement->getSubAllocation() == r))
            return describe("region not named in its bucket", r.bytes());
        const std::int32_t time = r.getTimeReleased();
        std::set<int> pids;
        // getNextClientRef passes over ended processes, so the rules in this loop and the released
        // test after it bind live references only.
        for (PymClientRef* pref = r.getNextClientRef(nullptr); pref;
             pref = r.getNextClientRef(pref)) {
            if (pids.size() > 100000)
                return describe("reference list does not end", r.bytes());
            // Compares the client objects themselves: an entry for the same pid that is a
            // different object is a fault too.
            if (pblock->d_clientList.getClient(pref->getPid()) != pref->getClient())
                return describe("reference to a client not on the segment", r.bytes());
            if (!pids.insert(pref->getPid()).second)
                return describe("two references of one pid", r.bytes());
        }
        if (time != 0 && time != -1 && !pids.empty())
            return describe("released region still referenced", r.bytes());
    }
    // Removed regions have no name, so they are left out of the total that checkStore compares
    // with the name table.
    for (PymSubAllocation r : allocated)
        *pallocatedCount += r.isRemoved() ? 0 : 1;
    return "";
}

}  // namespace

std::string checkBlockLayout(const PymAllocationBlock& block) {
    std::vector<PymSubAllocation> allocated;
    return checkLayout(&block, &allocated);
}

// Blocks are checked first, which proves that each region counted has its own element in the
// table. The name walk then needs only the totals to agree to show that no name is left over.
std::string checkStore() {
    std::size_t allocatedCount = 0;
    for (PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
         pblock = pblock->getNext()) {
        std::string problem = checkBlock(pblock, &allocatedCount);
        if (!problem.empty())
            return problem;
    }
    std::size_t names = 0;
    const PymHashTable& table = pym::store::hashTable();
    for (int bucket = 0; bucket < PymHashTable::bucketCount; ++bucket) {
        PymHashElement* previous = nullptr;
        for (PymHashElement* p = table.getHead(bucket); p; p = p->getNext()) {
            if (p->getPrevious() != previous)
                return describe("name chain broken", p);
            if (PymHashTable::bucketOf(p->getName()) != bucket)
                return describe("name in the wrong bucket", p);
            // Also bounds the walk: with 3 named regions, the fourth name met is reported, even if
            // a chain loops.
            if (++names > allocatedCount)
                return describe("more names than regions", p);
            previous = p;
        }
    }
    if (names != allocatedCount)
        return "fewer names than regions";
    // The opposite direction to checkBlock, which goes from a marked region to its entry; this
    // goes from each entry to the mark.
    for (const auto& [address, entry] : pym::store::removedList().entries())
        if (!entry.region.isRemoved())
            return describe("a region on the removed list not marked removed", entry.region.bytes());
    return "";
}

}  // namespace pym::store
