// listing.h - what `pymctl ls` shows: the regions and segments of one dump, as rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump_report.h"

namespace pymctl {

enum class RegionState { beingInitialized, inUse, released };

struct RegionRow {
    std::string name;
    std::optional<std::uint32_t> requestedSize;  ///< from a query; none while being initialised
    std::uint32_t size = 0;  ///< bytes the region holds (may exceed the request)
    RegionState state = RegionState::inUse;
    std::int32_t timeReleased = 0;  ///< as the header holds it
    std::vector<int> clientPids;    ///< one per reference
    int segment = 0;                ///< index into Listing::segments
};

struct SegmentRow {
    int index = 0;
    DumpAddress base = 0;           ///< server address of the segment's first byte
    std::uint64_t size = 0;         ///< bytes of the segment
    std::uint64_t freeBytes = 0;    ///< data bytes of its free regions
    std::uint32_t largestFree = 0;  ///< largest free region
    int regions = 0;                ///< allocated regions
    std::vector<int> clientPids;    ///< client processes on the segment's list
};

struct Listing {
    std::vector<RegionRow> regions;  ///< sorted by name
    std::vector<SegmentRow> segments;
};

/// Bytes of a region header as this build lays it out; a dump of a segment with at least two
/// regions tells the server's own, which is then used instead.
std::uint32_t defaultRegionHeaderBytes();

/// The regions whose names begin with `prefix`, and every segment.
Listing buildListing(const DumpReport& report, std::string_view prefix);

/// "being initialised", "in use", "released"; and the JSON spellings.
std::string_view stateText(RegionState state);
std::string_view stateJson(RegionState state);
/// A release time as UTC ISO 8601; time 1 (releaseNow) as "releaseNow".
std::string releaseTimeText(std::int32_t timeReleased);

std::string formatTable(const Listing& listing);
std::string formatJson(const Listing& listing, std::string_view sharedResourceName);

}  // namespace pymctl
