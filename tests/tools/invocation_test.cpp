// The command line of pymctl: what each subcommand reads, help, and refusals with exit code 2.
#include "invocation.h"

#include <gtest/gtest.h>

#include <sstream>

#include "registry/pym_machine_settings.h"

namespace pymctl {
namespace {

// Runs command lines through the parser and checks the result, without carrying out the commands.
// An accepted line yields an Invocation. Help and version requests yield none, but exit with
// exitOk and put their text in out, while refusals yield none, exit with exitUsage and explain
// themselves in err. Tests of accepted lines mostly go through parsed(), which reports a refusal
// and hands back a default Invocation, and the others look at the whole ParseResult from parse().
ParseResult parse(std::vector<std::string> arguments) {
    return parseCommandLine(arguments);
}

Invocation parsed(std::vector<std::string> arguments) {
    ParseResult result = parse(arguments);
    // This is EXPECT because ASSERT can't be used in a function that returns a value. The default
    // Invocation below lets the caller's checks run on without reading an empty optional.
    EXPECT_TRUE(result.invocation) << result.err << result.out;
    return result.invocation.value_or(Invocation{});
}

TEST(Invocation, EverySubcommandIsRecognised) {
    // Each line carries just the positionals its subcommand needs, such as a name for cat or a
    // kind for timeout. The config commands are chosen by their first two words.
    const std::pair<std::vector<std::string>, Command> cases[] = {
        {{"status"}, Command::status},
        {{"ls"}, Command::ls},
        {{"dump"}, Command::dump},
        {{"cat", "a"}, Command::cat},
        {{"put", "a"}, Command::put},
        {{"release", "a"}, Command::release},
        {{"reserve", "a"}, Command::reserve},
        {{"unreserve", "a"}, Command::unreserve},
        {{"timeout", "memory"}, Command::timeout},
        {{"shutdown"}, Command::shutdown},
        {{"watch"}, Command::watch},
        {{"register"}, Command::registerLibrary},
        {{"unregister"}, Command::unregisterLibrary},
        {{"config", "get"}, Command::configGet},
        {{"config", "set", "LogLevel", "4"}, Command::configSet},
        {{"config", "unset", "LogComp"}, Command::configUnset},
    };
    for (const auto& [arguments, command] : cases)
        EXPECT_EQ(parsed(arguments).command, command) << arguments[0];
}

// config knows the library's settings from the library's own table: every one may be read and
// is told in the help with its default; the library's own entries are refused to set and unset.
TEST(Invocation, ConfigTakesItsNamesFromTheLibrarysTable) {
    // Comparing whole vectors checks the order as well as the names, so configNames() has to
    // follow the table's own order.
    std::vector<std::string> tableNames;
    for (const pym::settings::Setting& s : pym::settings::table)
        tableNames.push_back(s.name);
    EXPECT_EQ(configNames(), tableNames);
    // The help is wrapped to a width: its words, one space apart, are what is looked for.
    auto words = [](const std::string& text) {
        // Reading by whitespace drops line breaks and indents, so "a\n    b" becomes "a b" and a
        // phrase is found wherever the wrapping split it.
        std::istringstream in(text);
        std::string all, word;
        while (in >> word)
            all += (all.empty() ? "" : " ") + word;
        return all;
    };
    const std::string help = words(parse({"config", "--help"}).out);
    const std::string setHelp = words(parse({"config", "set", "--help"}).out);
    for (const pym::settings::Setting& s : pym::settings::table) {
        // The expected text goes through the same folding as the help, otherwise a double space in
        // a meaning would never match.
        const std::string entry = words(std::string(s.name) + ": " + s.meaning);
        EXPECT_NE(help.find(entry), std::string::npos) << help;
        EXPECT_NE(setHelp.find(entry), std::string::npos) << setHelp;
        EXPECT_NE(help.find(words(std::string("Default: ") + s.defaultText)), std::string::npos)
            << s.name;
        EXPECT_EQ(parsed({"config", "get", s.name}).name, s.name);
        for (const char* sub : {"set", "unset"}) {
            std::vector<std::string> arguments = {"config", sub, s.name};
            // Only set takes a value; unset is given the name alone. Every writable setting in the
            // table must therefore accept "1" on the command line.
            if (std::string(sub) == "set")
                arguments.push_back("1");
            ParseResult result = parse(arguments);
            // The parser's answer has to match the table's flag in both directions: a writable
            // setting is accepted and any other is refused.
            EXPECT_EQ(result.invocation.has_value(), s.isWritable) << sub << " " << s.name;
            if (!s.isWritable) {
                EXPECT_NE(result.err.find(std::string(s.name) + " is not set by config"),
                          std::string::npos)
                    << result.err;
            }
        }
    }
    // The value stays text at this stage, even when it looks like a number.
    EXPECT_EQ(parsed({"config", "set", "RequestTimeout", "5000"}).value, "5000");
    // Setting names are case-sensitive: this one differs from RequestTimeout only in its capital
    // O.
    EXPECT_FALSE(parse({"config", "get", "RequestTimeOut"}).invocation);
}

TEST(Invocation, OptionsAndPositionals) {
    Invocation ls = parsed({"ls", "sensor.", "--json"});
    EXPECT_EQ(ls.prefix, "sensor.");
    EXPECT_TRUE(ls.json);
    EXPECT_EQ(parsed({"dump", "out.txt"}).file, "out.txt");
    // The largest size accepted, 2^32 - 1. The usage error tests try the next number up.
    EXPECT_EQ(parsed({"put", "a", "--size", "4294967295"}).size, 4294967295u);
    // An empty prefix that is given outright is accepted, whereas release with neither a name nor
    // a prefix is refused.
    Invocation release = parsed({"release", "--prefix", "", "--now"});
    EXPECT_EQ(release.prefix, "");
    EXPECT_TRUE(release.now);
    Invocation shutdown = parsed({"shutdown", "--wait", "--wait-timeout", "5"});
    EXPECT_TRUE(shutdown.wait);
    EXPECT_EQ(shutdown.waitSeconds, 5);
    // The comma and the space are part of one argument, so the value must arrive unsplit.
    Invocation set = parsed({"config", "set", "LogComp", "pym:4, sem:2"});
    EXPECT_EQ(set.name, "LogComp");
    EXPECT_EQ(set.value, "pym:4, sem:2");
}

TEST(Invocation, ListingOptionsAsLsipcHasThem) {
    // For ls, -n drops the headings; for watch it sets the interval. Column names are accepted in
    // any case and stored in capitals, in the order asked for.
    Invocation ls = parsed({"ls", "-n", "-b", "-o", "name,pids,Address"});
    EXPECT_TRUE(ls.tableOptions.noHeadings);
    EXPECT_TRUE(ls.tableOptions.bytes);
    EXPECT_EQ(ls.tableOptions.columns, (std::vector<std::string>{"NAME", "PIDS", "ADDRESS"}));
    // Choosing columns without naming a table selects the regions table, while a plain ls leaves
    // the table unset.
    EXPECT_EQ(ls.table, TableKind::regions);
    Invocation segments = parsed({"ls", "--segments", "--output", "free,segment"});
    EXPECT_EQ(segments.table, TableKind::segments);
    EXPECT_EQ(segments.tableOptions.columns, (std::vector<std::string>{"FREE", "SEGMENT"}));
    EXPECT_EQ(parsed({"ls", "--reservations"}).table, TableKind::reservations);
    EXPECT_TRUE(parsed({"ls", "-r"}).tableOptions.raw);
    EXPECT_FALSE(parsed({"ls"}).table);
    EXPECT_TRUE(parsed({"status", "--json"}).json);
    Invocation watch = parsed({"watch", "-n", "0.5", "--count", "3", "p."});
    // 0.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(watch.intervalSeconds, 0.5);
    EXPECT_EQ(watch.count, 3);
    EXPECT_EQ(watch.prefix, "p.");
    EXPECT_EQ(parsed({"watch"}).intervalSeconds, 2);
}

TEST(Invocation, UsageErrorsNameTheirFault) {
    // Each message is a fragment looked for in err. The numbers sit just outside their ranges:
    // 4294967296 is 2^32 and 2147483648 is 2^31. The "-1" after --size has to be taken as its
    // value and not as an option, or the message would be a different one. Columns are judged
    // against the chosen table, so "name" is unknown once --segments is given.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"frobnicate"}, "unknown subcommand 'frobnicate'"},
        {{"config", "frob"}, "unknown subcommand 'config frob'"},
        {{"put", "--size", "-1", "neg"}, "--size cannot be negative: -1"},
        {{"put", "a", "--size", "12k"}, "--size takes a whole number, not '12k'"},
        {{"put", "a", "--size", "4294967296"}, "from 0 to 4294967295"},
        {{"timeout", "memory", "soon"}, "a time-out takes a whole number, not 'soon'"},
        {{"timeout", "memory", "2147483648"}, "from -2147483648 to 2147483647"},
        {{"ls", "-o", "name,bogus"}, "unknown column 'bogus'"},
        {{"ls", "--segments", "-o", "name"}, "unknown column 'name'"},
        {{"ls", "--json", "-r"}, "--json"},
        {{"watch", "-n", "0"}, "--interval takes seconds"},
        {{"watch", "-n", "fast"}, "--interval takes seconds"},
        {{"watch", "--count", "0"}, "--count"},
    };
    for (const auto& [arguments, message] : cases) {
        ParseResult result = parse(arguments);
        EXPECT_FALSE(result.invocation) << testing::PrintToString(arguments);
        EXPECT_EQ(result.exitCode, exitUsage) << testing::PrintToString(arguments);
        EXPECT_NE(result.err.find(message), std::string::npos)
            << testing::PrintToString(arguments) << ": " << result.err;
    }
}

TEST(Invocation, HelpAsASubcommand) {
    // Help asked for as a subcommand counts as success, not as a usage error, though there is no
    // command to run.
    ParseResult top = parse({"help"});
    EXPECT_FALSE(top.invocation);
    EXPECT_EQ(top.exitCode, exitOk);
    EXPECT_NE(top.out.find("Subcommands"), std::string::npos) << top.out << top.err;
    ParseResult ls = parse({"help", "ls"});
    EXPECT_EQ(ls.exitCode, exitOk);
    EXPECT_NE(ls.out.find("--noheadings"), std::string::npos) << ls.out;
}

TEST(Invocation, TimeoutsIncludingNegativeValues) {
    Invocation read = parsed({"timeout", "server"});
    EXPECT_EQ(read.timeoutKind, TimeoutKind::server);
    // Without a number the command only reads the time-out, so the field must stay empty and not
    // hold some default that could be taken for a new value.
    EXPECT_FALSE(read.timeout);
    // A leading minus here begins a number, not an option. The ranges differ by kind: the server
    // accepts -1 but refuses 0 and -2, while memory accepts -5.
    EXPECT_EQ(parsed({"timeout", "server", "-1"}).timeout, -1);
    EXPECT_EQ(parsed({"timeout", "memory", "-5"}).timeout, -5);
    EXPECT_EQ(parsed({"timeout", "memory", "2147483647"}).timeout, 2147483647);
}

TEST(Invocation, BadCommandLinesExitWithUsage) {
    // Covers missing arguments, surplus ones, combinations that exclude each other and values out
    // of range. The name of 260 characters is refused for its length, and release refuses a name
    // and a prefix together.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"cat"},
        {"cat", std::string(260, 'x')},
        {"release"},
        {"release", "a", "--prefix", "b"},
        {"put", "a", "--size", "-1"},
        {"put", "a", "--size", "4294967296"},
        {"put", "a", "--size", "12k"},
        {"timeout", "disk"},
        {"timeout", "server", "0"},
        {"timeout", "server", "-2"},
        {"timeout", "memory", "2147483648"},
        {"timeout", "memory", "soon"},
        {"config", "set", "Path_Pym", "x"},
        {"config", "set", "LogLevel"},
        {"config"},
        {"shutdown", "--wait-timeout", "0"},
        {"ls", "a", "b"},
    };
    for (const auto& arguments : cases) {
        ParseResult result = parse(arguments);
        EXPECT_FALSE(result.invocation) << testing::PrintToString(arguments);
        EXPECT_EQ(result.exitCode, exitUsage) << testing::PrintToString(arguments);
        // Only the presence of a message matters here; the wording is checked in
        // UsageErrorsNameTheirFault.
        EXPECT_FALSE(result.err.empty()) << testing::PrintToString(arguments);
    }
}

