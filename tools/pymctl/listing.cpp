// listing.cpp - rows of `pymctl ls` from the server's listing, and their table, raw and JSON
// forms. Cells are measured in display columns; names are escaped so that none can move the
// cursor, and shortened with an ellipsis in tables only.
#include "listing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "display_text.h"

namespace pymctl {
namespace {

constexpr std::size_t defaultNameWidth = 48;
constexpr std::size_t narrowestName = 12;

/// The pids in their first order, each once (in place).
std::vector<int> distinct(std::vector<int> pids) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pids.size(); ++i)
        if (std::find(pids.begin(), pids.begin() + static_cast<std::ptrdiff_t>(kept), pids[i]) ==
            pids.begin() + static_cast<std::ptrdiff_t>(kept))
            pids[kept++] = pids[i];
    pids.resize(kept);
    return pids;
}

std::string hex(std::uint64_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, address);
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

std::string plural(long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// One column: its name, whether numbers align right, whether it is a name (escaped and
/// shortened), and its cell for a row.
template <class Row>
struct Column {
    const char* name;
    bool rightAligned;
    bool isName;
    std::function<std::string(const Row&, const TableOptions&)> cell;
};

std::string sizeCell(std::uint64_t bytes, const TableOptions& options) {
    return options.bytes || options.raw ? std::to_string(bytes) : humanSize(bytes);
}

const std::vector<Column<RegionRow>>& regionColumns() {
    static const std::vector<Column<RegionRow>> columns = {
        {"NAME", false, true, [](const RegionRow& r, const TableOptions&) { return r.name; }},
        {"REQUESTED", true, false,
         [](const RegionRow& r, const TableOptions& o) { return sizeCell(r.requestedSize, o); }},
        {"SIZE", true, false,
         [](const RegionRow& r, const TableOptions& o) { return sizeCell(r.size, o); }},
        {"STATE", false, false,
         [](const RegionRow& r, const TableOptions& o) {
             return std::string(o.raw ? stateJson(r.state) : stateText(r.state));
         }},
        {"RELEASED", false, false,
         [](const RegionRow& r, const TableOptions&) {
             return r.state == RegionState::released ? releaseTimeText(r.timeReleased)
                                                     : std::string("-");
         }},
        {"CLIENTS", true, false,
         [](const RegionRow& r, const TableOptions&) { return std::to_string(r.clientPids.size()); }},
        {"PIDS", false, false,
         [](const RegionRow& r, const TableOptions&) { return pidsText(r.clientPids); }},
        {"SEGMENT", true, false,
         [](const RegionRow& r, const TableOptions&) {
             return r.segment < 0 ? std::string("-") : std::to_string(r.segment);
         }},
        {"ADDRESS", false, false,
         [](const RegionRow& r, const TableOptions&) { return hex(r.address); }},
    };
    return columns;
}

const std::vector<Column<SegmentRow>>& segmentColumns() {
    static const std::vector<Column<SegmentRow>> columns = {
        {"SEGMENT", true, false,
         [](const SegmentRow& s, const TableOptions&) { return std::to_string(s.index); }},
        {"ADDRESS", false, false,
         [](const SegmentRow& s, const TableOptions&) { return hex(s.base); }},
        {"SIZE", true, false,
         [](const SegmentRow& s, const TableOptions& o) { return sizeCell(s.size, o); }},
        {"FREE", true, false,
         [](const SegmentRow& s, const TableOptions& o) { return sizeCell(s.freeBytes, o); }},
        {"LARGEST", true, false,
         [](const SegmentRow& s, const TableOptions& o) { return sizeCell(s.largestFree, o); }},
        {"REGIONS", true, false,
         [](const SegmentRow& s, const TableOptions&) { return std::to_string(s.regions); }},
        {"CLIENTS", true, false,
         [](const SegmentRow& s, const TableOptions&) {
             return std::to_string(s.clientPids.size());
         }},
        {"PIDS", false, false,
         [](const SegmentRow& s, const TableOptions&) { return pidsText(s.clientPids); }},
    };
    return columns;
}

const std::vector<Column<ReservationRow>>& reservationColumns() {
    static const std::vector<Column<ReservationRow>> columns = {
        {"NAME", false, true, [](const ReservationRow& r, const TableOptions&) { return r.name; }},
        {"PID", true, false,
         [](const ReservationRow& r, const TableOptions&) { return std::to_string(r.pid); }},
    };
    return columns;
}

template <class Row>
std::vector<std::string> namesOf(const std::vector<Column<Row>>& columns) {
    std::vector<std::string> names;
    for (const auto& c : columns)
        names.emplace_back(c.name);
    return names;
}

/// Writes the table a line at a time; the cells of a row are made again in each pass instead of
/// being kept, so a table of millions of rows costs the memory of one.
template <class Row, class Rows>
void render(std::ostream& out, const Rows& rows, const std::vector<Column<Row>>& all,
            const std::vector<std::string>& defaults, const TableOptions& options) {
    std::vector<const Column<Row>*> shown;
    for (const std::string& name : options.columns.empty() ? defaults : options.columns)
        for (const auto& c : all)
            if (name == c.name)
                shown.push_back(&c);

    std::vector<std::string> heading;
    for (const auto* c : shown)
        heading.emplace_back(c->name);
    std::vector<std::string> line;
    const auto cellsOf = [&](const Row& row) {
        line.clear();
        for (const auto* c : shown) {
            std::string text = c->cell(row, options);
            line.push_back(c->isName    ? nameForDisplay(text, options.raw)
                           : options.raw ? escapeForDisplay(text, true)
                                         : text);
        }
    };
    // Every line in order, the heading first unless there is none.
    const auto forEachLine = [&](auto&& visit) {
        if (!options.noHeadings)
            visit(heading, true);
        for (const Row& row : rows) {
            cellsOf(row);
            visit(line, false);
        }
    };

    std::string text;
    if (options.raw) {
        forEachLine([&](const std::vector<std::string>& cells, bool) {
            text.clear();
            for (std::size_t i = 0; i < cells.size(); ++i)
                text += (i ? " " : "") + cells[i];
            text += "\n";
            out << text;
        });
        return;
    }

    // Widths of the other columns first; the name column gets what is left of the terminal.
    std::vector<std::size_t> widths(shown.size(), 0);
    forEachLine([&](const std::vector<std::string>& cells, bool) {
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (!shown[i]->isName)
                widths[i] = std::max(widths[i], displayWidth(cells[i]));
    });
    std::size_t others = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!shown[i]->isName)
            others += widths[i] + 2;
    std::size_t nameLimit = defaultNameWidth;
    if (options.width > 0)
        nameLimit = options.width > others + narrowestName ? options.width - others : narrowestName;
    // A heading is never shortened.
    const auto shorten = [&](std::vector<std::string>& cells, bool isHeading) {
        if (isHeading)
            return;
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i]->isName)
                cells[i] = shortenToWidth(cells[i], nameLimit);
    };
    forEachLine([&](std::vector<std::string>& cells, bool isHeading) {
        shorten(cells, isHeading);
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i]->isName)
                widths[i] = std::max(widths[i], displayWidth(cells[i]));
    });

    forEachLine([&](std::vector<std::string>& cells, bool isHeading) {
        shorten(cells, isHeading);
        text.clear();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            bool last = i + 1 == cells.size();
            std::string pad(widths[i] - displayWidth(cells[i]), ' ');
            if (shown[i]->rightAligned)
                text += pad + cells[i];
            else
                text += last ? cells[i] : cells[i] + pad;
            if (!last)
                text += "  ";
        }
        text += "\n";
        out << text;
    });
}

