// listing.h - what `pymctl ls`, `status` and `watch` show: the server's listing as rows, and
// their table, raw and JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server_listing.h"

namespace pymctl {

/// removed: the name was removed while processes held the region; they hold it still.
enum class RegionState : std::uint8_t { beingInitialized, inUse, released, removed };

struct RegionRow {
    std::string name;
    std::uint32_t requestedSize = 0;  ///< as asked for when the region was allocated
    std::uint32_t size = 0;           ///< bytes the region holds (may exceed the request)
    RegionState state = RegionState::inUse;
    std::int32_t timeReleased = 0;  ///< as the header holds it
    std::vector<int> clientPids;    ///< distinct processes with a reference
    int segment = -1;               ///< index into Listing::segments, -1 when unknown
    std::uint64_t address = 0;      ///< server address of the region's header
};

/// A row as RegionRows holds it, read in place: valid while the rows are neither added to nor
/// sorted.
struct RegionView {
    std::string_view name;
    std::uint32_t requestedSize = 0;
    std::uint32_t size = 0;
    RegionState state = RegionState::inUse;
    std::int32_t timeReleased = 0;
    std::span<const int> clientPids;
    int segment = -1;
    std::uint64_t address = 0;
};

/// Rows of regions held compactly: 32 bytes a row, its name (after a length byte) in a pool of
/// names, its distinct pids in a pool of lists that rows holding the same processes share, its
/// address as an offset into its segment when it lies there (segments noted first). A listing
/// of millions of regions costs little more than its names. A row is made whole as it is read,
/// and is a copy; view() reads one in place.
class RegionRows {
  public:
    class const_iterator {
      public:
        using value_type = RegionRow;
        using difference_type = std::ptrdiff_t;
        const_iterator(const RegionRows* prows, std::size_t index)
            : d_prows(prows), d_index(index) {}
        RegionRow operator*() const { return (*d_prows)[d_index]; }
        const_iterator& operator++() {
            ++d_index;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return d_index == other.d_index; }

      private:
        const RegionRows* d_prows;
        std::size_t d_index;
    };

    RegionRows() = default;
    RegionRows(std::initializer_list<RegionRow> rows) {
        for (const RegionRow& row : rows)
            push_back(row);
    }

    std::size_t size() const { return d_rows.size(); }
    bool empty() const { return d_rows.empty(); }
    RegionRow operator[](std::size_t index) const;
    /// Without its name (left empty) when `withName` is false: a row read without a look into the
    /// pool of names.
    RegionView view(std::size_t index, bool withName = true) const;
    /// Asks for the name of row `index` (if there is one) to be fetched from memory.
    void prefetchName(std::size_t index) const;
    /// Columns of the widest name as a table shows it (escaped, the empty name as '').
    std::size_t widestName() const { return d_widestName; }
    std::string_view nameAt(std::size_t index) const { return nameOf(d_rows[index]); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, d_rows.size()}; }

    /// Segment `index` (the next one) starts at `base`: its regions' addresses are kept as offsets.
    void noteSegment(std::uint64_t base) { d_segmentBases.push_back(base); }
    /// Throws std::length_error when the pools can take no more.
    void push_back(const RegionRow& row);
    void push_back(const RegionView& row);
    /// Bytewise by name.
    void sortByName();

  private:
    struct Packed {
        std::uint32_t sortKey;  ///< four bytes of the name, big-endian, while it is sorted
        std::uint32_t address;  ///< offset into the segment, or into d_addresses (isAddressAside)
        std::uint32_t nameAt;   ///< chunk << chunkShift | offset of the name's length byte
        std::uint32_t pidsAt;   ///< into d_pids: the count, then the pids; noPids when none
        std::uint32_t requestedSize, size;
        std::int32_t timeReleased;
        std::uint32_t segmentAndState;  ///< segment + 1 below stateShift, the state above
    };
    static_assert(sizeof(Packed) == 32);
    using Iterator = std::deque<Packed>::iterator;
    static constexpr std::uint32_t noPids = 0xFFFFFFFF;
    static constexpr unsigned chunkShift = 20;
    static constexpr std::size_t chunkBytes = std::size_t{1} << chunkShift;
    static constexpr std::size_t maxChunks = std::size_t{1} << (32 - chunkShift);
    static constexpr unsigned stateShift = 29;
    static constexpr std::uint32_t segmentMask = (1u << (stateShift - 1)) - 1;
    static constexpr std::uint32_t isAddressAside = 1u << (stateShift - 1);
    /// A length byte of 255 is followed by the length in four bytes.
    static constexpr unsigned char longName = 255;
    static constexpr std::size_t recentPidLists = 64;

