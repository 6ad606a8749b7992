// bench_latencies.h - every operation of a benchmark run timed on its own, reported as the run's
// median and 99th percentile in ns.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace pymbench {

class Latencies {
  public:
    template <class F>
    void time(F&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        d_ns.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::size_t count() const { return d_ns.size(); }
    /// Sets the counters median_ns and p99_ns.
    void report(benchmark::State& state) {
        if (d_ns.empty())
            return;
        std::sort(d_ns.begin(), d_ns.end());
        state.counters["median_ns"] = d_ns[d_ns.size() / 2];
        state.counters["p99_ns"] = d_ns[std::min(d_ns.size() - 1, d_ns.size() * 99 / 100)];
    }

  private:
    std::vector<double> d_ns;
};

}  // namespace pymbench
