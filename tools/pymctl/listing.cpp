// listing.cpp - rows of `pymctl ls` from the server's listing, and their table, raw and JSON
// forms. Cells are measured in display columns; names are escaped so that none can move the
// cursor, and shortened with an ellipsis in tables only.
#include "listing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "display_text.h"

namespace pymctl {
namespace {

// Widest a name cell may get in a table when the options carry no width; a longer name is then
// shortened to fit.
constexpr std::size_t defaultNameWidth = 48;
// Floor for the name column: on a terminal too narrow for the other columns names still get this
// many columns, and the lines run past the edge.
constexpr std::size_t narrowestName = 12;

/// The pids in their first order, each once, moved to the front; how many there are.
std::size_t distinctInPlace(int* pids, std::size_t count) {
    // pids[0, kept) is at once the result and the set searched for repeats, so no other memory is
    // needed; the cost grows with the square of the distinct pids. {7, 9, 7} gives 2 and leaves 7,
    // 9 in front. What lies past the returned count is leftover that the caller must cut off.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (std::find(pids, pids + kept, pids[i]) == pids + kept)
            pids[kept++] = pids[i];
    return kept;
}

// Texts are appended with their lengths: an append of a range or of a C string costs more than
// the few bytes it adds, which counts at millions of cells.
template <class Integer>
void appendInteger(std::string& out, Integer value, int base = 10) {
    // A 64-bit value takes at most 20 characters in base 10, sign included, and 16 in base 16, so
    // the conversion cannot run out of room. A base such as 2 would need a larger buffer, as the
    // error code of to_chars is not looked at.
    char text[24];
    const char* end = std::to_chars(text, text + sizeof text, value, base).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

// The two overloads differ in signedness alone, so a plain int argument would be ambiguous.
// Callers therefore name the type, as in std::int64_t{pid}.
void appendNumber(std::string& out, std::uint64_t value) {
    appendInteger(out, value);
}

void appendNumber(std::string& out, std::int64_t value) {
    appendInteger(out, value);
}

// Lower-case digits without leading zeros: 4096 becomes 0x1000, and 0 becomes 0x0.
void appendHex(std::string& out, std::uint64_t address) {
    out.append("0x", 2);
    appendInteger(out, address, 16);
}

/// `count` spaces.
void appendSpaces(std::string& out, std::size_t count) {
    // One shared run of blanks, appended piecewise: for 600 the loop adds 256 twice and the last
    // append adds the remaining 88. A count of exactly 256 skips the loop.
    static const std::string spaces(256, ' ');
    for (; count > spaces.size(); count -= spaces.size())
        out.append(spaces);
    out.append(spaces.data(), count);
}

void appendPids(std::string& out, std::span<const int> pids) {
    // An empty list still gives a visible field, so that a raw line keeps the same number of
    // fields from row to row.
    if (pids.empty()) {
        out += '-';
        return;
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i > 0)
            out += ',';
        appendNumber(out, std::int64_t{pids[i]});
    }
}

std::string plural(long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// A few texts made last, by their value: sizes and release times repeat from row to row, and
/// making one costs a formatted conversion.
template <class Key>
class Recent {
  public:
    template <class Make>
    const std::string& get(Key key, Make make) {
        // The key picks its one slot by remainder, and a different key landing there replaces the
        // text. There is no search and no growth. The reference returned holds good until a later
        // get() reuses the slot, so callers append the text at once.
        Entry& e = d_entries[static_cast<std::size_t>(key) % slots];
        if (!e.isSet || e.key != key) {
            e.text = make(key);
            e.key = key;
            e.isSet = true;
        }
        return e.text;
    }

  private:
    static constexpr std::size_t slots = 61;
    struct Entry {
        Key key{};
        // Tells an unused slot from one that really holds the key Key{}, such as 0; without it the
        // first lookup of 0 would return an empty text.
        bool isSet = false;
        std::string text;
    };
    Entry d_entries[slots];
};

/// One column: its name, whether numbers align right, whether it is a name (escaped and
/// shortened), and how its cell for a row is appended to a text.
template <class Row>
struct Column {
    const char* name;
    bool rightAligned;
    bool isName;
    // A plain function pointer, so the lambdas in the tables below can capture nothing; whatever a
    // cell depends on must come through the row or the options. The function appends and must not
    // clear the text.
    void (*cell)(const Row&, const TableOptions&, std::string&);
};

void appendSize(std::string& out, std::uint64_t bytes, const TableOptions& options) {
    // With bytes or raw the cell is a bare number that a script can read. Sizes under 1024 take
    // this branch too, as humanSize would give the same "512 B" and the cache would gain nothing.
    if (options.bytes || options.raw || bytes < 1024) {
        appendNumber(out, bytes);
        if (!(options.bytes || options.raw))
            out.append(" B", 2);
        return;
    }
    static Recent<std::uint64_t> sizes;
    out += sizes.get(bytes, [](std::uint64_t b) { return humanSize(b); });
}

void appendReleaseTime(std::string& out, std::int32_t timeReleased) {
    // Keyed by the unsigned form of the time, the same reading releaseTimeText gives it. The cast
    // back restores the same 32 bits, so late times held as negative numbers survive the round
    // trip.
    static Recent<std::uint32_t> times;
    out += times.get(static_cast<std::uint32_t>(timeReleased), [](std::uint32_t t) {
        return releaseTimeText(static_cast<std::int32_t>(t));
    });
}

const std::vector<Column<RegionView>>& regionColumns() {
    // The one definition of what a region table can show. columnNames takes its names and their
    // order from here, readColumns checks against those, and render looks the cells up, so a new
    // column needs just an entry in this list.
    static const std::vector<Column<RegionView>> columns = {
        {"NAME", false, true,
         [](const RegionView& r, const TableOptions&, std::string& out) { out += r.name; }},
        {"REQUESTED", true, false,
         [](const RegionView& r, const TableOptions& o, std::string& out) {
             appendSize(out, r.requestedSize, o);
         }},
        {"SIZE", true, false,
         [](const RegionView& r, const TableOptions& o, std::string& out) {
             appendSize(out, r.size, o);
         }},
        {"STATE", false, false,
         [](const RegionView& r, const TableOptions& o, std::string& out) {
             // Raw fields are separated by spaces, so raw output takes the one-word form:
             // "beingInitialized" rather than "being initialised".
             out += o.raw ? stateJson(r.state) : stateText(r.state);
         }},
        {"RELEASED", false, false,
         [](const RegionView& r, const TableOptions&, std::string& out) {
             // The time has a meaning as a date for released regions; in the other states the
             // field holds a marker or is beside the point, so a dash is shown.
             if (r.state == RegionState::released)
                 appendReleaseTime(out, r.timeReleased);
             else
                 out += '-';
         }},
        {"CLIENTS", true, false,
         [](const RegionView& r, const TableOptions&, std::string& out) {
             appendNumber(out, std::uint64_t{r.clientPids.size()});
         }},
        {"PIDS", false, false,
         [](const RegionView& r, const TableOptions&, std::string& out) {
             appendPids(out, r.clientPids);
         }},
        {"SEGMENT", true, false,
         [](const RegionView& r, const TableOptions&, std::string& out) {
             if (r.segment < 0)
                 out += '-';
             else
                 appendNumber(out, std::int64_t{r.segment});
         }},
        {"ADDRESS", false, false,
         [](const RegionView& r, const TableOptions&, std::string& out) {
             appendHex(out, r.address);
         }},
    };
    return columns;
}

const std::vector<Column<SegmentRow>>& segmentColumns() {
    static const std::vector<Column<SegmentRow>> columns = {
        {"SEGMENT", true, false,
         [](const SegmentRow& s, const TableOptions&, std::string& out) {
             appendNumber(out, std::int64_t{s.index});
         }},
        {"ADDRESS", false, false,
         [](const SegmentRow& s, const TableOptions&, std::string& out) {
             appendHex(out, s.base);
         }},
        {"SIZE", true, false,
         [](const SegmentRow& s, const TableOptions& o, std::string& out) {
             appendSize(out, s.size, o);
         }},
        {"FREE", true, false,
         [](const SegmentRow& s, const TableOptions& o, std::string& out) {
             appendSize(out, s.freeBytes, o);
         }},
        {"LARGEST", true, false,
         [](const SegmentRow& s, const TableOptions& o, std::string& out) {
             appendSize(out, s.largestFree, o);
         }},
        {"REGIONS", true, false,
         [](const SegmentRow& s, const TableOptions&, std::string& out) {
             appendNumber(out, std::int64_t{s.regions});
         }},
        {"CLIENTS", true, false,
         [](const SegmentRow& s, const TableOptions&, std::string& out) {
             appendNumber(out, std::uint64_t{s.clientPids.size()});
         }},
        {"PIDS", false, false,
         [](const SegmentRow& s, const TableOptions&, std::string& out) {
             appendPids(out, s.clientPids);
         }},
    };
    return columns;
}

const std::vector<Column<ReservationRow>>& reservationColumns() {
    static const std::vector<Column<ReservationRow>> columns = {
        {"NAME", false, true,
         [](const ReservationRow& r, const TableOptions&, std::string& out) { out += r.name; }},
        {"PID", true, false,
         [](const ReservationRow& r, const TableOptions&, std::string& out) {
             appendNumber(out, std::int64_t{r.pid});
         }},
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

/// Whether a text shows as it is: printable ASCII without a backslash (and, with
/// `escapeSpaces`, without spaces and single quotes), the bytes no escape touches.
bool showsAsItIs(std::string_view text, bool escapeSpaces) {
    // Bytes from 0x80 up fail the test whichever sign char has: they are negative and below ' '
    // where it is signed, and above '~' where it is not. DEL is above '~' as well.
    for (char c : text)
        if (c < ' ' || c > '~' || c == '\\' || (escapeSpaces && (c == ' ' || c == '\'')))
            return false;
    return true;
}

/// Output made a line at a time into a block, written whenever it fills.
class BlockWriter {
  public:
    // The room beyond blockBytes lets the line that crosses the limit be finished without a
    // reallocation, unless it is longer than that margin.
    explicit BlockWriter(std::ostream& out) : d_out(out) { d_block.reserve(blockBytes + 4096); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    // Writes the last, partly filled block. render and writeJson rely on this and never flush
    // themselves, so the writer must be destroyed before anyone reads what was written.
    ~BlockWriter() { flush(); }

    // The reference stays good for the writer's life, also across flush(), which empties this same
    // string. Callers keep it and append to it directly.
    std::string& text() { return d_block; }
    /// After each line: writes the block once it holds blockBytes.
    void lineDone() {
        if (d_block.size() >= blockBytes)
            flush();
    }
    void flush() {
        if (!d_block.empty())
            d_out.write(d_block.data(), static_cast<std::streamsize>(d_block.size()));
        d_block.clear();
    }

  private:
    static constexpr std::size_t blockBytes = 1 << 16;
    std::ostream& d_out;
    std::string d_block;
};

/// Writes the table in two passes over the rows, the first for the widths of the columns: each
/// cell is made into one buffer and never kept, so a table of millions of rows costs the memory
/// of one line and of a block of output.
/// Rows ahead of the one written whose names are asked for: names lie in the pool in the order
/// they were read, so the sorted rows meet them scattered.
constexpr std::size_t prefetchDistance = 8;

/// How a table's rows are read: whole, and for measuring the columns other than names (without
/// their names when the widest name is known, which spares a look at every name).
template <class RowAt, class MeasuredRowAt>
struct RowSource {
    std::size_t count;
    RowAt rowAt;
    MeasuredRowAt measuredRowAt;
    // When empty, render measures the names itself like any other cell. When set, it must be at
    // least as wide as each name that render will show, since the padding is worked out from it.
    std::optional<std::size_t> widestName;  ///< columns of the widest name as a table shows it
    /// Asks for the name of a row that is to come to be fetched from memory.
    void (*prefetch)(const void* rows, std::size_t index) = nullptr;
    // Handed back as the first argument of prefetch, which is a plain function and cannot capture
    // the container.
    const void* rows = nullptr;
};

// Raw output takes one pass: fields joined by single spaces, nothing padded or shortened. A table
// takes a measuring pass and a writing pass, with one more between them for a name column that is
// wider than its limit. Rows are fetched anew in each pass, so the source must give the same rows
// each time.
template <class Row, class Source>
void render(const Source& rows, std::ostream& out, const std::vector<Column<Row>>& all,
            const std::vector<std::string>& defaults, const TableOptions& options) {
    const std::size_t count = rows.count;
    const auto& rowAt = rows.rowAt;
    // Columns come out in the order asked for, and one asked for twice is shown twice. The
    // comparison is exact and a name that matches nothing is passed over in silence, so names must
    // already have been upper-cased and checked, as readColumns does.
    std::vector<const Column<Row>*> shown;
    for (const std::string& name : options.columns.empty() ? defaults : options.columns)
        for (const auto& c : all)
            if (name == c.name)
                shown.push_back(&c);

    // A cell as it shows, and the columns it takes: names escaped (the empty one as ''), and in
    // raw output every field. Only names can hold bytes that are not printable ASCII: the other
    // cells are numbers, addresses, times and words.
    struct Shown {
        std::string_view text;
        std::size_t width;
    };
    std::string cell, escaped;
    const auto shownCell = [&](const Column<Row>& c, const Row& row) -> Shown {
        cell.clear();
        c.cell(row, options, cell);
        // An empty name is shown as a pair of quotes. Otherwise the field would vanish from a raw
        // line and shift the ones after it.
        if (c.isName && cell.empty())
            return {"''", 2};
        // The check comes first because escaping builds a new string, and names that need none go
        // through without it. In raw output spaces and single quotes count as well, since a space
        // there ends the field.
        if ((c.isName || options.raw) && !showsAsItIs(cell, options.raw)) {
            escaped = escapeForDisplay(cell, options.raw);
            return {escaped, displayWidth(escaped)};
        }
        return {cell, c.isName ? displayWidth(cell) : cell.size()};
    };

    BlockWriter writer(out);
    std::string& text = writer.text();
    if (options.raw) {
        if (!options.noHeadings) {
            for (std::size_t i = 0; i < shown.size(); ++i)
                (text += i ? " " : "") += shown[i]->name;
            text += '\n';
        }
        for (std::size_t r = 0; r < count; ++r) {
            // Works for both kinds of source: a row returned by value has its life extended by the
            // reference to the end of the loop body, and a stored row is merely referred to.
            const auto& row = rowAt(r);
            for (std::size_t i = 0; i < shown.size(); ++i) {
                if (i)
                    text += ' ';
                text += shownCell(*shown[i], row).text;
            }
            text += '\n';
            writer.lineDone();
        }
        return;
    }

    // Widths of the other columns first; the name column gets what is left of the terminal.
    std::vector<std::size_t> widths(shown.size(), 0), longestName(shown.size(), 0);
    if (!options.noHeadings)
        for (std::size_t i = 0; i < shown.size(); ++i)
            widths[i] = displayWidth(shown[i]->name);
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i]->isName && rows.widestName)
            longestName[i] = *rows.widestName;
    for (std::size_t r = 0; r < count; ++r) {
        // For regions this row comes without its name. That is fine as long as name columns are
        // skipped below, which happens exactly when widestName is set.
        const auto& row = rows.measuredRowAt(r);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i]->isName && rows.widestName)
                continue;
            const std::size_t width = shownCell(*shown[i], row).width;
            std::size_t& widest = shown[i]->isName ? longestName[i] : widths[i];
            widest = std::max(widest, width);
        }
    }
    // Each of these columns counts its width plus the gap of two. With one name column there are
    // as many gaps as other columns, so a name column of the remaining width fills the terminal
    // exactly.
    std::size_t others = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!shown[i]->isName)
            others += widths[i] + 2;
    std::size_t nameLimit = defaultNameWidth;
    // With a width of 80 and 40 taken by the others, names get 40. With a width of 50 the test 50
    // > 40 + 12 fails and names get 12. Comparing sums before subtracting also keeps the unsigned
    // difference from wrapping.
    if (options.width > 0)
        nameLimit = options.width > others + narrowestName ? options.width - others : narrowestName;
    // A heading is never shortened; a name only when it is wider than the limit, and then the
    // widest shortened name gives the column's width.
    bool isAnyCut = false;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!shown[i]->isName)
            continue;
        if (longestName[i] <= nameLimit) {
            widths[i] = std::max(widths[i], longestName[i]);
            continue;
        }
        isAnyCut = true;
        // The shortened names are measured one by one rather than taken to fill the limit, so the
        // column is no wider than what it will show. The heading's width, already in widths[i],
        // remains the least.
        for (std::size_t r = 0; r < count; ++r)
            widths[i] = std::max(
                widths[i],
                displayWidth(shortenToWidth(shownCell(*shown[i], rowAt(r)).text, nameLimit)));
    }

    const auto writeCell = [&](std::size_t i, Shown value, bool isLast) {
        // An unsigned difference: it holds because the passes above made widths[i] at least as
        // large as each heading and value that comes here. A cell that showed wider than it was
        // measured would wrap this to a huge count of spaces.
        const std::size_t pad = widths[i] - value.width;
        if (shown[i]->rightAligned) {
            appendSpaces(text, pad);
            text += value.text;
        } else {
            text += value.text;
            // A left-aligned last column gets no padding, so lines do not end in blanks.
            if (!isLast)
                appendSpaces(text, pad);
        }
        if (!isLast)
            text.append("  ", 2);
    };
    if (!options.noHeadings) {
        for (std::size_t i = 0; i < shown.size(); ++i)
            writeCell(i, {shown[i]->name, displayWidth(shown[i]->name)}, i + 1 == shown.size());
        text += '\n';
    }
    // Outlives the branch that fills it, because `value` goes on pointing at it until writeCell
    // has copied the text.
    std::string cut;
    for (std::size_t r = 0; r < count; ++r) {
        if (rows.prefetch)
            rows.prefetch(rows.rows, r + prefetchDistance);
        const auto& row = rowAt(r);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            Shown value = shownCell(*shown[i], row);
            if (isAnyCut && shown[i]->isName && value.width > nameLimit) {
                cut = shortenToWidth(value.text, nameLimit);
                value = {cut, displayWidth(cut)};
            }
            writeCell(i, value, i + 1 == shown.size());
        }
        text += '\n';
        writer.lineDone();
    }
}

}  // namespace

