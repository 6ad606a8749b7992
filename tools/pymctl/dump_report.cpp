// dump_report.cpp - reads the server's dump text, line by line.
//
// The text is fixed by the server: section titles and column headers as literal lines,
// addresses as the C runtime prints pointers ("0x7f3a..." or "(nil)"), numbers in decimal.
// A name runs from two spaces after the fourth address of its line to the line's end, so names
// may hold spaces; a name holding a line feed cannot be told from the lines around it.
#include "dump_report.h"

#include <charconv>
#include <optional>

namespace pymctl {
namespace {

// Turns dump text into reports with a line-driven state machine. Parser cuts the text at line
// feeds and hands each line to readLine, which treats titles and the closing line as changes of
// section and passes other lines to the reader of the current section. The readers take fields off
// the front with Words, convert them with toAddress and toNumber, and append to the newest report
// or its newest block. These literals are compared with whole lines, except the block and
// client-list titles, which are prefixes. A line that fits nowhere ends the parse with
// DumpParseError.
constexpr std::string_view hashTitle = "Hash Table";
constexpr std::string_view hashColumns = "Index  Address   Previous  Next      SubAlloc  Name";
constexpr std::string_view hashRule =
    "-----  --------  --------  --------  --------  ------------------------";
constexpr std::string_view removedTitle = "Removed Names";
constexpr std::string_view removedColumns = "Address   Clients  Name";
constexpr std::string_view blockTitle = "PymAllocationBlock at ";
constexpr std::string_view blockRule = "------------------ -- --------";
constexpr std::string_view clientPidsTitle = "Client Pids:";
constexpr std::string_view allocatedTitle = "Allocated Space";
constexpr std::string_view allocatedColumns =
    "Address   Previous  Next        Size   Released  Clients";
constexpr std::string_view freeTitle = "Free Space";
constexpr std::string_view freeColumns = "Address   Previous  Next         Size";
constexpr std::string_view closingLine =
    "=======================================================================";

// Decides which reader gets a line that is no title. Every value but outside implies that a report
// exists, and blockHead, allocated and free also imply that it has a block.
enum class Section { outside, names, removed, blockHead, allocated, free };

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

/// Reads whitespace-separated words off the front of a line.
class Words {
  public:
    explicit Words(std::string_view text) : d_rest(text) {}

    // Skips leading blanks but leaves those after the word in place, so rest() still shows the
    // exact spacing before a name. The word is a view into the caller's text, not a copy.
    std::optional<std::string_view> next() {
        skipSpace();
        if (d_rest.empty())
            return std::nullopt;
        std::size_t end = 0;
        while (end < d_rest.size() && !isSpace(d_rest[end]))
            ++end;
        std::string_view word = d_rest.substr(0, end);
        d_rest.remove_prefix(end);
        return word;
    }
    // Drops leading blanks as a side effect, so it must not be called before rest() when the
    // spacing there matters.
    bool atEnd() {
        skipSpace();
        return d_rest.empty();
    }
    std::string_view rest() const { return d_rest; }

  private:
    void skipSpace() {
        while (!d_rest.empty() && isSpace(d_rest.front()))
            d_rest.remove_prefix(1);
    }
    std::string_view d_rest;
};

// The "0x" prefix is optional: "0x1f" and "1f" both give 31. A bare "0x", trailing characters or a
// value too large for DumpAddress give nullopt, which is distinct from the valid address 0 of
// "(nil)".
std::optional<DumpAddress> toAddress(std::string_view word) {
    if (word == "(nil)")
        return 0;
    if (word.starts_with("0x") || word.starts_with("0X"))
        word.remove_prefix(2);
    if (word.empty())
        return std::nullopt;
    DumpAddress value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    // from_chars stops quietly at the first character that is not a digit, so the end is compared
    // too; otherwise "12zz" would pass as 0x12.
    if (ec != std::errc() || end != word.data() + word.size())
        return std::nullopt;
    return value;
}

// Takes a leading minus but no plus sign. The range is that of 64 bits; callers narrow it to what
// their field can hold.
std::optional<std::int64_t> toNumber(std::string_view word) {
    if (word.empty())
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 10);
    if (ec != std::errc() || end != word.data() + word.size())
        return std::nullopt;
    return value;
}

/// Parses one report after another, keeping the section it is in.
class Parser {
  public:
    std::vector<DumpReport> run(std::string_view text) {
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // With no line feed left, find gives npos and substr has already taken the whole
            // remainder, so a last line without a line feed is still read. Adding 1 to npos would
            // wrap to 0 and the loop would never end.
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            ++d_lineNumber;
            readLine(line);
        }
        // Catches a truncated dump, and the error carries the number of the last line read. Empty
        // text never leaves the outside section and gives an empty list.
        if (d_section != Section::outside)
            fail("the dump ends before its closing line");
        return std::move(d_reports);
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw DumpParseError(d_lineNumber, what);
    }