nlohmann::ordered_json nameJson(nlohmann::ordered_json& j, const std::string& name) {
    j["name"] = name;
    if (!isUtf8(name)) {
        std::string bytes;
        for (unsigned char c : name) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            bytes += two;
        }
        j["nameHex"] = bytes;
    }
    return j;
}

}  // namespace

namespace {

RegionRow rowOf(ListedRegion&& r) {
    RegionRow row;
    row.name = std::move(r.name);
    row.requestedSize = r.requestedSize;
    row.size = r.size;
    row.timeReleased = r.timeReleased;
    row.state = r.isRemoved             ? RegionState::removed
                : r.timeReleased == -1 ? RegionState::beingInitialized
                : r.timeReleased == 0  ? RegionState::inUse
                                       : RegionState::released;
    row.clientPids = distinct(std::move(r.referencePids));
    row.segment = r.segment;
    row.address = r.header;
    return row;
}

/// Rows made as the records come, those whose names do not begin with the prefix left out;
/// finish() sorts them.
class RowBuilder : public ListingVisitor {
  public:
    explicit RowBuilder(std::string_view prefix) : d_prefix(prefix) {}
    void server(int pid, std::int32_t memoryTimeout, std::int32_t serverTimeout,
                std::int32_t) override {
        d_listing.serverPid = pid;
        d_listing.memoryTimeout = memoryTimeout;
        d_listing.serverTimeout = serverTimeout;
    }
    void segment(ListedSegment&& s) override {
        d_listing.segments.push_back({s.index, s.base, s.size, s.freeBytes, s.largestFree,
                                      s.regions, std::move(s.clientPids)});
    }
    void region(ListedRegion&& r) override {
        if (std::string_view(r.name).starts_with(d_prefix))
            d_listing.regions.push_back(rowOf(std::move(r)));
    }
    void reservation(ListedReservation&& r) override {
        if (std::string_view(r.name).starts_with(d_prefix))
            d_listing.reservations.push_back({std::move(r.name), r.pid});
    }
    Listing finish(bool sorted = true) {
        if (!sorted)
            return std::move(d_listing);
        d_listing.regions.sortByName();
        std::sort(d_listing.reservations.begin(), d_listing.reservations.end(),
                  [](const ReservationRow& a, const ReservationRow& b) { return a.name < b.name; });
        return std::move(d_listing);
    }

