// The rows of `pymctl ls`: region states, segments and reservations from the server's listing,
// and their table, raw and JSON forms, with names no terminal can be fooled by.
#include "listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "display_text.h"
#include "text_lines.h"

namespace pymctl {
namespace {

// One segment of 1000 bytes: regions "b" (in use, 100 bytes, pids 5 and 6), "a" (being
// initialised, 60), "c" (released at 1766415845, 200), 480 free bytes. A second segment
// filled by "big" (releaseNow). A reservation "job" of pid 9.
ServerListing sampleListing() {
    // The numbers add up. Each region is followed by 40 bytes that belong to no region: "b" starts
    // at 0x1000 and takes 100, and 0x1000 + 140 is 0x108c, where "a" starts. In the first segment
    // 100 + 60 + 200 used, 480 free and four times 40 make 1000; in the second, 2000 + 40 make
    // 2040. Keep these sums when changing a size, as the tests below quote them.
    ServerListing l;
    l.serverPid = 42;
    l.memoryTimeout = 60;
    l.serverTimeout = -1;
    l.segments = {{0, 0x1000, 1000, 480, 480, 3, {5, 6}}, {1, 0x5000, 2040, 0, 0, 1, {}}};
    // The number before the pids decides the state: 0 is in use, -1 is being initialised, 1 is
    // releaseNow and a large value is a release time. "b" was asked for with 90 bytes but takes
    // 100, so the two sizes can be told apart. Its pid 6 appears twice to test that duplicates are
    // dropped.
    l.regions = {{"b", 0, 0x1000, 100, 90, 0, {6, 5, 6}},
                 {"a", 0, 0x108c, 60, 60, -1, {5}},
                 {"c", 0, 0x10f0, 200, 200, 1766415845, {}},
                 {"big", 1, 0x5000, 2000, 2000, 1, {}}};
    l.reservations = {{"job", 9}};
    return l;
}

// Each of these helpers turns on a single option and leaves the rest at their defaults.
TableOptions bytesOptions() {
    TableOptions o;
    o.bytes = true;
    return o;
}
TableOptions rawOptions() {
    TableOptions o;
    o.raw = true;
    return o;
}
TableOptions noHeadingsOptions() {
    TableOptions o;
    o.noHeadings = true;
    return o;
}

TEST(Listing, RegionsSortedWithStatesAndDistinctClients) {
    // The server's order is b, a, c, big; the rows must come out as a, b, big, c.
    Listing listing = buildListing(sampleListing(), "");
    ASSERT_EQ(listing.regions.size(), 4u);
    EXPECT_EQ(listing.regions[0].name, "a");
    EXPECT_EQ(listing.regions[0].state, RegionState::beingInitialized);
    EXPECT_EQ(listing.regions[1].name, "b");
    EXPECT_EQ(listing.regions[1].state, RegionState::inUse);
    // The repeated 6 is dropped and the rest stay in the order they were first seen, not sorted.
    EXPECT_EQ(listing.regions[1].clientPids, (std::vector<int>{6, 5}));
    EXPECT_EQ(listing.regions[1].size, 100u);
    EXPECT_EQ(listing.regions[1].requestedSize, 90u);
    EXPECT_EQ(listing.regions[2].name, "big");
    EXPECT_EQ(listing.regions[2].segment, 1);
    EXPECT_EQ(listing.regions[3].state, RegionState::released);
    EXPECT_EQ(listing.regions[3].timeReleased, 1766415845);
    EXPECT_EQ(listing.serverPid, 42);
    EXPECT_EQ(listing.memoryTimeout, 60);
}

// Rows are sorted a few bytes of their names at a time: names that share long beginnings,
// that begin others, that differ only past the first bytes compared or in bytes above 0x7f
// come in bytewise order all the same.
TEST(Listing, RowsSortBytewiseHoweverTheirNamesBegin) {
    // Seventy equal bytes, so names built on it differ only far from their start.
    const std::string deep(70, 'd');
    // Includes the empty name, names that are the beginning of others, and bytes on both sides of
    // 0x7f, which would sort wrongly if compared as signed char. Bytewise, "scale.region.10" comes
    // before "scale.region.9".
    const std::vector<std::string> names = {
        "scale.region.10", "scale.region.9", "scale.region.1", "scale.region.100",
        "scale.region.",   "scale",          "",               "\xff",
        "\x7f",            "a\x80",          "a\x7f",          "abcd",
        "abc",             "abcde",          "abcdx",          "abce",
        deep + "b",        deep + "a",       deep,             deep + "a" + deep,
        "\x01",            "z",              "scale.region.99", "scale.r\xc3\xa9gion",
    };
    struct Case {
        const char* what;
        std::vector<std::string> names;
    };
    // The generated names are shuffled without repeats: 7919 shares no factor with 300, nor 31
    // with 50, so each remainder occurs once. The first list starts 0, 119, 238, 57. In the last
    // case the shared beginning is 140 bytes long.
    const Case cases[] = {
        {"all kinds", names},
        {"every name with one beginning", [] {
             std::vector<std::string> v;
             for (int i = 0; i < 300; ++i)
                 v.push_back("scale.region." + std::to_string((i * 7919) % 300));
             return v;
         }()},
        {"a beginning longer than the sort compares at once", [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 50; ++i)
                 v.push_back(deep + deep + std::to_string((i * 31) % 50));
             return v;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegionRows rows;
        // All fields but the name are the same, so the order can come from the name alone.
        for (const std::string& name : c.names)
            rows.push_back(RegionRow{name, 8, 8, RegionState::inUse, 0, {1}, -1, 0x10});
        rows.sortByName();
        std::vector<std::string> expected = c.names;
        // std::string compares its bytes as unsigned values, which makes std::sort the reference
        // for the bytewise order.
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(rows.nameAt(i), expected[i]) << i;
    }
}

TEST(Listing, PrefixSelectsRegionsAndReservationsButKeepsEverySegment) {
    // "b" matches itself and "big". The reservation "job" contains a b but doesn't begin with it,
    // so it is left out.
    Listing listing = buildListing(sampleListing(), "b");
    ASSERT_EQ(listing.regions.size(), 2u);
    EXPECT_EQ(listing.regions[0].name, "b");
    EXPECT_EQ(listing.regions[1].name, "big");
    // Segments have no name to match, so both stay, even when none of their regions is selected.
    EXPECT_EQ(listing.segments.size(), 2u);
    EXPECT_TRUE(listing.reservations.empty());
    EXPECT_EQ(buildListing(sampleListing(), "j").reservations.size(), 1u);
    EXPECT_TRUE(buildListing(sampleListing(), "x").regions.empty());
}

TEST(Listing, SummaryCountsStatesSegmentsBytesAndClients) {
    Summary s = summarize(buildListing(sampleListing(), ""));
    EXPECT_EQ(s.regions, 4);
    EXPECT_EQ(s.inUse, 1);
    EXPECT_EQ(s.beingInitialized, 1);
    // "c" with its release time and "big" with releaseNow both count as released.
    EXPECT_EQ(s.released, 2);
    EXPECT_EQ(s.segments, 2);
    // Whole segments are added up, free space included: 1000 + 2040.
    EXPECT_EQ(s.bytesMapped, 3040u);
    // Pids 5 and 6, each counted once. Pid 9 holds only a reservation and isn't counted as a
    // client.
    EXPECT_EQ(s.clients, 2);
    EXPECT_EQ(s.reservations, 1);
    // 3040 / 1024 is about 2.97, which rounds to 3.0 and prints without its zero decimal. The
    // singular "1 reservation" is checked too.
    EXPECT_EQ(summaryLine(s, false),
              "4 regions (1 in use, 1 being initialised, 2 released), 2 segments, 3 KiB mapped, "
              "2 clients, 1 reservation");
    EXPECT_NE(summaryLine(s, true).find("3040 bytes mapped"), std::string::npos);
}

TEST(Listing, ReleaseTimesAndReadableSizes) {
    EXPECT_EQ(releaseTimeText(1766415845), "2025-12-22T15:04:05Z");
    // The value 1 is a marker and must not be shown as one second after the epoch.
    EXPECT_EQ(releaseTimeText(1), "releaseNow");
    // Sizes are rounded to one decimal and a zero decimal is dropped: 5000 / 1024 is 4.88 and
    // shows as 4.9 KiB. The unit is settled after rounding, so 1048575 becomes 1 MiB and not 1024
    // KiB.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1 KiB"},
        {4096, "4 KiB"},     {1536, "1.5 KiB"},      {1572864, "1.5 MiB"},
        {1048576, "1 MiB"},  {1048575, "1 MiB"},     {4294967295u, "4 GiB"},
        {5000, "4.9 KiB"},   {1099511627776u, "1 TiB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(humanSize(bytes), text) << bytes;
}

TEST(Listing, TableShowsTheDefaultColumnsWithReadableSizes) {
    Listing listing = buildListing(sampleListing(), "");
    std::string table = formatTable(listing, TableKind::regions, {});
    std::vector<std::string> lines = linesOf(table);
    // One heading and four regions.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("NAME", 0), 0u);
    // "90 B" is the size asked for by "b", not the 100 bytes it takes. "2 KiB" is the 2000 bytes
    // of "big", rounded from 1.95.
    for (const char* text : {"being initialised", "2025-12-22T15:04:05Z", "releaseNow", "90 B",
                             "2 KiB", "in use"})
        EXPECT_NE(table.find(text), std::string::npos) << text << "\n" << table;
    std::string segments = formatTable(listing, TableKind::segments, bytesOptions());
    EXPECT_NE(segments.find("5,6"), std::string::npos) << segments;
    // The spaces on both sides make this match the whole field and not digits inside a longer
    // number.
    EXPECT_NE(segments.find(" 2040 "), std::string::npos) << segments;
    EXPECT_EQ(linesOf(formatTable(listing, TableKind::reservations, {}))[1].substr(0, 3), "job");
    // With no rows and no headings nothing at all is written, not even a line break.
    EXPECT_EQ(formatTable(Listing{}, TableKind::regions, noHeadingsOptions()), "");
}

TEST(Listing, ChosenColumnsNoHeadingsAndRaw) {
    Listing listing = buildListing(sampleListing(), "b");
    TableOptions options;
    std::vector<std::string> columns;
    // readColumns returns an empty string on success and the error text otherwise; the columns
    // come back through the pointer.
    ASSERT_EQ(readColumns(TableKind::regions, "name,Pids,size", &columns), "");
    options.columns = columns;
    options.noHeadings = true;
    options.bytes = true;
    // Two spaces separate the columns, names and pids are aligned left and sizes right. The size
    // column holds the 100 bytes taken, and a region without clients shows "-" so that its field
    // is never blank.
    EXPECT_EQ(formatTable(listing, TableKind::regions, options),
              "b    6,5   100\nbig  -    2000\n");
    // Raw output puts a single space between fields and pads nothing, so a script can split each
    // line on spaces.
    options.raw = true;
    options.noHeadings = false;
    EXPECT_EQ(formatTable(listing, TableKind::regions, options),
              "NAME PIDS SIZE\nb 6,5 100\nbig - 2000\n");
    // The same column name is valid for regions but not for segments.
    EXPECT_NE(readColumns(TableKind::segments, "free,name", &columns).find("unknown column 'name'"),
              std::string::npos);
}

// Names that would break a table or a parser of it: each shows escaped on one line of the
// table, escaped and whole in raw output, and whole in JSON.
TEST(Listing, HostileNamesStayOnTheirLines) {
    struct Case {
        // The name as the server lists it, before any escaping.
        std::string name;
        std::string shown;  ///< in the table and raw output (raw also escapes spaces)
        std::string raw = {};  ///< in raw output, when it differs from `shown` by more than spaces
    };
    // A backslash is escaped as well, so a name that literally contains "\x0a" can't look like an
    // escaped line feed. Valid UTF-8 text is shown as it is. Some literals are split before "e."
    // because e is a hex digit and would be read as part of the escape before it.
    const Case cases[] = {
        {"evil\nClient Pids: 1 2 3", "evil\\x0aClient Pids: 1 2 3"},
        {"tab\there", "tab\\x09here"},
        {"back\\slash", "back\\x5cslash"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"gr\xc3\xb6\xc3\x9f" "e.\xe6\x97\xa5\xe6\x9c\xac", "gr\xc3\xb6\xc3\x9f" "e.\xe6\x97\xa5\xe6\x9c\xac"},
        // The empty name is a name: '' holds its field, and a quote in raw output is escaped
        // so that '' means only that.
        {"", "''"},
        {"''", "''", "\\x27\\x27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ServerListing listed;
        // "zz" is the plain row to compare against. Of these names only the one starting with 0xff
        // sorts after it, which puts that case on the second row.
        listed.regions = {{c.name, -1, 0x10, 8, 8, 0, {1}}, {"zz", -1, 0x20, 8, 8, 0, {1}}};
        Listing listing = buildListing(listed, "");
        // The hostile row is the one that is not "zz" (rows are sorted bytewise).
        const std::size_t row = listing.regions[0].name == "zz" ? 2 : 1;
        const std::size_t other = 3 - row;
        std::vector<std::string> table = linesOf(formatTable(listing, TableKind::regions, {}));
        ASSERT_EQ(table.size(), 3u);
        // The name begins its line, so finding the escaped form at position 0 shows that nothing
        // raw came before it.
        EXPECT_EQ(table[row].rfind(c.shown, 0), 0u) << table[row];
        // Every line of the table takes the same columns up to the state.
        EXPECT_EQ(displayWidth(table[row].substr(0, table[row].find("in use"))),
                  displayWidth(table[other].substr(0, table[other].find("in use"))));

        std::vector<std::string> raw =
            linesOf(formatTable(listing, TableKind::regions, rawOptions()));
        ASSERT_EQ(raw.size(), 3u);
        // The first space must end the name, which works only because raw output escapes the
        // spaces within it.
        std::string rawName = raw[row].substr(0, raw[row].find(' '));
        std::string expected = c.raw.empty() ? c.shown : c.raw;
        // Each space becomes \x20. The replacement holds no space itself, so the loop comes to an
        // end.
        for (std::size_t at; (at = expected.find(' ')) != std::string::npos;)
            expected.replace(at, 1, "\\x20");
        EXPECT_EQ(rawName, expected);

        auto j = nlohmann::json::parse(formatJson(listing, "X"));
        // The JSON array has no heading, so its index is one less than the table line.
        const auto& region = j["regions"][row - 1];
        if (isUtf8(c.name)) {
            EXPECT_EQ(region["name"], c.name);
            EXPECT_FALSE(region.contains("nameHex"));
        } else {
            // JSON text can't carry bytes that are not UTF-8, so such a name is given in hex under
            // its own key. The value is fixed because \xff\xfe is the only such name in the list;
            // another one would need its own expected text.
            EXPECT_EQ(region["nameHex"], "fffe");
        }
    }
}

TEST(Listing, LongNamesAreShortenedInTablesOnly) {
    ServerListing listed;
    const std::string longName(259, 'n');
    listed.regions = {{longName, -1, 0x10, 8, 8, 0, {}}};
    Listing listing = buildListing(listed, "");
    std::vector<std::string> table = linesOf(formatTable(listing, TableKind::regions, {}));
    // 47 letters and the ellipsis fill 48 columns. The ellipsis takes three bytes but one column,
    // and the space after it shows that the name ends there.
    EXPECT_EQ(table[1].rfind(std::string(47, 'n') + "\u2026 ", 0), 0u) << table[1];
    // With a width set, every line has to fit, the heading included. displayWidth counts columns,
    // as the byte length would overstate a line with an ellipsis.
    TableOptions narrow;
    narrow.width = 80;
    for (const std::string& line : linesOf(formatTable(listing, TableKind::regions, narrow)))
        EXPECT_LE(displayWidth(line), 80u) << line;
    EXPECT_NE(formatTable(listing, TableKind::regions, rawOptions()).find(longName),
              std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(formatJson(listing, "X"))["regions"][0]["name"], longName);
}

TEST(Listing, JsonCarriesTheSameFacts) {
    Listing listing = buildListing(sampleListing(), "");
    auto j = nlohmann::json::parse(formatJson(listing, "ORUINI"));
    EXPECT_EQ(j["sharedResourceName"], "ORUINI");
    EXPECT_EQ(j["serverPid"], 42);
    ASSERT_EQ(j["regions"].size(), 4u);
    EXPECT_EQ(j["regions"][0]["state"], "beingInitialized");
    // The regions are in sorted order here too: 0 is "a", 1 is "b", 2 is "big" and 3 is "c".
    EXPECT_EQ(j["regions"][0]["requestedSize"], 60);
    EXPECT_EQ(j["regions"][1]["requestedSize"], 90);
    // The number of distinct clients, so the repeated pid 6 counts once.
    EXPECT_EQ(j["regions"][1]["clients"], 2);
    EXPECT_EQ(j["regions"][3]["releasedAt"], 1766415845);
    EXPECT_EQ(j["segments"][0]["free"], 480);
    // Addresses are written as hex text, not as numbers.
    EXPECT_EQ(j["segments"][0]["address"], "0x1000");
    EXPECT_EQ(j["reservations"][0]["name"], "job");
    EXPECT_EQ(j["reservations"][0]["pid"], 9);
    EXPECT_EQ(j["running"], true);
}

// With no server a script reads the same keys, "running" false and every table empty.
TEST(Listing, JsonWithoutAServerHasTheSameKeys) {
    auto live = nlohmann::json::parse(formatJson(buildListing(sampleListing(), ""), "X"));
    auto none = nlohmann::json::parse(formatNoServerJson("X"));
    // Equal sizes together with every live key being found mean that the two key sets are the
    // same, with no extra key on either side.
    ASSERT_EQ(none.size(), live.size());
    for (auto [key, value] : live.items()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(none.contains(key));
        if (value.is_array()) {
            EXPECT_EQ(none[key], nlohmann::json::array());
        }
    }
    EXPECT_EQ(none["running"], false);
    // The pid is null and not 0, so it can't be taken for a process number.
    EXPECT_TRUE(none["serverPid"].is_null());
}

TEST(Listing, JsonWrittenRowByRowIsTheDocumentsOwnTwoSpaceDump) {
    // Adds the names that are hardest to write as JSON: quotes, a line feed, control characters, a
    // backslash, the empty name and bytes that are not UTF-8. The reservation's name ends in 0xc3,
    // the first byte of a two-byte character whose second is missing.
    ServerListing odd = sampleListing();
    odd.regions.push_back({"line\nfeed \"quoted\"", 0, 0x1200, 8, 8, 0, {7}});
    odd.regions.push_back({"\xff\xfe", 0, 0x1300, 8, 8, 0, {}});
    odd.regions.push_back({"ctl\x01\x1f\x7f back\\slash", -1, 0x1400, 0, 0, 0, {}});
    odd.regions.push_back({"gr\xc3\xb6\xc3\x9f" "e.\xe6\x97\xa5", 0, 0x1500, 8, 8, 7, {8, 8, 9}});
    odd.regions.push_back({"gone", 0, 0x1600, 8, 8, 0, {10}, true});
    odd.regions.push_back({"", 0, 0x1700, 8, 8, -1, {11}});
    odd.reservations.push_back({"tab\there\xc3", 12});
    struct Case {
        const char* what;
        ServerListing listed;
    };
    const Case cases[] = {
        {"regions, segments, a reservation", sampleListing()},
        {"names with a line feed, quotes and bytes that are not UTF-8", odd},
        {"nothing listed", ServerListing{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = formatJson(buildListing(c.listed, ""), "ORUINI");
        // ordered_json keeps the keys in the order of the text. The plain json type sorts them, so
        // its dump would differ even when the writer is right.
        const auto tree = nlohmann::ordered_json::parse(text);
        // The text is parsed, written again by the library with an indent of two, and compared
        // byte for byte. This pins the spacing, the escapes, the form of empty arrays and the
        // final line break, which parsing alone would let pass.
        EXPECT_EQ(text,
                  tree.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    }
}

}  // namespace
}  // namespace pymctl