    void readLine(std::string_view line) {
        if (line == hashTitle) {
            if (d_section != Section::outside)
                fail("a new dump begins inside another");
            d_reports.emplace_back();
            d_section = Section::names;
            // Bucket numbers start again in each report, and -1 lets bucket 0 be the first one
            // accepted.
            d_bucket = -1;
            return;
        }
        // Between reports only blank lines are allowed; a second closing line fails here as well.
        if (d_section == Section::outside) {
            if (!line.empty())
                fail("text outside a dump");
            return;
        }
        if (line == closingLine) {
            d_section = Section::outside;
            return;
        }
        // Checked ahead of the section readers, so a block can begin after the name table, the
        // removed names or another block.
        if (line.starts_with(blockTitle)) {
            startBlock(line.substr(blockTitle.size()));
            return;
        }
        if (line == removedTitle) {
            if (d_section != Section::names)
                fail("removed names outside the part after the name table");
            d_section = Section::removed;
            return;
        }
        if (line.empty())
            return;
        switch (d_section) {
            case Section::names:
                readNameLine(line);
                break;
            case Section::removed:
                readRemovedLine(line);
                break;
            case Section::blockHead:
                readBlockHeadLine(line);
                break;
            case Section::allocated:
                readAllocatedLine(line);
                break;
            case Section::free:
                readFreeLine(line);
                break;
            case Section::outside:
                break;
        }
    }

    // Valid only once a title line has added a report; block() likewise needs startBlock to have
    // run in the current report.
    DumpReport& report() { return d_reports.back(); }
    DumpBlock& block() { return report().blocks.back(); }

    void readNameLine(std::string_view line) {
        if (line == hashColumns || line == hashRule)
            return;
        // Indentation tells the two kinds of line apart: a bucket number starts in the first
        // column, its elements start with a blank.
        if (!isSpace(line.front())) {
            auto bucket = toNumber(line);
            // Buckets must rise strictly but may leave gaps: after 3, 7 is accepted, while 3 or 2
            // fails.
            if (!bucket || *bucket < 0 || *bucket <= d_bucket)
                fail("not a bucket number: " + std::string(line));
            d_bucket = static_cast<int>(*bucket);
            return;
        }
        if (d_bucket < 0)
            fail("a name-table element before its bucket");
        Words words(line);
        DumpNameEntry entry;
        entry.bucket = d_bucket;
        // The order follows the columns of the table header, so the two must change together.
        DumpAddress* fields[] = {&entry.element, &entry.previous, &entry.next, &entry.region};
        for (DumpAddress* field : fields) {
            auto word = words.next();
            auto address = word ? toAddress(*word) : std::nullopt;
            if (!address)
                fail("not a name-table element: " + std::string(line));
            *field = *address;
        }
        // Exactly two spaces stand between the last address and the name.
        std::string_view name = words.rest();
        if (!name.starts_with("  "))
            fail("a name-table element without a name: " + std::string(line));
        // Only the two separating spaces are removed, so a name that itself begins with a space
        // keeps it, and a line ending right after them gives the empty name.
        entry.name = std::string(name.substr(2));
        report().names.push_back(std::move(entry));
    }

    void readRemovedLine(std::string_view line) {
        if (line == removedColumns)
            return;
        Words words(line);
        DumpRemovedRegion entry;
        auto word = words.next();
        auto address = word ? toAddress(*word) : std::nullopt;
        auto pids = words.next();
        if (!address || !pids)
            fail("not a removed region: " + std::string(line));
        entry.region = *address;
        // A lone "-" stands for no clients and leaves the list empty.
        if (*pids != "-") {
            std::string list(*pids);
            for (char& c : list)
                c = c == ',' ? ' ' : c;
            // The ids form one comma-joined word, so commas become spaces for readPids: "12,15"
            // turns into "12 15" and gives 12 and 15. The words point into the local list, which
            // outlives the call.
            entry.clientPids = readPids(Words(list), line);
        }
        std::string_view name = words.rest();
        if (!name.starts_with("  "))
            fail("a removed region without its name: " + std::string(line));
        entry.name = std::string(name.substr(2));
        report().removed.push_back(std::move(entry));
    }

