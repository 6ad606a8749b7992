// server_listing.cpp - reads the server's listing for tools, record by record.
#include "server_listing.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <istream>
#include <limits>
#include <sstream>

namespace pymctl {
namespace {

/// A line's words, split at single spaces. No record has more than `maxWords`; a line with more
/// keeps its count for the message.
class Words {
  public:
    // The widest records, segment and region, are a kind and seven fields, which makes eight
    // words.
    static constexpr std::size_t maxWords = 8;
    explicit Words(std::string_view line) {
        // One look at each byte: words are short, and a search call a word costs more.
        const char* const text = line.data();
        std::size_t start = 0;
        // Two spaces in a row give an empty word between them: "a  b" is "a", "" and "b".
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (text[i] != ' ')
                continue;
            add(std::string_view(text + start, i - start));
            start = i + 1;
        }
        // The last word has no space after it. An empty line still gets one empty word here, so
        // word 0 exists for kind().
        add(std::string_view(text + start, line.size() - start));
    }
    std::size_t size() const { return d_count; }
    // The index is not checked against the count; callers check that first with expectWords.
    std::string_view operator[](std::size_t index) const { return d_words[index]; }

  private:
    void add(std::string_view word) {
        // Words past the eighth are counted but not stored, so size() can exceed what operator[]
        // can read.
        if (d_count < maxWords)
            d_words[d_count] = word;
        ++d_count;
    }