  private:
    std::string_view d_prefix;
    Listing d_listing;
};

}  // namespace

RegionRow RegionRows::operator[](std::size_t index) const {
    const Packed& p = d_rows[index];
    RegionRow row;
    row.name = nameOf(p);
    row.requestedSize = p.requestedSize;
    row.size = p.size;
    row.state = p.state;
    row.timeReleased = p.timeReleased;
    if (p.pidsAt != noPids) {
        const auto first = d_pids.begin() + static_cast<std::ptrdiff_t>(p.pidsAt) + 1;
        row.clientPids.assign(first, first + d_pids[p.pidsAt]);
    }
    row.segment = p.segment;
    row.address = static_cast<std::uint64_t>(p.addressHigh) << 32 | p.addressLow;
    return row;
}

void RegionRows::push_back(const RegionRow& row) {
    Packed p{};
    if (d_nameChunks.empty() || d_nameChunks.back().size() + row.name.size() > chunkBytes) {
        d_nameChunks.emplace_back();
        d_nameChunks.back().reserve(std::max(chunkBytes, row.name.size()));
    }
    if (d_nameChunks.size() > 0xFFFF || d_pids.size() + row.clientPids.size() + 1 >= noPids)
        throw std::length_error("too many regions to list");
    p.nameChunk = static_cast<std::uint16_t>(d_nameChunks.size() - 1);
    p.nameOffset = static_cast<std::uint32_t>(d_nameChunks.back().size());
    p.nameLength = static_cast<std::uint32_t>(row.name.size());
    d_nameChunks.back() += row.name;
    p.pidsAt = noPids;
    if (!row.clientPids.empty()) {
        p.pidsAt = static_cast<std::uint32_t>(d_pids.size());
        d_pids.push_back(static_cast<int>(row.clientPids.size()));
        d_pids.insert(d_pids.end(), row.clientPids.begin(), row.clientPids.end());
    }
    p.requestedSize = row.requestedSize;
    p.size = row.size;
    p.timeReleased = row.timeReleased;
    p.segment = row.segment;
    p.state = row.state;
    p.addressLow = static_cast<std::uint32_t>(row.address);
    p.addressHigh = static_cast<std::uint32_t>(row.address >> 32);
    d_rows.push_back(p);
}

void RegionRows::sortByName() {
    std::sort(d_rows.begin(), d_rows.end(),
              [this](const Packed& a, const Packed& b) { return nameOf(a) < nameOf(b); });
}