namespace {

RegionState stateOf(const ListedRegion& r) {
    // The order of the tests matters: a removed region is removed whatever its time says. Of the
    // rest, -1 and 0 are markers and anything else is released, including 1 and the negative
    // values that late times have in 32 signed bits.
    return r.isRemoved              ? RegionState::removed
           : r.timeReleased == -1 ? RegionState::beingInitialized
           : r.timeReleased == 0  ? RegionState::inUse
                                  : RegionState::released;
}

/// Rows made as the records come, those whose names do not begin with the prefix left out;
/// finish() sorts them.
class RowBuilder : public ListingVisitor {
  public:
    // The prefix is kept as a view, so the caller's text must outlive the builder.
    explicit RowBuilder(std::string_view prefix) : d_prefix(prefix) {}
    void server(int pid, std::int32_t memoryTimeout, std::int32_t serverTimeout,
                std::int32_t) override {
        d_listing.serverPid = pid;
        d_listing.memoryTimeout = memoryTimeout;
        d_listing.serverTimeout = serverTimeout;
    }
    void segment(ListedSegment&& s) override {
        // Segments should come before their regions: push_back stores a region's address as an
        // offset from the base of its segment, and keeps the whole address apart when it has no
        // base to use. Segments are not filtered by the prefix.
        d_listing.regions.noteSegment(s.base);
        d_listing.segments.push_back({s.index, s.base, s.size, s.freeBytes, s.largestFree,
                                      s.regions, std::move(s.clientPids)});
    }
    /// The record's pids are made distinct in place; its name is copied into the rows' pool.
    void region(ListedRegion&& r) override {
        if (!std::string_view(r.name).starts_with(d_prefix))
            return;
        // Cuts off the leftovers behind the distinct pids; otherwise CLIENTS would count a process
        // once for each reference it holds.
        r.referencePids.resize(distinctInPlace(r.referencePids.data(), r.referencePids.size()));
        RegionView row;
        row.name = r.name;
        row.requestedSize = r.requestedSize;
        row.size = r.size;
        row.state = stateOf(r);
        row.timeReleased = r.timeReleased;
        // Borrows the record's list, which is enough because push_back copies the pids before the
        // record goes away.
        row.clientPids = r.referencePids;
        row.segment = r.segment;
        row.address = r.header;
        d_listing.regions.push_back(row);
    }
    void reservation(ListedReservation&& r) override {
        if (std::string_view(r.name).starts_with(d_prefix))
            d_listing.reservations.push_back({std::move(r.name), r.pid});
    }
    // Hands the listing over, so the builder is spent afterwards. Without sorting, rows keep the
    // order in which they came; segments keep it in either case.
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

std::string_view RegionRows::nameOf(const Packed& row) const {
    // nameAt packs two numbers: the chunk in the bits from chunkShift up and the offset within it
    // below. The mask works only while chunkBytes is the power of two that chunkShift stands for.
    const auto* p = reinterpret_cast<const unsigned char*>(d_nameChunks[row.nameAt >> chunkShift].data()) +
                    (row.nameAt & (chunkBytes - 1));
    std::uint32_t length = *p++;
    // A first byte equal to longName is a mark, not a length: the real length follows in four
    // bytes. They may lie at an odd address, hence memcpy rather than a cast.
    if (length == longName) {
        std::memcpy(&length, p, sizeof length);
        p += sizeof length;
    }
    return std::string_view(reinterpret_cast<const char*>(p), length);
}

std::uint32_t RegionRows::pidsOf(std::span<const int> pids) {
    // Lists are stored in d_pids as a count followed by the pids, and a row keeps the index of the
    // count. {12, 40} added to an empty store gives 2, 12, 40 at index 0, and the next new list
    // starts at 3. An empty list takes no room and is marked by noPids.
    if (pids.empty())
        return noPids;
    std::uint32_t hash = 2166136261u;
    for (int pid : pids)
        hash = (hash ^ static_cast<std::uint32_t>(pid)) * 16777619u;
    // The hash merely picks a slot; the comparison below decides. So a collision can cost a second
    // copy of a list but cannot give a row the wrong pids.
    const std::size_t slot = hash % recentPidLists;
    if (d_hasRecentPids[slot]) {
        const std::uint32_t at = d_recentPids[slot];
        const int* list = d_pids.data() + at + 1;
        // The count is compared first, which keeps std::equal from running past the stored list.
        if (static_cast<std::size_t>(d_pids[at]) == pids.size() &&
            std::equal(pids.begin(), pids.end(), list))
            return at;
    }
    // Keeps real indexes below noPids, so that none can be mistaken for the mark of an empty list.
    if (d_pids.size() + pids.size() + 1 >= noPids)
        throw std::length_error("too many regions to list");
    const auto at = static_cast<std::uint32_t>(d_pids.size());
    d_pids.push_back(static_cast<int>(pids.size()));
    d_pids.insert(d_pids.end(), pids.begin(), pids.end());
    d_recentPids[slot] = at;
    d_hasRecentPids[slot] = true;
    return at;
}

void RegionRows::prefetchName(std::size_t index) const {
    // Callers ask a fixed distance ahead and so run past the end on their last rows; those
    // requests are dropped here.
    if (index < d_rows.size()) {
        const Packed& p = d_rows[index];
        __builtin_prefetch(d_nameChunks[p.nameAt >> chunkShift].data() + (p.nameAt & (chunkBytes - 1)));
    }
}

// Unpacks one row without copying: the pid list returned points into d_pids, so it must not be
// kept across a push_back, which may move that storage. Without withName the name pool is not
// touched at all.
RegionView RegionRows::view(std::size_t index, bool withName) const {
    const Packed& p = d_rows[index];
    RegionView row;
    if (withName)
        row.name = nameOf(p);
    row.requestedSize = p.requestedSize;
    row.size = p.size;
    // No mask is applied, so the state must occupy the topmost bits, with the isAddressAside flag
    // and the segment below it.
    row.state = static_cast<RegionState>(p.segmentAndState >> stateShift);
    row.timeReleased = p.timeReleased;
    if (p.pidsAt != noPids)
        row.clientPids = std::span<const int>(d_pids.data() + p.pidsAt + 1,
                                              static_cast<std::size_t>(d_pids[p.pidsAt]));
    // Segments are stored plus one, so that the -1 of a region without a segment becomes 0 and
    // fits an unsigned field.
    row.segment = static_cast<int>(p.segmentAndState & segmentMask) - 1;
    // With the flag set, p.address is an index into d_addresses; otherwise it is an offset from
    // the segment's base. push_back uses the offset form for segments from 0 up only, so the index
    // into d_segmentBases is never that of -1.
    row.address = p.segmentAndState & isAddressAside
                      ? d_addresses[p.address]
                      : d_segmentBases[static_cast<std::size_t>(row.segment)] + p.address;
    return row;
}

// Unlike view(), returns a row with its own copy of the pids, which stays good when the container
// changes.
RegionRow RegionRows::operator[](std::size_t index) const {
    const RegionView view = this->view(index);
    RegionRow row;
    row.name = view.name;
    row.requestedSize = view.requestedSize;
    row.size = view.size;
    row.state = view.state;
    row.timeReleased = view.timeReleased;
    row.clientPids.assign(view.clientPids.begin(), view.clientPids.end());
    row.segment = view.segment;
    row.address = view.address;
    return row;
}

void RegionRows::push_back(const RegionRow& row) {
    RegionView view;
    view.name = row.name;
    view.requestedSize = row.requestedSize;
    view.size = row.size;
    view.state = row.state;
    view.timeReleased = row.timeReleased;
    view.clientPids = row.clientPids;
    view.segment = row.segment;
    view.address = row.address;
    push_back(view);
}

void RegionRows::push_back(const RegionView& row) {
    // segment + 1 has to fit in segmentMask, so the largest segment accepted is segmentMask - 1. A
    // larger one would spill into the flag and state bits.
    if (row.segment < -1 || row.segment >= static_cast<int>(segmentMask))
        throw std::length_error("too many segments to list");
    const bool isLong = row.name.size() >= longName;
    // What the name takes in the pool: its bytes plus one for the length, or plus five when the
    // length does not fit in that byte. A 10-byte name takes 11.
    const std::size_t bytes = row.name.size() + (isLong ? 1 + sizeof(std::uint32_t) : 1);
    if (row.name.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a name too long to list");
    // An entry is never split between chunks. One larger than a whole chunk gets a chunk to
    // itself, and the next name then opens another. Either way an entry starts at an offset below
    // chunkBytes, which is what lets nameAt hold it.
    if (d_nameChunks.empty() || d_nameChunks.back().size() + bytes > chunkBytes) {
        if (d_nameChunks.size() == maxChunks)
            throw std::length_error("too many regions to list");
        d_nameChunks.emplace_back();
        d_nameChunks.back().reserve(std::max(chunkBytes, bytes));
    }
    Packed p{};
    p.pidsAt = pidsOf(row.clientPids);
    std::string& chunk = d_nameChunks.back();
    // Taken before anything is appended, so it points at the length byte that nameOf reads first.
    p.nameAt = static_cast<std::uint32_t>((d_nameChunks.size() - 1) << chunkShift | chunk.size());
    if (isLong) {
        chunk += static_cast<char>(longName);
        const auto length = static_cast<std::uint32_t>(row.name.size());
        chunk.append(reinterpret_cast<const char*>(&length), sizeof length);
    } else {
        chunk += static_cast<char>(row.name.size());
    }
    chunk += row.name;
    // Must agree with the width shownCell finds for the same name in a table: 2 for an empty name
    // shown as '', the size for plain ASCII, the escaped width otherwise. render trusts this
    // figure instead of measuring, and too small a value would upset its padding.
    d_widestName = std::max(d_widestName, row.name.empty() ? std::size_t{2}
                                          : showsAsItIs(row.name, false)
                                              ? row.name.size()
                                              : displayWidth(escapeForDisplay(row.name)));
    // Keeps the number of leading bytes that the names added so far have in common, where
    // sortByName begins. "/app/a1" alone gives 7; adding "/app/b" lowers it to 5. It never grows,
    // so comparing with the first name alone is enough.
    if (d_rows.empty()) {
        d_commonPrefix = row.name.size();
    } else {
        const std::string_view first = nameOf(d_rows.front());
        const std::size_t n = std::min(d_commonPrefix, row.name.size());
        d_commonPrefix = static_cast<std::size_t>(
            std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n),
                          row.name.begin())
                .first -
            first.begin());
    }
    p.requestedSize = row.requestedSize;
    p.size = row.size;
    p.timeReleased = row.timeReleased;
    p.segmentAndState = static_cast<std::uint32_t>(row.segment + 1) |
                        static_cast<std::uint32_t>(row.state) << stateShift;
    const auto segment = static_cast<std::size_t>(row.segment);
    // The sign is tested first because -1 has become a huge number in `segment`. A base of 0x10000
    // and an address of 0x10040 store the offset 0x40. An address below its base, or too far above
    // it for 32 bits, is kept whole in d_addresses.
    if (row.segment >= 0 && segment < d_segmentBases.size() &&
        row.address >= d_segmentBases[segment] &&
        row.address - d_segmentBases[segment] <= std::numeric_limits<std::uint32_t>::max()) {
        p.address = static_cast<std::uint32_t>(row.address - d_segmentBases[segment]);
    } else {
        if (d_addresses.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("too many regions to list");
        p.address = static_cast<std::uint32_t>(d_addresses.size());
        p.segmentAndState |= isAddressAside;
        d_addresses.push_back(row.address);
    }
    d_rows.push_back(p);
}

namespace {

/// Bytes [depth, depth + 4) of a name as a big-endian number, zeros past its end: of two names
/// whose keys differ, the smaller key is the smaller name.
std::uint32_t keyAt(std::string_view name, std::size_t depth) {
    // "ab" at depth 0 gives 0x61620000. Bytes are taken as unsigned, so those from 0x80 up sort
    // after ASCII, just as string_view compares them. The zero padding puts a name before the
    // longer ones that begin with it.
    std::uint32_t key = 0;
    for (std::size_t i = depth; i < depth + 4; ++i)
        key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return key;
}

}  // namespace

void RegionRows::sortByName() {
    // The bytes before d_commonPrefix are the same in all the rows, so reading them could not
    // change the order.
    sortFrom(d_rows.begin(), d_rows.end(), d_commonPrefix);
}

// Four bytes of the name at a time: the rows are sorted by those bytes, read once into each row,
// and each run that ties is sorted by the next four. Names are read a few times each, not at
// every comparison. Runs still tied deep into their names are sorted by comparing them.
void RegionRows::sortFrom(Iterator first, Iterator last, std::size_t depth) {
    // Limits how many rounds of four bytes a run may go through. Rows whose common prefix is
    // already this long go straight to comparison.
    constexpr std::size_t deepest = 64;
    struct Run {
        Iterator first, last;
        std::size_t depth;
    };
    // A list of pending runs in place of recursion. Runs do not overlap and each is sorted within
    // its own bounds, so it does not matter which is taken first.
    std::vector<Run> runs{{first, last, depth}};
    while (!runs.empty()) {
        Run run = runs.back();
        runs.pop_back();
        if (run.last - run.first < 2)
            continue;
        if (run.depth >= deepest) {
            std::sort(run.first, run.last, [this, d = run.depth](const Packed& a, const Packed& b) {
                return nameOf(a).substr(d) < nameOf(b).substr(d);
            });
            continue;
        }
        bool anyLonger = false;  // than the key: a tie then says nothing of the bytes beyond
        for (Iterator row = run.first; row != run.last; ++row) {
            const std::string_view name = nameOf(*row);
            // The key belongs to the current round alone: a run that ties here has its keys
            // overwritten when it is taken up again at the next depth.
            row->sortKey = keyAt(name, run.depth);
            anyLonger |= name.size() > run.depth + 4;
        }
        std::sort(run.first, run.last,
                  [](const Packed& a, const Packed& b) { return a.sortKey < b.sortKey; });
        // Walks the groups of equal keys. For "node12", "disk" and "node10" at depth 0, "disk"
        // comes first and is done; the two "node" rows tie and go back on the list at depth 4,
        // where "10" sorts before "12".
        for (Iterator from = run.first; from != run.last;) {
            Iterator to = from + 1;
            while (to != run.last && to->sortKey == from->sortKey)
                ++to;
            if (to - from > 1) {
                if (anyLonger)
                    runs.push_back({from, to, run.depth + 4});
                else  // names that end within the key (one may hold a zero byte there)
                    std::sort(from, to, [this](const Packed& a, const Packed& b) {
                        return nameOf(a) < nameOf(b);
                    });
            }
            from = to;
        }
    }
}

// Takes the server's listing by value so that its records can be moved from. Segments are fed
// before regions so that the bases are known when addresses are packed.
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
    // Does the same as buildListing, but the records go into rows as they are read, so a complete
    // ServerListing is never held beside them.
    RowBuilder rows(prefix);
    readListing(in, rows);
    return rows.finish(sorted);
}

Summary summarize(const Listing& listing) {
    Summary s;
    s.regions = static_cast<int>(listing.regions.size());
    for (std::size_t i = 0; i < listing.regions.size(); ++i) {
        const RegionState state = listing.regions.view(i).state;
        // The comparison adds 0 or 1. The figures are those of the listing, so one built with a
        // prefix counts the matching regions and reservations but the segments in full.
        s.inUse += state == RegionState::inUse;
        s.beingInitialized += state == RegionState::beingInitialized;
        s.released += state == RegionState::released;
        s.removed += state == RegionState::removed;
    }
    // A process attached to several segments appears in the list of each; the set makes it count
    // once.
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
    // Gives, for example, "3 regions (2 in use, 0 being initialised, 1 released), 1 segment, 4 MiB
    // mapped, 2 clients, 0 reservations". Removed regions are mentioned only when there are some.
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
    // Reached for a value outside the enumeration, which a cast from stored bits can produce.
    return "?";
}

// One word for each state, without spaces, as both the JSON members and the raw table need;
// changing one changes what scripts read.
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
    // 1 is a marker and not a moment, so it is shown as a word instead of a date in 1970.
    if (timeReleased == 1)
        return "releaseNow";
    // Through unsigned, a time past January 2038 that has turned negative in 32 signed bits reads
    // correctly: -2147483648 becomes 2147483648, which is 2038-01-19T03:14:08Z.
    std::time_t t = static_cast<std::uint32_t>(timeReleased);
    std::tm utc{};
#if defined(_WIN32)
    // The two functions do the same but take their arguments in opposite orders.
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
    // The bound keeps the index within units, so sizes past the last unit just grow in it: 2048
    // TiB. Below that, 1536 bytes give 1.5 KiB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string number = text;
    // Whole values lose their decimal: "4.0" becomes "4".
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
    // Shown when no columns are asked for. Each name must be spelled as in the column tables
    // above, since render drops one it cannot find.
    static const std::vector<std::string> regions = {"NAME",     "REQUESTED", "SIZE",   "STATE",
                                                     "RELEASED", "CLIENTS",   "SEGMENT"};
    static const std::vector<std::string> segments = {"SEGMENT", "ADDRESS", "SIZE", "FREE",
                                                      "LARGEST", "REGIONS", "PIDS"};
    static const std::vector<std::string> reservations = {"NAME", "PID"};
    return kind == TableKind::regions ? regions : kind == TableKind::segments ? segments
                                                                              : reservations;
}

