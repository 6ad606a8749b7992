// The command line of pymctl: what each subcommand reads, help, and refusals with exit code 2.
#include "invocation.h"

#include <gtest/gtest.h>

namespace pymctl {
namespace {

ParseResult parse(std::vector<std::string> arguments) {
    return parseCommandLine(arguments);
}

Invocation parsed(std::vector<std::string> arguments) {
    ParseResult result = parse(arguments);
    EXPECT_TRUE(result.invocation) << result.err << result.out;
    return result.invocation.value_or(Invocation{});
}

TEST(Invocation, EverySubcommandIsRecognised) {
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
        {{"register"}, Command::registerLibrary},
        {{"unregister"}, Command::unregisterLibrary},
        {{"config", "get"}, Command::configGet},
        {{"config", "set", "LogLevel", "4"}, Command::configSet},
        {{"config", "unset", "LogComp"}, Command::configUnset},
    };
    for (const auto& [arguments, command] : cases)
        EXPECT_EQ(parsed(arguments).command, command) << arguments[0];
}

TEST(Invocation, OptionsAndPositionals) {
    Invocation ls = parsed({"ls", "sensor.", "--json"});
    EXPECT_EQ(ls.prefix, "sensor.");
    EXPECT_TRUE(ls.json);
    EXPECT_EQ(parsed({"dump", "out.txt"}).file, "out.txt");
    EXPECT_EQ(parsed({"put", "a", "--size", "4294967295"}).size, 4294967295u);
    Invocation release = parsed({"release", "--prefix", "", "--now"});
    EXPECT_EQ(release.prefix, "");
    EXPECT_TRUE(release.now);
    Invocation shutdown = parsed({"shutdown", "--wait", "--wait-timeout", "5"});
    EXPECT_TRUE(shutdown.wait);
    EXPECT_EQ(shutdown.waitSeconds, 5);
    Invocation set = parsed({"config", "set", "LogComp", "pym:4, sem:2"});
    EXPECT_EQ(set.name, "LogComp");
    EXPECT_EQ(set.value, "pym:4, sem:2");
}

TEST(Invocation, TimeoutsIncludingNegativeValues) {
    Invocation read = parsed({"timeout", "server"});
    EXPECT_EQ(read.timeoutKind, TimeoutKind::server);
    EXPECT_FALSE(read.timeout);
    EXPECT_EQ(parsed({"timeout", "server", "-1"}).timeout, -1);
    EXPECT_EQ(parsed({"timeout", "memory", "-5"}).timeout, -5);
    EXPECT_EQ(parsed({"timeout", "memory", "2147483647"}).timeout, 2147483647);
}

TEST(Invocation, BadCommandLinesExitWithUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"cat"},
        {"cat", ""},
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
        EXPECT_FALSE(result.err.empty()) << testing::PrintToString(arguments);
    }
}

TEST(Invocation, HelpForTheToolAndEverySubcommand) {
    ParseResult top = parse({"--help"});
    EXPECT_FALSE(top.invocation);
    EXPECT_EQ(top.exitCode, exitOk);
    for (const char* sub : {"status", "ls", "dump", "cat", "put", "release", "reserve", "unreserve",
                            "timeout", "shutdown", "register", "unregister", "config"})
        EXPECT_NE(top.out.find(sub), std::string::npos) << sub;
    EXPECT_NE(top.out.find("Exit status"), std::string::npos);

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
    EXPECT_EQ(version.out.rfind("pymctl (norvanepym) ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace pymctl