Listing buildListing(ServerListing listed, std::string_view prefix) {
    RowBuilder rows(prefix);
    rows.server(listed.serverPid, listed.memoryTimeout, listed.serverTimeout, listed.now);
    for (ListedSegment& s : listed.segments)
        rows.segment(std::move(s));
    for (ListedRegion& r : listed.regions)
        rows.region(std::move(r));
    for (ListedReservation& r : listed.reservations)
        rows.reservation(std::move(r));
    return rows.finish();
}

Listing readListingRows(std::istream& in, std::string_view prefix, bool sorted) {
    RowBuilder rows(prefix);
    readListing(in, rows);
    return rows.finish(sorted);
}

Summary summarize(const Listing& listing) {
    Summary s;
    s.regions = static_cast<int>(listing.regions.size());
    for (const RegionRow& r : listing.regions) {
        s.inUse += r.state == RegionState::inUse;
        s.beingInitialized += r.state == RegionState::beingInitialized;
        s.released += r.state == RegionState::released;
        s.removed += r.state == RegionState::removed;
    }
    std::set<int> clients;
    for (const SegmentRow& segment : listing.segments) {
        s.bytesMapped += segment.size;
        clients.insert(segment.clientPids.begin(), segment.clientPids.end());
    }
    s.segments = static_cast<int>(listing.segments.size());
    s.clients = static_cast<int>(clients.size());
    s.reservations = static_cast<int>(listing.reservations.size());
    return s;
}

std::string summaryLine(const Summary& s, bool bytes) {
    return plural(s.regions, "region", "regions") + " (" + std::to_string(s.inUse) + " in use, " +
           std::to_string(s.beingInitialized) + " being initialised, " +
           std::to_string(s.released) + " released" +
           (s.removed ? ", " + std::to_string(s.removed) + " removed" : std::string()) + "), " +
           plural(s.segments, "segment", "segments") +
           ", " + (bytes ? std::to_string(s.bytesMapped) + " bytes" : humanSize(s.bytesMapped)) +
           " mapped, " + plural(s.clients, "client", "clients") + ", " +
           plural(s.reservations, "reservation", "reservations");
}

std::string_view stateText(RegionState state) {
    switch (state) {
        case RegionState::beingInitialized:
            return "being initialised";
        case RegionState::inUse:
            return "in use";
        case RegionState::released:
            return "released";
        case RegionState::removed:
            return "removed";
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
        case RegionState::removed:
            return "removed";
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

std::string humanSize(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string number = text;
    if (number.ends_with(".0"))
        number.resize(number.size() - 2);
    if (number == "1024" && unit < 4) {  // 1023.96 KiB rounds up to the next unit
        number = "1";
        ++unit;
    }
    return number + " " + units[unit];
}

const std::vector<std::string>& columnNames(TableKind kind) {
    static const std::vector<std::string> regions = namesOf(regionColumns());
    static const std::vector<std::string> segments = namesOf(segmentColumns());
    static const std::vector<std::string> reservations = namesOf(reservationColumns());
    return kind == TableKind::regions ? regions : kind == TableKind::segments ? segments
                                                                              : reservations;
}

const std::vector<std::string>& defaultColumns(TableKind kind) {
    static const std::vector<std::string> regions = {"NAME",     "REQUESTED", "SIZE",   "STATE",
                                                     "RELEASED", "CLIENTS",   "SEGMENT"};
    static const std::vector<std::string> segments = {"SEGMENT", "ADDRESS", "SIZE", "FREE",
                                                      "LARGEST", "REGIONS", "PIDS"};
    static const std::vector<std::string> reservations = {"NAME", "PID"};
    return kind == TableKind::regions ? regions : kind == TableKind::segments ? segments
                                                                              : reservations;
}

std::string readColumns(TableKind kind, std::string_view list, std::vector<std::string>* columns) {
    columns->clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = list.find(',', start);
        std::string name(list.substr(start, end == list.npos ? list.npos : end - start));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        const auto& known = columnNames(kind);
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            std::string all;
            for (const std::string& k : known)
                all += (all.empty() ? "" : ",") + k;
            return "unknown column '" + std::string(list.substr(start, end == list.npos
                                                                           ? list.npos
                                                                           : end - start)) +
                   "'; the columns are " + all;
        }
        columns->push_back(name);
        if (end == list.npos)
            return {};
        start = end + 1;
    }
}