// Returns an empty text on success and the message to print otherwise. On failure *columns holds
// the names read before the bad one, so it should not be used.
std::string readColumns(TableKind kind, std::string_view list, std::vector<std::string>* columns) {
    columns->clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = list.find(',', start);
        // An empty item counts as a name, so an empty list, "name,,size" or a trailing comma is
        // refused as unknown column ''.
        std::string name(list.substr(start, end == list.npos ? list.npos : end - start));
        // The conversion goes through unsigned char because toupper is undefined for negative
        // values. The message below quotes the item as it was typed, not in upper case.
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
        case TableKind::regions: {
            const auto row = [&](std::size_t i) { return listing.regions.view(i); };
            // Used for measuring: the container already knows its widest name, so this pass need
            // not touch the pool.
            const auto nameless = [&](std::size_t i) { return listing.regions.view(i, false); };
            render(RowSource{listing.regions.size(), row, nameless,
                             std::optional(listing.regions.widestName()),
                             [](const void* rows, std::size_t i) {
                                 static_cast<const RegionRows*>(rows)->prefetchName(i);
                             },
                             &listing.regions},
                   out, regionColumns(), defaultColumns(kind), options);
            return;
        }
        case TableKind::segments: {
            // The return type is spelled out because a lambda would otherwise return a copy of the
            // row, pid list included, on each call.
            const auto row = [&](std::size_t i) -> const SegmentRow& {
                return listing.segments[i];
            };
            render(RowSource{listing.segments.size(), row, row, std::nullopt}, out,
                   segmentColumns(), defaultColumns(kind), options);
            return;
        }
        case TableKind::reservations: {
            const auto row = [&](std::size_t i) -> const ReservationRow& {
                return listing.reservations[i];
            };
            render(RowSource{listing.reservations.size(), row, row, std::nullopt}, out,
                   reservationColumns(), defaultColumns(kind), options);
            return;
        }
    }
}

