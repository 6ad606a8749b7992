// store_bench.cpp - cost of the store's block-level operations as the number of regions grows.
//
// Carving and freeing, finding a name and finding a region by its data address all go through
// indices, so these should stay flat; store_growth_bench measures whole requests.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

namespace {

// A store holding `count` named regions of `size` bytes; their data addresses.
std::vector<PymAddressWord> fillStore(int count, std::uint32_t size) {
    pym::store::reset();
    std::vector<PymAddressWord> addresses;
    for (int i = 0; i < count; ++i) {
        std::string name = "region" + std::to_string(i);
        int bucket = 0;
        pym::store::hashTable().find(name.c_str(), &bucket);
        PymAllocationBlock* block = pym::store::blockList().findFree(size);
        PymSubAllocation r = block->allocate(size);
        pym::store::hashTable().add(name.c_str(), bucket, r);
        addresses.push_back(r.dataAddress());
    }
    return addresses;
}

// Carving a region and giving it back, behind `count` regions in use.
void BM_AllocateAndFree(benchmark::State& state) {
    fillStore(static_cast<int>(state.range(0)), 64);
    for (auto _ : state) {
        PymAllocationBlock* block = pym::store::blockList().findFree(64);
        PymSubAllocation r = block->allocate(64);
        block->free(r);
    }
    pym::store::reset();
}
BENCHMARK(BM_AllocateAndFree)->Arg(10)->Arg(1000)->Arg(10000);

// Finding a name among `count`.
void BM_FindName(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    fillStore(count, 64);
    std::string name = "region" + std::to_string(count / 2);
    for (auto _ : state) {
        int bucket = 0;
        benchmark::DoNotOptimize(pym::store::hashTable().find(name.c_str(), &bucket));
    }
    pym::store::reset();
}
BENCHMARK(BM_FindName)->Arg(10)->Arg(1000)->Arg(10000);

// The validating look-up of a data address, as complete and release by address use it.
void BM_FindAllocated(benchmark::State& state) {
    std::vector<PymAddressWord> addresses = fillStore(static_cast<int>(state.range(0)), 64);
    PymAddressWord last = addresses.back();
    for (auto _ : state)
        benchmark::DoNotOptimize(pym::store::blockList().findAllocated(last));
    pym::store::reset();
}
BENCHMARK(BM_FindAllocated)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
