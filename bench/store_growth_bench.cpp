// store_growth_bench.cpp - what the server's requests cost as the store grows, against a plain
// hash map doing the same bookkeeping, in the same run.
//
// For each store size (10^2 to 10^6 regions of 64 bytes, named "store.region.N" and held by one
// client) the server halves are served in this process, without the channel: allocate of a new
// name, attach, query, attach followed by release, and the end of a client holding 10 references
// and one holding a reference to every region. The baseline is std::unordered_map with a
// std::vector of pids per region and malloc'd data: the least any server must do. Every
// operation is timed on its own; the counters give its median and 99th percentile in ns, and
// for the store, the server's heap and segment bytes per region. CPU time is the benchmark's own
// column. At 10^5 and more, the end of a client holding every region is also dropped in slices
// as the server drops them, reporting the longest slice by the clock and by the thread's CPU.
// Usage: store_growth_bench [--max=N] plus Google Benchmark's flags.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_latencies.h"
#include "bench_options.h"
#include "norvanepym/pym_server.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_client_ends.h"
#include "store/pym_store.h"

namespace {

constexpr int holder = 1001;  // the client that holds every region
constexpr int visitor = 1002;
constexpr std::uint32_t regionSize = 64;

std::string nameOf(std::int64_t i) {
    return std::string("store.region.").append(std::to_string(i));
}

// ---- the store ----

PymAllIpcParms request(std::int32_t op, const std::string& name, int pid) {
    PymAllIpcParms b{};
    b.header.op = op;
    std::memcpy(b.header.name, name.c_str(), std::min(name.size(), sizeof b.header.name - 1));
    switch (op) {
        case PymAllIpcParms::opAllocate:
        case PymAllIpcParms::opAttach:
            b.allocate.pid = pid;
            b.allocate.sharedMemorySize = regionSize;
            break;
        case PymAllIpcParms::opRelease:
            b.release.pid = pid;
            break;
        default:
            break;
    }
    return b;
}

struct Store {
    std::int64_t count = -1;
    std::int64_t next = 0;  // the next new name
    double heapPerRegion = 0;
    double segmentPerRegion = 0;

    void fill(std::int64_t n) {
        if (count == n)
            return;
        pym::store::reset();
        malloc_trim(0);
        const std::size_t heapBefore = mallinfo2().uordblks;
        for (std::int64_t i = 0; i < n; ++i) {
            PymAllIpcParms b = request(PymAllIpcParms::opAllocate, nameOf(i), holder);
            Pym::serve(&b);
            PymAllIpcParms c{};
            c.complete.op = PymAllIpcParms::opComplete;
            c.complete.serverSharedMemory = b.allocate.serverSharedMemory;
            c.complete.pid = holder;
            Pym::serve(&c);
        }
        heapPerRegion = static_cast<double>(mallinfo2().uordblks - heapBefore) / n;
        segmentPerRegion =
            static_cast<double>(pym::store::blockList().mappedBytes()) / static_cast<double>(n);
        count = n;
        next = n;
    }
    void report(benchmark::State& state) const {
        state.counters["heap_B_per_region"] = heapPerRegion;
        state.counters["segment_B_per_region"] = segmentPerRegion;
    }
};
Store s_store;

void storeAllocate(benchmark::State& state) {
    s_store.fill(state.range(0));
    pymbench::Latencies latencies;
    for (auto _ : state) {
        PymAllIpcParms b = request(PymAllIpcParms::opAllocate, nameOf(s_store.next++), holder);
        latencies.time([&] { Pym::serve(&b); });
        if (b.allocate.status != Pym::doesNotExist || !b.allocate.serverSharedMemory)
            state.SkipWithError("allocate failed");
    }
    s_store.count = -1;  // the store grew: fill again next time
    latencies.report(state);
    s_store.report(state);
}

void storeAttach(benchmark::State& state) {
    s_store.fill(state.range(0));
    pymbench::Latencies latencies;
    std::int64_t i = 0;
    for (auto _ : state) {
        PymAllIpcParms b =
            request(PymAllIpcParms::opAttach, nameOf((i++ * 7919) % state.range(0)), visitor);
        latencies.time([&] { Pym::serve(&b); });
        if (b.allocate.status != Pym::exists)
            state.SkipWithError("attach failed");
    }
    Pym::releaseAll(visitor);
    latencies.report(state);
}

void storeQuery(benchmark::State& state) {
    s_store.fill(state.range(0));
    pymbench::Latencies latencies;
    std::int64_t i = 0;
    for (auto _ : state) {
        PymAllIpcParms b =
            request(PymAllIpcParms::opQuery, nameOf((i++ * 7919) % state.range(0)), 0);
        latencies.time([&] { Pym::serve(&b); });
        if (b.query.status != Pym::exists)
            state.SkipWithError("query failed");
    }
    latencies.report(state);
}

void storeAttachRelease(benchmark::State& state) {
    s_store.fill(state.range(0));
    pymbench::Latencies latencies;
    std::int64_t i = 0;
    for (auto _ : state) {
        PymAllIpcParms a =
            request(PymAllIpcParms::opAttach, nameOf((i++ * 7919) % state.range(0)), visitor);
        PymAllIpcParms r = request(PymAllIpcParms::opRelease, "", visitor);
        latencies.time([&] {
            Pym::serve(&a);
            r.release.serverSharedMemory = a.allocate.serverSharedMemory;
            Pym::serve(&r);
        });
    }
    Pym::releaseAll(visitor);
    latencies.report(state);
}

// The end of a client: the visitor attaches `held` regions, then ends.
void storeClientEnd(benchmark::State& state, std::int64_t held) {
    s_store.fill(state.range(0));
    held = std::min(held, state.range(0));
    pymbench::Latencies latencies;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::int64_t k = 0; k < held; ++k) {
            PymAllIpcParms b =
                request(PymAllIpcParms::opAttach, nameOf((k * 7919) % state.range(0)), visitor);
            Pym::serve(&b);
        }
        state.ResumeTiming();
        latencies.time([&] { Pym::releaseAll(visitor); });
    }
    state.counters["references"] = static_cast<double>(held);
    latencies.report(state);
}

