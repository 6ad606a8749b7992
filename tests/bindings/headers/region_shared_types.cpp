// region.h as a C++17 or C++20 program sees it: plain data and atomics are welcome.
#include <norvanepym/region.h>

#include <atomic>
#include <cstdint>

struct Counters {
    std::atomic<std::uint32_t> hits;
    std::int32_t owner;
    char label[24];
};

int main() try {
    auto counters = norvanepym::Region<Counters>::findOrConstruct(
        "headers.counters", [](Counters& c) { c.owner = 1; });
    counters->hits.fetch_add(1);
    return 0;
} catch (const norvanepym::RegionError& e) {
    return e.code() == Pym::Error::none ? 1 : 2;
}
