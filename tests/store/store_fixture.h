// store_fixture.h - a fresh store per test, a clock the test sets, and a consistency check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/oru_trace.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_name_list.h"
#include "store/pym_store.h"
#include "store/pym_store_invariants.h"
#include "support/report_capture.h"

namespace pymtest {

constexpr std::uint32_t H = PymSubAllocation::headerSize;

/// The seconds the store's clock answers.
inline std::int64_t g_fakeNow = 1'700'000'000;
inline std::int64_t fakeClock() {
    return g_fakeNow;
}

/// Every byte of the block belongs to one header or one data area; both chains are sorted,
/// doubly linked and name this block; d_maxFree does not overstate; d_oldestReleased is
/// current: the store's own check (store/pym_store_invariants.h). Non-fatal.
inline void expectConsistent(const PymAllocationBlock& block) {
    EXPECT_EQ(pym::store::checkBlockLayout(block), "");
}

/// A fresh store with the fake clock; everything is torn down after the test.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pym::store::reset();
        g_fakeNow = 1'700'000'000;
        pym::store::setClock(fakeClock);
    }
    void TearDown() override {
        for (PymAllocationBlock* b = blocks().getHead(); b; b = b->getNext())
            expectConsistent(*b);
        pym::store::reset();
    }

    static PymAllocationBlockList& blocks() { return pym::store::blockList(); }
    static PymHashTable& table() { return pym::store::hashTable(); }
    static std::int32_t now() { return static_cast<std::int32_t>(g_fakeNow); }

    static int blockCount() {
        int n = 0;
        for (PymAllocationBlock* b = blocks().getHead(); b; b = b->getNext())
            ++n;
        return n;
    }

    /// What the allocate request does for a new name: a block, a region, the name.
    static PymSubAllocation allocateNamed(const char* name, std::uint32_t size) {
        int index = 0;
        if (PymSubAllocation existing = table().find(name, &index))
            return existing;
        PymAllocationBlock* block = blocks().findFree(size);
        if (!block)
            return PymSubAllocation();
        PymSubAllocation r = block->allocate(size);
        if (r)
            table().add(name, index, r);
        return r;
    }
    static PymSubAllocation findNamed(const char* name) {
        int index = 0;
        return table().find(name, &index);
    }
};

/// A standalone block of regions laid out exactly: regions[i] bytes each, in address order,
/// those marked free given back, the rest in use. No names.
class BlockLayout {
  public:
    struct Region {
        std::uint32_t size;
        bool isFree;
    };
    /// A fresh segment of `segmentSize` bytes: one free region.
    explicit BlockLayout(std::uint32_t segmentSize) : d_block(new PymAllocationBlock(segmentSize)) {
        if (d_block->getAddress())
            d_block->format();
    }
    explicit BlockLayout(const std::vector<Region>& regions) {
        std::uint32_t total = 0;
        for (const Region& r : regions)
            total += H + r.size;
        d_block = new PymAllocationBlock(total);
        if (!d_block->getAddress())
            return;
        d_block->format();
        for (const Region& r : regions)
            d_regions.push_back(d_block->allocate(r.size));
        for (std::size_t i = 0; i < regions.size(); ++i)
            if (regions[i].isFree)
                d_block->free(d_regions[i]);
        for (PymSubAllocation r = d_block->getAllocatedChain(); r; r = r.getNext())
            r.setTimeReleased(PymSubAllocation::inUse);
        d_block->updateOldestReleased();
    }
    ~BlockLayout() {
        void* view = d_block->getAddress();
        delete d_block;
        if (view)
            pym::platform::unmapView(view);
    }
    BlockLayout(const BlockLayout&) = delete;
    BlockLayout& operator=(const BlockLayout&) = delete;

    PymAllocationBlock& block() { return *d_block; }
    PymSubAllocation region(std::size_t i) const { return d_regions[i]; }
    std::uint32_t offsetOf(PymSubAllocation r) const {
        return static_cast<std::uint32_t>(r.address() -
                                          reinterpret_cast<PymAddressWord>(d_block->getAddress()));
    }
    std::vector<std::uint32_t> freeSizes() const {
        std::vector<std::uint32_t> sizes;
        for (PymSubAllocation r = d_block->getFreeChain(); r; r = r.getNext())
            sizes.push_back(r.getSize());
        return sizes;
    }

  private:
    PymAllocationBlock* d_block;
    std::vector<PymSubAllocation> d_regions;
};

/// Records carry the label and the source, so tests match "label source message".
inline constexpr std::uint32_t storeTraceFields = OruTrace::fieldFunction | OruTrace::fieldSource;

}  // namespace pymtest