std::int64_t nowNs() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
std::int64_t threadCpuNs() {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The end of a client that references every region, dropped in slices as the server drops
// it: the first 256 references when the end is found, then slices of up to 250 us (those of an
// idle server; a request that comes ends one within 16 references). `isLastHolder`: the holder
// itself ends, and every region is released. Reported: the number of slices and the longest,
// by the clock and by the thread's CPU time (the difference is the machine's).
void storeClientEndInSlices(benchmark::State& state, bool isLastHolder) {
    using pym::store::WorkBudget;
    s_store.fill(state.range(0));
    const int ended = isLastHolder ? holder : visitor;
    double longestWall = 0, longestCpu = 0, slices = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!isLastHolder)
            for (std::int64_t k = 0; k < state.range(0); ++k) {
                PymAllIpcParms b = request(PymAllIpcParms::opAttach, nameOf(k), visitor);
                Pym::serve(&b);
            }
        state.ResumeTiming();
        pym::store::beginEnd(ended, pym::store::now());
        for (bool isFirst = true;; isFirst = false) {
            const std::int64_t wall0 = nowNs(), cpu0 = threadCpuNs();
            const bool isLeft = pym::store::dropEndedRefs(
                isFirst ? WorkBudget(256, std::chrono::nanoseconds(0))
                        : WorkBudget(WorkBudget::checkInterval, std::chrono::microseconds(250)));
            longestWall = std::max(longestWall, static_cast<double>(nowNs() - wall0));
            longestCpu = std::max(longestCpu, static_cast<double>(threadCpuNs() - cpu0));
            ++slices;
            if (!isLeft)
                break;
        }
    }
    if (isLastHolder)
        s_store.count = -1;  // every region released: fill again next time
    state.counters["references"] = static_cast<double>(state.range(0));
    state.counters["slices"] = slices / static_cast<double>(state.iterations());
    state.counters["longest_slice_us"] = longestWall / 1e3;
    state.counters["longest_slice_cpu_us"] = longestCpu / 1e3;
}

// ---- the baseline: a hash map and malloc ----

struct BaselineRegion {
    void* data;
    std::uint32_t size;
    std::int32_t timeReleased;
    std::vector<int> pids;
};
struct Baseline {
    std::int64_t count = -1;
    std::int64_t next = 0;
    std::unordered_map<std::string, BaselineRegion> regions;
    std::unordered_map<int, std::vector<BaselineRegion*>> byClient;

    void clear() {
        for (auto& [name, r] : regions)
            std::free(r.data);
        regions.clear();
        byClient.clear();
    }
    BaselineRegion* allocate(const std::string& name, int pid) {
        auto [it, isNew] = regions.try_emplace(name);
        if (isNew)
            it->second = BaselineRegion{std::malloc(regionSize), regionSize, -1, {}};
        attachTo(it->second, pid);
        return &it->second;
    }
    void attachTo(BaselineRegion& r, int pid) {
        if (std::find(r.pids.begin(), r.pids.end(), pid) == r.pids.end()) {
            r.pids.push_back(pid);
            byClient[pid].push_back(&r);
        }
        r.timeReleased = 0;
    }
    void release(BaselineRegion& r, int pid) {
        auto it = std::find(r.pids.begin(), r.pids.end(), pid);
        if (it == r.pids.end())
            return;
        r.pids.erase(it);
        auto& mine = byClient[pid];
        mine.erase(std::find(mine.begin(), mine.end(), &r));
        if (r.pids.empty())
            r.timeReleased = 1;
    }
    void end(int pid) {
        auto it = byClient.find(pid);
        if (it == byClient.end())
            return;
        for (BaselineRegion* r : it->second) {
            r->pids.erase(std::find(r->pids.begin(), r->pids.end(), pid));
            if (r->pids.empty())
                r->timeReleased = 1;
        }
        byClient.erase(it);
    }
    void fill(std::int64_t n) {
        if (count == n)
            return;
        clear();
        for (std::int64_t i = 0; i < n; ++i)
            allocate(nameOf(i), holder);
        count = next = n;
    }
};
Baseline s_baseline;