std::string formatTable(const Listing& listing, TableKind kind, const TableOptions& options) {
    // Holds the complete text in memory, unlike writeTable on a stream. The block writer inside
    // render is gone by the time str() is called, so nothing is left unwritten.
    std::ostringstream out;
    writeTable(out, listing, kind, options);
    return out.str();
}

namespace {

// Makes the library put a replacement character for bytes that are not UTF-8; its default is to
// throw.
constexpr auto jsonErrors = nlohmann::ordered_json::error_handler_t::replace;

/// The listing as the two-space dump of its whole document would show it, written straight
/// into blocks: members at two spaces a level, arrays of numbers one item a line, "[]" when
/// empty. A text that is plain printable ASCII is quoted here; any other is escaped by the JSON
/// library itself (a name that is not UTF-8 shows with replacement characters).
class JsonWriter {
  public:
    // d_text refers to the block inside d_writer, so d_writer must stay declared first: members
    // are initialised in the order of their declaration.
    explicit JsonWriter(std::ostream& out) : d_writer(out), d_text(d_writer.text()) {}

    std::string& text() { return d_text; }
    void lineDone() { d_writer.lineDone(); }

    /// A member's line up to its value: `"key": ` at `depth` levels.
    JsonWriter& key(int depth, std::string_view key) {
        // The key is written without escaping, so it must be plain text, as the literals used in
        // this part of the code are.
        appendSpaces(d_text, static_cast<std::size_t>(2 * depth));
        d_text += '"';
        d_text += key;
        d_text.append("\": ", 3);
        return *this;
    }
    JsonWriter& string(std::string_view value) {
        bool isPlain = true;
        for (char c : value)
            isPlain &= c >= ' ' && c <= '~' && c != '"' && c != '\\';
        if (isPlain) {
            d_text += '"';
            d_text += value;
            d_text += '"';
        } else {
            d_text += nlohmann::ordered_json(std::string(value)).dump(-1, ' ', false, jsonErrors);
        }
        return *this;
    }
    template <class Integer>
    JsonWriter& number(Integer value) {
        appendInteger(d_text, value);
        return *this;
    }
    JsonWriter& null() {
        d_text.append("null", 4);
        return *this;
    }
    JsonWriter& address(std::uint64_t address) {
        // Written as a text, since JSON has no hexadecimal numbers.
        d_text += '"';
        appendHex(d_text, address);
        d_text += '"';
        return *this;
    }
    /// An array of numbers whose member is at `depth`.
    JsonWriter& numbers(int depth, std::span<const int> values) {
        // Items go one level deeper than their member: at depth 3 they are indented by 8 and the
        // closing bracket by 6. No line end follows the bracket; the caller's end() adds it.
        if (values.empty()) {
            d_text.append("[]", 2);
            return *this;
        }
        d_text.append("[\n", 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            appendSpaces(d_text, static_cast<std::size_t>(2 * depth + 2));
            number(values[i]);
            end(i + 1 == values.size());
        }
        appendSpaces(d_text, static_cast<std::size_t>(2 * depth));
        d_text += ']';
        return *this;
    }
    /// Ends a member's line: a comma unless it is the object's last.
    JsonWriter& end(bool isLast = false) {
        if (isLast)
            d_text += '\n';
        else
            d_text.append(",\n", 2);
        return *this;
    }