void writeTable(std::ostream& out, const Listing& listing, TableKind kind,
                const TableOptions& options) {
    switch (kind) {
        case TableKind::regions:
            render(out, listing.regions, regionColumns(), defaultColumns(kind), options);
            return;
        case TableKind::segments:
            render(out, listing.segments, segmentColumns(), defaultColumns(kind), options);
            return;
        case TableKind::reservations:
            render(out, listing.reservations, reservationColumns(), defaultColumns(kind),
                   options);
            return;
    }
}

std::string formatTable(const Listing& listing, TableKind kind, const TableOptions& options) {
    std::ostringstream out;
    writeTable(out, listing, kind, options);
    return out.str();
}

namespace {

constexpr auto jsonErrors = nlohmann::ordered_json::error_handler_t::replace;

/// A value as the whole document's two-space dump shows it `depth` levels down.
void writeNested(std::ostream& out, const nlohmann::ordered_json& value, int depth) {
    const std::string text = value.dump(2, ' ', false, jsonErrors);
    const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
    std::string nested = indent;
    nested.reserve(text.size() * 2);
    // A dump holds a line feed only between its own lines: strings escape theirs.
    for (char c : text) {
        nested += c;
        if (c == '\n')
            nested += indent;
    }
    out.write(nested.data(), static_cast<std::streamsize>(nested.size()));
}

/// `"key": [ ... ]` one level down, its items written one at a time.
template <class Rows, class Make>
void writeArray(std::ostream& out, const char* key, const Rows& rows, Make make,
                bool isLast) {
    out << "  \"" << key << "\": ";
    if (rows.empty()) {
        out << "[]";
    } else {
        out << "[\n";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            writeNested(out, make(rows[i]), 2);
            out << (i + 1 < rows.size() ? ",\n" : "\n");
        }
        out << "  ]";
    }
    out << (isLast ? "\n" : ",\n");
}

nlohmann::ordered_json regionJson(const RegionRow& r) {
    nlohmann::ordered_json j;
    nameJson(j, r.name);
    j["requestedSize"] = r.requestedSize;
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
    j["address"] = hex(r.address);
    return j;
}

nlohmann::ordered_json segmentJson(const SegmentRow& s) {
    nlohmann::ordered_json j;
    j["index"] = s.index;
    j["address"] = hex(s.base);
    j["size"] = s.size;
    j["free"] = s.freeBytes;
    j["largestFree"] = s.largestFree;
    j["regions"] = s.regions;
    j["clientPids"] = s.clientPids;
    return j;
}

nlohmann::ordered_json reservationJson(const ReservationRow& r) {
    nlohmann::ordered_json j;
    nameJson(j, r.name);
    j["pid"] = r.pid;
    return j;
}

}  // namespace

void writeJson(std::ostream& out, const Listing& listing, std::string_view sharedResourceName) {
    // The document as one two-space dump would show it, written a row at a time: a listing of
    // millions of regions is never held as one tree. A name that is not UTF-8 shows with
    // replacement characters; nameHex holds its bytes.
    out << "{\n  \"sharedResourceName\": "
        << nlohmann::ordered_json(std::string(sharedResourceName)).dump(-1, ' ', false, jsonErrors)
        << ",\n  \"running\": true,\n  \"serverPid\": " << listing.serverPid << ",\n";
    writeArray(out, "regions", listing.regions, regionJson, false);
    writeArray(out, "segments", listing.segments, segmentJson, false);
    writeArray(out, "reservations", listing.reservations, reservationJson, true);
    out << "}\n";
}

std::string formatJson(const Listing& listing, std::string_view sharedResourceName) {
    std::ostringstream out;
    writeJson(out, listing, sharedResourceName);
    return out.str();
}

std::string formatNoServerJson(std::string_view sharedResourceName) {
    nlohmann::ordered_json root;
    root["sharedResourceName"] = std::string(sharedResourceName);
    root["running"] = false;
    root["serverPid"] = nullptr;
    root["regions"] = nlohmann::ordered_json::array();
    root["segments"] = nlohmann::ordered_json::array();
    root["reservations"] = nlohmann::ordered_json::array();
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace pymctl