void baselineAllocate(benchmark::State& state) {
    s_baseline.fill(state.range(0));
    pymbench::Latencies latencies;
    for (auto _ : state) {
        const std::string name = nameOf(s_baseline.next++);
        latencies.time([&] { benchmark::DoNotOptimize(s_baseline.allocate(name, holder)); });
    }
    s_baseline.count = -1;
    latencies.report(state);
}

void baselineAttach(benchmark::State& state) {
    s_baseline.fill(state.range(0));
    pymbench::Latencies latencies;
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string name = nameOf((i++ * 7919) % state.range(0));
        latencies.time(
            [&] { s_baseline.attachTo(s_baseline.regions.find(name)->second, visitor); });
    }
    s_baseline.end(visitor);
    latencies.report(state);
}

void baselineQuery(benchmark::State& state) {
    s_baseline.fill(state.range(0));
    pymbench::Latencies latencies;
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string name = nameOf((i++ * 7919) % state.range(0));
        latencies.time([&] { benchmark::DoNotOptimize(s_baseline.regions.find(name)); });
    }
    latencies.report(state);
}

void baselineAttachRelease(benchmark::State& state) {
    s_baseline.fill(state.range(0));
    pymbench::Latencies latencies;
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string name = nameOf((i++ * 7919) % state.range(0));
        latencies.time([&] {
            BaselineRegion& r = s_baseline.regions.find(name)->second;
            s_baseline.attachTo(r, visitor);
            s_baseline.release(r, visitor);
        });
    }
    latencies.report(state);
}

void baselineClientEnd(benchmark::State& state, std::int64_t held) {
    s_baseline.fill(state.range(0));
    held = std::min(held, state.range(0));
    pymbench::Latencies latencies;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::int64_t k = 0; k < held; ++k)
            s_baseline.attachTo(
                s_baseline.regions.find(nameOf((k * 7919) % state.range(0)))->second, visitor);
        state.ResumeTiming();
        latencies.time([&] { s_baseline.end(visitor); });
    }
    state.counters["references"] = static_cast<double>(held);
    latencies.report(state);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t max = pymbench::takeNumberOption(argc, argv, "--max=", 1'000'000);
    pym::store::setMemoryCeiling(~std::uint64_t{0});
    // Grouped by size, so that each store is filled once for all its benchmarks.
    for (std::int64_t n = 100; n <= max; n *= 10) {
        const std::int64_t ops = std::min<std::int64_t>(20000, std::max<std::int64_t>(n, 2000));
        auto add = [&](const char* name, auto f, std::int64_t iterations) {
            benchmark::RegisterBenchmark(name, f)
                ->Arg(n)
                ->Iterations(iterations)
                ->Unit(benchmark::kNanosecond);
        };
        add("store/attach", storeAttach, ops);
        add("baseline/attach", baselineAttach, ops);
        add("store/query", storeQuery, ops);
        add("baseline/query", baselineQuery, ops);
        add("store/attach+release", storeAttachRelease, ops);
        add("baseline/attach+release", baselineAttachRelease, ops);
        add(
            "store/end_of_client_10_refs", [](benchmark::State& s) { storeClientEnd(s, 10); }, 200);
        add(
            "baseline/end_of_client_10_refs", [](benchmark::State& s) { baselineClientEnd(s, 10); },
            200);
        add(
            "store/end_of_client_all_refs",
            [](benchmark::State& s) { storeClientEnd(s, s.range(0)); }, n >= 100000 ? 3 : 20);
        add(
            "baseline/end_of_client_all_refs",
            [](benchmark::State& s) { baselineClientEnd(s, s.range(0)); }, n >= 100000 ? 3 : 20);
        if (n >= 100000) {
            add(
                "store/end_in_slices_others_hold",
                [](benchmark::State& s) { storeClientEndInSlices(s, false); }, 1);
            add(
                "store/end_in_slices_last_holder",
                [](benchmark::State& s) { storeClientEndInSlices(s, true); }, 1);
        }
        add("store/allocate", storeAllocate, 2000);
        add("baseline/allocate", baselineAllocate, 2000);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