  private:
    BlockWriter d_writer;
    std::string& d_text;
};

/// "name", and "nameHex" with its bytes when it is not UTF-8, at `depth`.
void writeName(JsonWriter& json, int depth, std::string_view name) {
    json.key(depth, "name").string(name).end();
    // With replacement characters two different names can look the same, so the exact bytes follow
    // in hexadecimal, 0xff 0x41 as "ff41". The cheap ASCII test spares most plain names the UTF-8
    // check. Both members end in a comma, so the caller must write another after them.
    if (showsAsItIs(name, false) || isUtf8(name))
        return;
    static const char digits[] = "0123456789abcdef";
    json.key(depth, "nameHex").text() += '"';
    for (unsigned char c : name) {
        json.text() += digits[c >> 4];
        json.text() += digits[c & 15];
    }
    json.text() += '"';
    json.end();
}

void writeRegion(JsonWriter& json, const RegionView& r) {
    // Three levels down: the document, its array, the object.
    constexpr int depth = 3;
    writeName(json, depth, r.name);
    json.key(depth, "requestedSize").number(r.requestedSize).end();
    json.key(depth, "size").number(r.size).end();
    json.key(depth, "state").string(stateJson(r.state)).end();
    if (r.state == RegionState::released) {
        json.key(depth, "releasedAt").number(static_cast<std::uint32_t>(r.timeReleased)).end();
        std::string& text = json.key(depth, "releasedAtText").text();
        text += '"';
        appendReleaseTime(text, r.timeReleased);  // digits, '-', ':', letters
        text += '"';
        json.end();
    } else {
        // The members stay present as null in the other states, so each region object has the same
        // keys.
        json.key(depth, "releasedAt").null().end();
        json.key(depth, "releasedAtText").null().end();
    }
    json.key(depth, "clients").number(r.clientPids.size()).end();
    json.key(depth, "clientPids").numbers(depth, r.clientPids).end();
    if (r.segment < 0)
        json.key(depth, "segment").null().end();
    else
        json.key(depth, "segment").number(r.segment).end();
    // end(true) leaves out the comma. A member added after this one must take it over, or the
    // output stops being valid JSON.
    json.key(depth, "address").address(r.address).end(true);
}

void writeSegment(JsonWriter& json, const SegmentRow& s) {
    constexpr int depth = 3;
    json.key(depth, "index").number(s.index).end();
    json.key(depth, "address").address(s.base).end();
    json.key(depth, "size").number(s.size).end();
    json.key(depth, "free").number(s.freeBytes).end();
    json.key(depth, "largestFree").number(s.largestFree).end();
    json.key(depth, "regions").number(s.regions).end();
    json.key(depth, "clientPids").numbers(depth, s.clientPids).end(true);
}

void writeReservation(JsonWriter& json, const ReservationRow& r) {
    constexpr int depth = 3;
    writeName(json, depth, r.name);
    json.key(depth, "pid").number(r.pid).end(true);
}

/// `"key": [ ... ]` one level down, its objects written one at a time.
template <class RowAt, class Write, class Prefetch>
void writeArray(JsonWriter& json, const char* key, std::size_t count, RowAt rowAt, Write write,
                Prefetch prefetch, bool isLast) {
    json.key(1, key);
    if (count == 0) {
        json.text() += "[]";
    } else {
        json.text() += "[\n";
        for (std::size_t i = 0; i < count; ++i) {
            // Runs past the count on the last objects, so the function passed must put up with
            // such an index.
            prefetch(i + prefetchDistance);
            json.text() += "    {\n";
            write(json, rowAt(i));
            json.text() += i + 1 < count ? "    },\n" : "    }\n";
            // Checked once per object, so a block can exceed its size by one object at most.
            json.lineDone();
        }
        json.text() += "  ]";
    }
    json.end(isLast);
}

}  // namespace