    // Views into the line itself, so they hold only while the caller's text stays in place.
    std::string_view d_words[maxWords];
    std::size_t d_count = 0;
};

// Declared ahead because LineReader::name calls it; the definition follows escapeName.
void unescapeNameInto(std::string_view escaped, std::string* out);

// Reads the fields of one line by position, the kind being word 0. Every refusal goes through
// fail, which adds the line number, so a caller needs no error path of its own.
class LineReader {
  public:
    LineReader(int lineNumber, std::string_view line) : d_lineNumber(lineNumber), d_words(line) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw ListingParseError(d_lineNumber, what);
    }
    std::string_view kind() const { return d_words[0]; }
    /// Every other call reads only the words below the count checked here.
    void expectWords(std::size_t count) const {
        // `count` includes the kind, which the message leaves out: a region line of three words is
        // told "a region record has 7 fields, not 2".
        if (d_words.size() != count)
            fail("a " + std::string(kind()) + " record has " + std::to_string(count - 1) +
                 " fields, not " + std::to_string(d_words.size() - 1));
    }
    // Reads the whole word as a T or fails: from_chars takes no leading space or '+', and reports
    // a value that T cannot hold. With base 16, "0x1F" gives 31.
    template <class T>
    T number(std::size_t index, int base = 10) const {
        std::string_view word = d_words[index];
        // from_chars does not accept the "0x" itself, so it is required here and then taken off.
        if (base == 16) {
            if (!word.starts_with("0x"))
                fail("not an address: '" + std::string(word) + "'");
            word.remove_prefix(2);
        }
        T value{};
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
        // Comparing `end` with the word's end refuses trailing text such as "12x", where
        // from_chars stops after 12 without an error.
        if (word.empty() || error != std::errc() || end != word.data() + word.size())
            fail("not a number: '" + std::string(d_words[index]) + "'");
        return value;
    }
    /// The pids of a list appended to `out`.
    void pids(std::size_t index, std::vector<int>* out) const {
        std::string_view word = d_words[index];
        // A lone "-" stands for the empty list.
        if (word == "-")
            return;
        const char* p = word.data();
        const char* const end = p + word.size();
        for (;;) {
            int pid = 0;
            auto [last, error] = std::from_chars(p, end, pid);
            // "12,34" gives 12, stops at the comma, then gives 34 and ends. After "12," the next
            // turn starts at the end of the word, reads nothing and fails.
            if (last == p || error != std::errc() || (last != end && *last != ','))
                fail("not a list of process ids: '" + std::string(word) + "'");
            out->push_back(pid);
            if (last == end)
                return;
            p = last + 1;
        }
    }
    std::vector<int> pids(std::size_t index) const {
        std::vector<int> out;
        pids(index, &out);
        return out;
    }
    /// The name unescaped into `out`, which it replaces.
    void name(std::size_t index, std::string* out) const {
        // The unescaping knows no line number, so its exception is turned into a ListingParseError
        // here.
        try {
            unescapeNameInto(d_words[index], out);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
    }
    std::string name(std::size_t index) const {
        std::string out;
        name(index, &out);
        return out;
    }

  private:
    int d_lineNumber;
    Words d_words;
};

// The value of a hexadecimal digit in either case, -1 for another character; escapeName writes
// upper case.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

ListingParseError::ListingParseError(int lineNumber, const std::string& what)
    : std::runtime_error("listing line " + std::to_string(lineNumber) + ": " + what),
      d_lineNumber(lineNumber) {}

std::string escapeName(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned, so a byte from 0x80 up gives an index of 8 to 15 from the shift, not a
    // negative one: 0xE9 becomes "%E9".
    for (unsigned char c : name) {
        // A space must be escaped because it separates words, a line feed because it ends the
        // record, and '%' because it starts an escape: "a b" becomes "a%20b".
        if (c > ' ' && c <= '~' && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

namespace {

// Copies each run up to the next '%' in one piece, then decodes the escape. For "a%20b" it appends
// "a", then 2 * 16 + 0 = 32, a space, then "b". `out` is cleared first, so it must not own the
// text of `escaped`; after a throw it holds the part decoded so far.
void unescapeNameInto(std::string_view escaped, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const std::size_t percent = escaped.find('%', i);
        out->append(escaped.substr(i, percent == escaped.npos ? escaped.npos : percent - i));
        if (percent == escaped.npos)
            return;
        i = percent;
        // A digit beyond the end counts as -1, so a name cut short, as in "a%4", is refused
        // without reading past it.
        int high = i + 1 < escaped.size() ? hexDigit(escaped[i + 1]) : -1;
        int low = i + 2 < escaped.size() ? hexDigit(escaped[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw std::invalid_argument("a '%' in a name is not followed by two hexadecimal digits");
        *out += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes the '%' and both digits.
        i += 2;
    }
}

}  // namespace

std::string unescapeName(std::string_view escaped) {
    std::string out;
    unescapeNameInto(escaped, &out);
    return out;
}

namespace {

/// The lines of a stream, each handed whole to `line` with its number, without its line
/// feed. Blocks are read straight after the unfinished end of the last one, which alone is kept
/// between blocks.
template <class Line>
void forEachLine(std::istream& in, std::size_t blockBytes, Line line) {
    // A block of zero bytes would read nothing, which below means the end of the stream.
    blockBytes = std::max<std::size_t>(blockBytes, 1);
    std::vector<char> buffer(blockBytes);
    std::size_t used = 0;   // bytes in the buffer
    std::size_t start = 0;  // of the first line not yet handed on
    int lineNumber = 0;
    for (;;) {
        // Moves the unfinished line to the front. With "ab\ncde" in the buffer, `start` is 3,
        // "cde" moves to 0 and the next block goes in at 3. The ranges may overlap, hence memmove.
        // Views handed out earlier are no longer good after this.
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, used - start);
            used -= start;
            start = 0;
        }
        if (buffer.size() - used < blockBytes)
            buffer.resize(used + blockBytes);
        in.read(buffer.data() + used, static_cast<std::streamsize>(blockBytes));
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        // A short last block still has bytes and is handled below; the read after it gets none and
        // ends the loop.
        if (got == 0) {
            if (in.bad())
                throw std::runtime_error("the listing could not be read");
            // Bytes left over here are a line cut off before its line feed, so a truncated listing
            // is refused.
            if (used > 0)
                throw ListingParseError(lineNumber + 1, "the last line has no line feed");
            return;
        }
        // Taken after the resize, which may have moved the buffer.
        const char* const text = buffer.data();
        // The bytes kept from before hold no line feed, so the search starts at the new ones; this
        // must be set before `used` grows.
        const char* from = text + used;
        used += got;
        while (const void* feed = std::memchr(from, '\n', used - static_cast<std::size_t>(from - text))) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(feed) - text);
            line(++lineNumber, std::string_view(text + start, end - start));
            start = end + 1;
            from = text + start;
        }
        // Stops the buffer from growing block after block on input without line feeds.
        if (used - start > maxListingLineBytes)
            throw ListingParseError(lineNumber + 1, "a line longer than " +
                                                        std::to_string(maxListingLineBytes) +
                                                        " bytes");
    }
}

/// Collects every record.
class Collector : public ListingVisitor {
  public:
    // Keeps a pointer only, so the listing must outlive the collector.
    explicit Collector(ServerListing* plisting) : d_plisting(plisting) {}
    void server(int pid, std::int32_t memoryTimeout, std::int32_t serverTimeout,
                std::int32_t now) override {
        d_plisting->serverPid = pid;
        d_plisting->memoryTimeout = memoryTimeout;
        d_plisting->serverTimeout = serverTimeout;
        d_plisting->now = now;
    }
    void segment(ListedSegment&& segment) override {
        d_plisting->segments.push_back(std::move(segment));
    }
    void region(ListedRegion&& region) override {
        d_plisting->regions.push_back(std::move(region));
    }
    void reservation(ListedReservation&& reservation) override {
        d_plisting->reservations.push_back(std::move(reservation));
    }

  private:
    ServerListing* d_plisting;
};

}  // namespace

// Takes the lines through a fixed order: version line, server record, then the other records, then
// the end line. Records reach the visitor before the end line has been checked, so a visitor may
// have seen many of them when a later line throws.
void readListing(std::istream& in, ListingVisitor& visitor, std::size_t blockBytes) {
    bool hasServer = false, hasEnd = false;
    std::size_t segments = 0, regions = 0, reservations = 0;
    int lines = 0;
    ListedRegion r;  // one record's row, made again for each: its name and pids keep their room
    forEachLine(in, blockBytes, [&](int lineNumber, std::string_view line) {
        lines = lineNumber;
        if (hasEnd)
            throw ListingParseError(lineNumber, "text after the end line");
        if (lineNumber == 1) {
            if (line != "norvanepym listing 1")
                throw ListingParseError(lineNumber, "not a listing of this version");
            return;
        }
        LineReader reader(lineNumber, line);
        std::string_view kind = reader.kind();
        // A server record further down fails this test and is refused as an unknown record.
        if (kind == "server" && !hasServer && lineNumber == 2) {
            reader.expectWords(5);
            visitor.server(reader.number<int>(1), reader.number<std::int32_t>(2),
                           reader.number<std::int32_t>(3), reader.number<std::int32_t>(4));
            hasServer = true;
        } else if (!hasServer) {
            reader.fail("the server record must come second");
        } else if (kind == "segment") {
            reader.expectWords(8);
            ListedSegment s;
            s.index = reader.number<int>(1);
            // Each index must equal the number of segments before it, so it is also the position
            // in ServerListing::segments and the regions' check below needs just the count.
            if (s.index != static_cast<int>(segments))
                reader.fail("segments out of order");
            s.base = reader.number<std::uint64_t>(2, 16);
            s.size = reader.number<std::uint32_t>(3);
            s.freeBytes = reader.number<std::uint64_t>(4);
            s.largestFree = reader.number<std::uint32_t>(5);
            s.regions = reader.number<int>(6);
            s.clientPids = reader.pids(7);
            visitor.segment(std::move(s));
            ++segments;
        } else if (kind == "region" || kind == "removed") {
            reader.expectWords(8);
            r.isRemoved = kind == "removed";
            r.segment = reader.number<int>(1);
            // After two segments, -1, 0 and 1 are accepted. A region must follow its segment, as
            // only segments read so far count.
            if (r.segment < -1 || r.segment >= static_cast<int>(segments))
                reader.fail("a region in a segment that is not listed");
            r.header = reader.number<std::uint64_t>(2, 16);
            r.size = reader.number<std::uint32_t>(3);
            r.requestedSize = reader.number<std::uint32_t>(4);
            r.timeReleased = reader.number<std::int32_t>(5);
            // The visitor may have moved from the row, and pids() appends, so the list is emptied
            // first; name() replaces the old name itself.
            r.referencePids.clear();
            reader.pids(6, &r.referencePids);
            reader.name(7, &r.name);
            visitor.region(std::move(r));
            ++regions;
        } else if (kind == "reservation") {
            reader.expectWords(3);
            // The line has the pid before the name, the struct the name before the pid.
            visitor.reservation({reader.name(2), reader.number<int>(1)});
            ++reservations;
        } else if (kind == "end") {
            reader.expectWords(4);
            // Removed records count as regions: two segments, three regions, one removed record
            // and no reservation need "end 2 4 0".
            if (reader.number<std::size_t>(1) != segments ||
                reader.number<std::size_t>(2) != regions ||
                reader.number<std::size_t>(3) != reservations)
                reader.fail("the counts of the end line do not match the records");
            hasEnd = true;
        } else {
            reader.fail("unknown record '" + std::string(kind) + "'");
        }
    });
    // Catches a listing cut off between two lines, where every line is whole. `lines` is the last
    // line read, 0 for empty input.
    if (!hasEnd)
        throw ListingParseError(lines, "the listing ends without its end line");
}

// The collector fills the local listing, so a throw leaves the caller with no partial result.
ServerListing parseListing(std::string_view text) {
    ServerListing listing;
    Collector collector(&listing);
    std::istringstream in{std::string(text)};
    readListing(in, collector);
    return listing;
}

}  // namespace pymctl