TEST(Invocation, HelpForTheToolAndEverySubcommand) {
    ParseResult top = parse({"--help"});
    EXPECT_FALSE(top.invocation);
    EXPECT_EQ(top.exitCode, exitOk);
    for (const char* sub : {"status", "ls", "dump", "cat", "put", "release", "reserve", "unreserve",
                            "timeout", "shutdown", "register", "unregister", "config", "watch"})
        EXPECT_NE(top.out.find(sub), std::string::npos) << sub;
    EXPECT_NE(top.out.find("Exit status"), std::string::npos);

    // The first list spells out its type so that the bare braces after it have one to convert to.
    // put and release lack their required names here, yet the help request wins over that error.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"ls", "--help"},
                                               {"put", "--help"},
                                               {"release", "-h"},
                                               {"config", "set", "--help"},
                                               {"timeout", "--help"}}) {
        ParseResult help = parse(arguments);
        EXPECT_FALSE(help.invocation);
        EXPECT_EQ(help.exitCode, exitOk);
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << help.out;
    }
    EXPECT_NE(parse({"put", "--help"}).out.find("--size"), std::string::npos);
}

TEST(Invocation, Version) {
    ParseResult version = parse({"--version"});
    EXPECT_FALSE(version.invocation);
    EXPECT_EQ(version.exitCode, exitOk);
    // rfind with position 0 matches only at the start, so this requires the text to begin with the
    // tool's name.
    EXPECT_EQ(version.out.rfind("pymctl ", 0), 0u) << version.out;
    // With the library's version as the tool runs with it.
    ParseResult both = parseCommandLine({"--version"}, "9.8.7");
    EXPECT_NE(both.out.find(", library norvanepym 9.8.7"), std::string::npos) << both.out;
}