void writeJson(std::ostream& out, const Listing& listing, std::string_view sharedResourceName) {
    // Its destructor writes the last block when the function returns, after the closing brace has
    // been added.
    JsonWriter json(out);
    json.text() += "{\n";
    // Keep the members and their order in step with formatNoServerJson, so that a reader finds the
    // same keys whether or not a server runs.
    json.key(1, "sharedResourceName").string(sharedResourceName).end();
    json.key(1, "running").text() += "true";
    json.end();
    json.key(1, "serverPid").number(listing.serverPid).end();
    writeArray(
        json, "regions", listing.regions.size(),
        [&](std::size_t i) { return listing.regions.view(i); }, writeRegion,
        [&](std::size_t i) { listing.regions.prefetchName(i); }, false);
    writeArray(
        json, "segments", listing.segments.size(),
        [&](std::size_t i) -> const SegmentRow& { return listing.segments[i]; }, writeSegment,
        [](std::size_t) {}, false);
    writeArray(
        json, "reservations", listing.reservations.size(),
        [&](std::size_t i) -> const ReservationRow& { return listing.reservations[i]; },
        writeReservation, [](std::size_t) {}, true);
    json.text() += "}\n";
}

std::string formatJson(const Listing& listing, std::string_view sharedResourceName) {
    std::ostringstream out;
    writeJson(out, listing, sharedResourceName);
    return out.str();
}

std::string formatNoServerJson(std::string_view sharedResourceName) {
    // The ordered kind keeps members as they are inserted; the plain one would sort them by key
    // and differ from writeJson.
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
