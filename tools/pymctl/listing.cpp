// listing.cpp - rows of `pymctl ls` from a dump, and their table and JSON forms.
//
// A segment holds nothing but regions, each a header followed by its data, tiling it from its
// first byte. So a segment's base is its lowest header, its size the sum of headers and data,
// and the header size shows as the gap between two neighbours.
#include "listing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>

#include "norvanepym/pym.h"

namespace pymctl {
namespace {

struct Span {
    DumpAddress address;
    std::uint32_t size;
};

std::vector<Span> spansOf(const DumpBlock& block) {
    std::vector<Span> spans;
    for (const auto& r : block.allocated)
        spans.push_back({r.address, r.size});
    for (const auto& r : block.free)
        spans.push_back({r.address, r.size});
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.address < b.address; });
    return spans;
}

/// The header size the dump itself shows, or this build's when no segment has two regions.
std::uint64_t headerBytesOf(const DumpReport& report) {
    for (const DumpBlock& block : report.blocks) {
        std::vector<Span> spans = spansOf(block);
        if (spans.size() >= 2 && spans[1].address > spans[0].address + spans[0].size)
            return spans[1].address - spans[0].address - spans[0].size;
    }
    return defaultRegionHeaderBytes();
}

std::vector<int> distinct(const std::vector<int>& pids) {
    std::vector<int> out;
    for (int pid : pids)
        if (std::find(out.begin(), out.end(), pid) == out.end())
            out.push_back(pid);
    return out;
}

std::string hex(DumpAddress address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, static_cast<std::uint64_t>(address));
    return text;
}

std::string pidsText(const std::vector<int>& pids) {
    if (pids.empty())
        return "-";
    std::string out;
    for (int pid : pids) {
        if (!out.empty())
            out += ',';
        out += std::to_string(pid);
    }
    return out;
}

/// Left-aligned text columns, the last one unpadded.
std::string columns(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<bool>& rightAligned) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            bool last = i + 1 == row.size();
            std::string pad(widths[i] - row[i].size(), ' ');
            if (rightAligned[i])
                line += pad + row[i];
            else
                line += last ? row[i] : row[i] + pad;
            if (!last)
                line += "  ";
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

std::uint32_t defaultRegionHeaderBytes() {
    // next, previous, hashElement, clientRefList, block are address words; size,
    // requestedSize, timeReleased are 32-bit.
    return 5 * sizeof(PymAddressWord) + 3 * sizeof(std::uint32_t);
}

Listing buildListing(const DumpReport& report, std::string_view prefix) {
    Listing listing;
    std::uint64_t headerBytes = headerBytesOf(report);
    std::map<DumpAddress, std::pair<int, const DumpAllocatedRegion*>> regionAt;
    for (std::size_t i = 0; i < report.blocks.size(); ++i) {
        const DumpBlock& block = report.blocks[i];
        SegmentRow segment;
        segment.index = static_cast<int>(i);
        std::vector<Span> spans = spansOf(block);
        segment.base = spans.empty() ? 0 : spans.front().address;
        for (const Span& span : spans)
            segment.size += headerBytes + span.size;
        for (const auto& r : block.free) {
            segment.freeBytes += r.size;
            segment.largestFree = std::max(segment.largestFree, r.size);
        }
        segment.regions = static_cast<int>(block.allocated.size());
        segment.clientPids = block.clientPids;
        listing.segments.push_back(segment);
        for (const auto& r : block.allocated)
            regionAt[r.address] = {segment.index, &r};
    }
    for (const DumpNameEntry& entry : report.names) {
        if (!std::string_view(entry.name).starts_with(prefix))
            continue;
        RegionRow row;
        row.name = entry.name;
        auto found = regionAt.find(entry.region);
        if (found != regionAt.end()) {
            const DumpAllocatedRegion& region = *found->second.second;
            row.segment = found->second.first;
            row.size = region.size;
            row.timeReleased = region.timeReleased;
            row.clientPids = distinct(region.clientPids);
        } else {
            row.segment = -1;  // a name whose region the dump does not show
        }
        row.state = row.timeReleased == -1  ? RegionState::beingInitialized
                    : row.timeReleased == 0 ? RegionState::inUse
                                            : RegionState::released;
        listing.regions.push_back(std::move(row));
    }
    std::sort(listing.regions.begin(), listing.regions.end(),
              [](const RegionRow& a, const RegionRow& b) { return a.name < b.name; });
    return listing;
}