// The library takes the empty name like any other; the tool can name it as an empty argument.
TEST(Invocation, TheEmptyNameIsAName) {
    for (const char* subcommand : {"cat", "put", "release", "reserve", "unreserve"}) {
        SCOPED_TRACE(subcommand);
        ParseResult empty = parse({subcommand, ""});
        // ASSERT stops the test here, because the next line reads through the optional.
        ASSERT_TRUE(empty.invocation) << empty.err;
        EXPECT_EQ(empty.invocation->name, "");
    }
    // Leaving the name out is different from giving an empty one: only the former is a usage
    // error.
    ParseResult bare = parse({"release"});
    EXPECT_EQ(bare.exitCode, exitUsage);
    EXPECT_NE(bare.err.find("release needs a NAME or --prefix P"), std::string::npos) << bare.err;
}

TEST(Invocation, HelpFitsTheWidth) {
    // Not a terminal here: 80 columns. A word longer than that (a list of columns) stays whole.
    for (const char* subcommand : {"", "status", "ls", "put", "config", "shutdown"}) {
        // The empty entry stands for the tool's own help. For the others the subcommand goes in
        // front, giving for example "ls --help".
        std::vector<std::string> arguments = {"--help"};
        if (*subcommand)
            arguments.insert(arguments.begin(), subcommand);
        std::istringstream lines(parse(arguments).out);
        // A longer line passes only if no space follows its first word, that is, if it is one
        // word, indented or not.
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.size() <= 80 || line.find(' ', line.find_first_not_of(' ')) ==
                                                  std::string::npos)
                << subcommand << ": " << line;
    }
}

}  // namespace
}  // namespace pymctl