    void startBlock(std::string_view addressText) {
        if (d_section == Section::outside)
            fail("a block outside a dump");
        auto address = toAddress(addressText);
        if (!address)
            fail("not a block address: " + std::string(addressText));
        report().blocks.emplace_back();
        block().address = *address;
        d_section = Section::blockHead;
        // Reset per block, since each block must bring its own client list before its allocated
        // regions.
        d_hasClientPids = false;
    }

    void readBlockHeadLine(std::string_view line) {
        if (line == blockRule)
            return;
        if (line.starts_with(clientPidsTitle)) {
            if (d_hasClientPids)
                fail("a second client list in one block");
            block().clientPids = readPids(Words(line.substr(clientPidsTitle.size())), line);
            d_hasClientPids = true;
            return;
        }
        // The allocated title counts only after the client list; before it, the line falls through
        // to the failure below.
        if (line == allocatedTitle && d_hasClientPids) {
            d_section = Section::allocated;
            return;
        }
        fail("unexpected line in a block: " + std::string(line));
    }

    // Reads all words that remain, so the ids must be the last thing in what is passed. No words
    // give an empty list. The line serves only the error message.
    std::vector<int> readPids(Words words, std::string_view line) const {
        std::vector<int> pids;
        while (auto word = words.next()) {
            auto pid = toNumber(*word);
            if (!pid || *pid < INT32_MIN || *pid > INT32_MAX)
                fail("not a process id: " + std::string(line));
            pids.push_back(static_cast<int>(*pid));
        }
        return pids;
    }

    /// Reads the three addresses that begin every region line.
    void readLinks(Words& words, std::string_view line, DumpAddress* address, DumpAddress* previous,
                   DumpAddress* next) const {
        for (DumpAddress* field : {address, previous, next}) {
            auto word = words.next();
            auto value = word ? toAddress(*word) : std::nullopt;
            if (!value)
                fail("not a region line: " + std::string(line));
            *field = *value;
        }
    }

    /// Sizes print as signed 32-bit numbers; a size of 2 GiB or more shows negative.
    std::uint32_t readSize(Words& words, std::string_view line) const {
        auto word = words.next();
        auto value = word ? toNumber(*word) : std::nullopt;
        if (!value || *value < INT32_MIN || *value > UINT32_MAX)
            fail("not a region size: " + std::string(line));
        // The conversion wraps modulo 2^32 and so restores large sizes: -2147483648 becomes
        // 2147483648, and -1 becomes 4294967295. Values already printed as unsigned pass
        // unchanged.
        return static_cast<std::uint32_t>(*value);
    }

    void readAllocatedLine(std::string_view line) {
        if (line == allocatedColumns)
            return;
        // This title is recognised only while reading allocated regions, so free regions always
        // follow that part of the same block.
        if (line == freeTitle) {
            d_section = Section::free;
            return;
        }
        Words words(line);
        DumpAllocatedRegion region;
        readLinks(words, line, &region.address, &region.previous, &region.next);
        region.size = readSize(words, line);
        auto word = words.next();
        auto released = word ? toNumber(*word) : std::nullopt;
        if (!released || *released < INT32_MIN || *released > INT32_MAX)
            fail("not a release time: " + std::string(line));
        region.timeReleased = static_cast<std::int32_t>(*released);
        // Whatever follows the release time is the client list, separated by blanks here rather
        // than commas, and it may be empty.
        region.clientPids = readPids(words, line);
        block().allocated.push_back(std::move(region));
    }

    void readFreeLine(std::string_view line) {
        if (line == freeColumns)
            return;
        Words words(line);
        DumpFreeRegion region;
        readLinks(words, line, &region.address, &region.previous, &region.next);
        region.size = readSize(words, line);
        if (!words.atEnd())
            fail("unexpected text after a free region: " + std::string(line));
        block().free.push_back(region);
    }

    std::vector<DumpReport> d_reports;
    Section d_section = Section::outside;
    int d_lineNumber = 0;
    int d_bucket = -1;
    bool d_hasClientPids = false;
};

}  // namespace

DumpParseError::DumpParseError(int lineNumber, const std::string& what)
    : std::runtime_error("dump line " + std::to_string(lineNumber) + ": " + what),
      d_lineNumber(lineNumber) {}

// Each call uses a new Parser, since run moves its reports out. One bad line loses the reports
// before it too, because the exception leaves before anything is returned.
std::vector<DumpReport> parseDump(std::string_view text) {
    return Parser().run(text);
}

}  // namespace pymctl
