// reclaim.cpp - released regions keep their name and contents until space is needed.
//
// A region that is released stays in the store, contents and all: asking for its name again
// finds it. Only when an allocation finds no room does the server free regions released longer
// ago than the memory time-out. releaseNow marks a region so that the first such reclaim takes
// it. This program sets the memory time-out to 0 for the demonstration and restores it.
#include <norvanepym/pym.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t bigSize = 600 * 1024;  // more than half of a default segment

bool filledWith(const void* region, char byte, std::size_t size) {
    const char* p = static_cast<const char*>(region);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != byte)
            return false;
    return true;
}

}  // namespace

int main() {
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "reclaim: cannot reach the server\n");
        return 1;
    }
    std::string prefix = "example.reclaim." + std::to_string(getpid()) + ".";
    std::string first = prefix + "first", second = prefix + "second";
    int oldTimeout = Pym::memoryTimeout(0);

    Pym::Status status;
    void* region = Pym::allocate(first.c_str(), bigSize, &status);
    if (!region || status != Pym::doesNotExist) {
        std::fprintf(stderr, "reclaim: cannot create %s\n", first.c_str());
        return 1;
    }
    std::memset(region, 'A', bigSize);
    Pym::complete(region);
    Pym::release(region);  // nobody uses it now: released, but kept
    std::printf("released %s\n", first.c_str());

    region = Pym::allocate(first.c_str(), bigSize, &status);
    bool kept = region && status == Pym::exists && filledWith(region, 'A', bigSize);
    std::printf("asked again: %s\n", kept ? "found, contents kept" : "NOT found");
    Pym::releaseNow(region);  // released, and first in line for a reclaim

    // A second large region does not fit beside the first: the server reclaims the first (if
    // no other segment has room) instead of making a new segment.
    void* other = Pym::allocate(second.c_str(), 900 * 1024, &status);
    if (!other) {
        std::fprintf(stderr, "reclaim: cannot create %s\n", second.c_str());
        return 1;
    }
    Pym::complete(other);
    std::size_t size = 0;
    void* again = Pym::attach(first.c_str(), &size, &status);
    std::printf("after allocating %s: %s is %s\n", second.c_str(), first.c_str(),
                again ? "still kept (there was room elsewhere)" : "gone, its space reclaimed");
    if (again)
        Pym::releaseNow(again);
    Pym::releaseNow(other);
    Pym::memoryTimeout(oldTimeout);
    return kept ? 0 : 1;
}
