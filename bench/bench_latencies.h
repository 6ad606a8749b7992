// bench_latencies.h - the figures the benchmarks give of many timed calls: a quantile of sorted
// times, a histogram that client processes fill in shared memory, the loop that drives calls
// into it, per-call times as Google Benchmark counters, and ratios noted once a repetition.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_processes.h"

namespace pymbench {

/// Where the `q`-quantile (0.5, 0.99, 0.999) of `n` sorted values lies: index n * q, counted in
/// thousandths so that 0.99 of 100 values is the 99th, never past the last.
inline std::size_t rankOf(std::size_t n, double q) {
    const auto thousandths = static_cast<std::size_t>(std::llround(q * 1000));
    return n == 0 ? 0 : std::min(n - 1, n * thousandths / 1000);
}

/// The `q`-quantile of `sorted` (ascending); 0 when it is empty.
template <class T>
double quantileOf(const std::vector<T>& sorted, double q) {
    return sorted.empty() ? 0 : static_cast<double>(sorted[rankOf(sorted.size(), q)]);
}

/// A latency histogram of plain words, so that client processes can fill it in shared memory
/// (sharedArray) and the parent merge theirs: 32 buckets per power of two of nanoseconds.
struct Histogram {
    static constexpr int perOctave = 32;
    static constexpr int buckets = 40 * perOctave;
    std::uint64_t counts[buckets];
    std::uint64_t calls;

    void add(std::int64_t ns) {
        const double octave = std::log2(static_cast<double>(std::max<std::int64_t>(ns, 1)));
        ++counts[std::clamp(static_cast<int>(octave * perOctave), 0, buckets - 1)];
        ++calls;
    }
    void merge(const Histogram& other) {
        for (int i = 0; i < buckets; ++i)
            counts[i] += other.counts[i];
        calls += other.calls;
    }
    /// The middle of the bucket that holds the `q`-quantile, in microseconds; 0 when empty.
    double quantileUs(double q) const {
        const auto wanted = static_cast<std::uint64_t>(q * static_cast<double>(calls));
        std::uint64_t seen = 0;
        for (int i = 0; i < buckets; ++i) {
            seen += counts[i];
            if (seen > wanted)
                return std::exp2((i + 0.5) / perOctave) / 1000.0;
        }
        return 0;
    }
};

/// Runs `call` back to back for `seconds` or, `isSpaced`, one call every millisecond (on the
/// clock's grid, whatever a call took), each call's time into `h`.
template <class Call>
void drive(Call&& call, double seconds, bool isSpaced, Histogram& h) {
    const std::int64_t end = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    std::int64_t next = nowNs();
    while (nowNs() < end) {
        if (isSpaced) {
            next += 1'000'000;
            sleepUntil(next);
        }
        const std::int64_t before = nowNs();
        call();
        h.add(nowNs() - before);
    }
}

/// Every operation of a Google Benchmark run timed on its own, reported as the run's median and
/// 99th percentile in ns.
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
        state.counters["median_ns"] = quantileOf(d_ns, 0.5);
        state.counters["p99_ns"] = quantileOf(d_ns, 0.99);
    }

  private:
    std::vector<double> d_ns;
};

/// Ratios noted once a repetition under a name, printed at the end as min / median / max of
/// each, in the order of their names.
class Ratios {
  public:
    void note(const std::string& what, double value) { d_values[what].push_back(value); }
    /// The names in a column `nameWidth` wide, each value `valueWidth` wide.
    void print(int nameWidth, int valueWidth) {
        std::printf("\nratios, one value per repetition (min / median / max):\n");
        for (auto& [what, values] : d_values) {
            std::sort(values.begin(), values.end());
            std::printf("  %-*s %*.2f / %*.2f / %*.2f\n", nameWidth, what.c_str(), valueWidth,
                        values.front(), valueWidth, quantileOf(values, 0.5), valueWidth,
                        values.back());
        }
    }

  private:
    std::map<std::string, std::vector<double>> d_values;
};

}  // namespace pymbench