std::string_view stateText(RegionState state) {
    switch (state) {
        case RegionState::beingInitialized:
            return "being initialised";
        case RegionState::inUse:
            return "in use";
        case RegionState::released:
            return "released";
    }
    return "?";
}

std::string_view stateJson(RegionState state) {
    switch (state) {
        case RegionState::beingInitialized:
            return "beingInitialized";
        case RegionState::inUse:
            return "inUse";
        case RegionState::released:
            return "released";
    }
    return "?";
}

std::string releaseTimeText(std::int32_t timeReleased) {
    if (timeReleased == 1)
        return "releaseNow";
    std::time_t t = static_cast<std::uint32_t>(timeReleased);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string formatTable(const Listing& listing) {
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "REQUESTED", "SIZE", "STATE", "SINCE", "CLIENTS", "SEGMENT"}};
    for (const RegionRow& r : listing.regions) {
        rows.push_back({r.name, r.requestedSize ? std::to_string(*r.requestedSize) : "-",
                        std::to_string(r.size), std::string(stateText(r.state)),
                        r.state == RegionState::released ? releaseTimeText(r.timeReleased) : "-",
                        std::to_string(r.clientPids.size()),
                        r.segment < 0 ? "-" : std::to_string(r.segment)});
    }
    std::string out;
    if (listing.regions.empty())
        out += "no regions\n";
    else
        out += columns(rows, {false, true, true, false, false, true, true});
    out += "\n";
    std::vector<std::vector<std::string>> segs = {
        {"SEGMENT", "ADDRESS", "SIZE", "FREE", "LARGEST-FREE", "REGIONS", "CLIENT-PIDS"}};
    for (const SegmentRow& s : listing.segments) {
        segs.push_back({std::to_string(s.index), hex(s.base), std::to_string(s.size),
                        std::to_string(s.freeBytes), std::to_string(s.largestFree),
                        std::to_string(s.regions), pidsText(s.clientPids)});
    }
    if (listing.segments.empty())
        out += "no segments\n";
    else
        out += columns(segs, {true, false, true, true, true, true, false});
    return out;
}

std::string formatJson(const Listing& listing, std::string_view sharedResourceName) {
    nlohmann::ordered_json regions = nlohmann::ordered_json::array();
    for (const RegionRow& r : listing.regions) {
        nlohmann::ordered_json j;
        j["name"] = r.name;
        j["requestedSize"] = r.requestedSize ? nlohmann::ordered_json(*r.requestedSize)
                                             : nlohmann::ordered_json(nullptr);
        j["size"] = r.size;
        j["state"] = stateJson(r.state);
        if (r.state == RegionState::released) {
            j["releasedAt"] = static_cast<std::uint32_t>(r.timeReleased);
            j["releasedAtText"] = releaseTimeText(r.timeReleased);
        } else {
            j["releasedAt"] = nullptr;
            j["releasedAtText"] = nullptr;
        }
        j["clients"] = r.clientPids.size();
        j["clientPids"] = r.clientPids;
        j["segment"] =
            r.segment < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.segment);
        regions.push_back(std::move(j));
    }
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (const SegmentRow& s : listing.segments) {
        nlohmann::ordered_json j;
        j["index"] = s.index;
        j["address"] = hex(s.base);
        j["size"] = s.size;
        j["free"] = s.freeBytes;
        j["largestFree"] = s.largestFree;
        j["regions"] = s.regions;
        j["clientPids"] = s.clientPids;
        segments.push_back(std::move(j));
    }
    nlohmann::ordered_json root;
    root["sharedResourceName"] = std::string(sharedResourceName);
    root["regions"] = std::move(regions);
    root["segments"] = std::move(segments);
    // Names are raw bytes; replace what is not UTF-8 rather than fail.
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace pymctl