    std::string_view nameOf(const Packed& row) const;
    std::uint32_t pidsOf(std::span<const int> pids);
    /// Sorts rows whose names share their first `depth` bytes.
    void sortFrom(Iterator first, Iterator last, std::size_t depth);

    std::deque<Packed> d_rows;
    std::vector<std::string> d_nameChunks;  ///< each filled to at most chunkBytes, or one name
    std::vector<int> d_pids;
    std::vector<std::uint64_t> d_segmentBases;
    std::vector<std::uint64_t> d_addresses;  ///< of rows outside any noted segment
    /// Lists lately added, by a hash of their pids: a row with the same processes takes the list.
    std::uint32_t d_recentPids[recentPidLists] = {};
    bool d_hasRecentPids[recentPidLists] = {};
    /// Bytes at the start of every name (the sort compares from there on).
    std::size_t d_commonPrefix = 0;
    std::size_t d_widestName = 0;
};

struct SegmentRow {
    int index = 0;
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::uint64_t freeBytes = 0;
    std::uint32_t largestFree = 0;
    int regions = 0;
    std::vector<int> clientPids;  ///< processes that have the segment mapped
};

struct ReservationRow {
    std::string name;
    int pid = 0;
};

struct Listing {
    int serverPid = 0;
    std::int32_t memoryTimeout = 0;
    std::int32_t serverTimeout = 0;
    RegionRows regions;  ///< sorted by name, bytewise
    std::vector<SegmentRow> segments;
    std::vector<ReservationRow> reservations;  ///< sorted by name
};

/// The regions and reservations whose names begin with `prefix`, and every segment.
Listing buildListing(ServerListing listed, std::string_view prefix);
/// The same read from the text of a listing a piece at a time, each region kept only as its
/// row (left in the listing's order unless `sorted`); throws as readListing does.
Listing readListingRows(std::istream& in, std::string_view prefix, bool sorted = true);

struct Summary {
    int regions = 0, inUse = 0, beingInitialized = 0, released = 0, removed = 0;
    int segments = 0;
    std::uint64_t bytesMapped = 0;  ///< bytes of all segments
    int clients = 0;                ///< distinct processes that have a segment mapped
    int reservations = 0;
};
Summary summarize(const Listing& listing);
/// "3 regions (1 in use, 1 being initialised, 1 released), 1 segment, 1 MiB mapped, ..."
std::string summaryLine(const Summary& summary, bool bytes);

/// "being initialised", "in use", "released", "removed"; and the JSON spellings.
std::string_view stateText(RegionState state);
std::string_view stateJson(RegionState state);
/// A release time as UTC ISO 8601; time 1 (releaseNow) as "releaseNow".
std::string releaseTimeText(std::int32_t timeReleased);
/// Sizes for people: "100 B", "4 KiB", "1.5 MiB".
std::string humanSize(std::uint64_t bytes);

enum class TableKind { regions, segments, reservations };

struct TableOptions {
    std::vector<std::string> columns;  ///< upper-case column names; empty: the default ones
    bool noHeadings = false;
    bool raw = false;    ///< fields separated by one space, escaped, whole, sizes in bytes
    bool bytes = false;  ///< sizes in bytes
    /// Columns the table may take (a terminal's width); 0: names are cut at 48 columns.
    std::size_t width = 0;
};

/// The column names of a table, in order, and those shown by default.
const std::vector<std::string>& columnNames(TableKind kind);
const std::vector<std::string>& defaultColumns(TableKind kind);
/// Upper-cases and checks a comma-separated column list; the problem, or empty.
std::string readColumns(TableKind kind, std::string_view list, std::vector<std::string>* columns);

std::string formatTable(const Listing& listing, TableKind kind, const TableOptions& options);
/// The same, written to `out` a line at a time.
void writeTable(std::ostream& out, const Listing& listing, TableKind kind,
                const TableOptions& options);
/// The listing as one JSON object: "running" true, the server's pid, the three tables.
std::string formatJson(const Listing& listing, std::string_view sharedResourceName);
/// The same document when no server runs: "running" false, no pid, every table empty.
std::string formatNoServerJson(std::string_view sharedResourceName);
/// The same, written to `out` a row at a time.
void writeJson(std::ostream& out, const Listing& listing, std::string_view sharedResourceName);

}  // namespace pymctl
