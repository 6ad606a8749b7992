// invocation.cpp - the command line of pymctl, with CLI11.
#include "invocation.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <sstream>

namespace pymctl {
namespace {

constexpr const char* toolDescription =
    "pymctl - look at and steer the named shared-memory manager of this machine.\n"
    "It is a client like any other: it talks to the server of the shared resource name in\n"
    "the environment variable ORUINI (default ORUINI). Only put starts a server when none runs.";

/// A 32-bit count read as text; CLI11 would otherwise wrap or accept signs.
std::optional<std::uint32_t> toSize(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit))
        return std::nullopt;
    if (text.size() > 10)
        return std::nullopt;
    std::uint64_t value = std::stoull(text);
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::int32_t> toInt32(const std::string& text) {
    std::string digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    std::int64_t value = std::stoll(text);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

/// A name as the server takes it: 1 to 259 bytes.
std::string checkName(const std::string& name) {
    if (name.empty())
        return "a name must not be empty";
    if (name.size() > 259)
        return "a name has at most 259 bytes";
    return {};
}

std::string checkPrefix(const std::string& prefix) {
    return prefix.size() > 259 ? "a prefix has at most 259 bytes" : std::string{};
}

/// CLI11 reads "-1" as an option; a word of a minus sign and digits is a value here.
std::vector<std::string> protectNegativeNumbers(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    bool afterDashes = false;
    for (const std::string& argument : arguments) {
        bool isNegativeNumber = argument.size() > 1 && argument[0] == '-' &&
                                std::all_of(argument.begin() + 1, argument.end(), ::isdigit);
        if (isNegativeNumber && !afterDashes) {
            out.emplace_back("--");
            afterDashes = true;
        }
        if (argument == "--")
            afterDashes = true;
        out.push_back(argument);
    }
    return out;
}

}  // namespace

const std::vector<std::string>& configNames() {
    static const std::vector<std::string> names = {"LogPath", "LogLevel",   "LogFilter",
                                                   "LogComp", "Path_Trace", "TraceLevel"};
    return names;
}

ParseResult parseCommandLine(const std::vector<std::string>& arguments) {
    Invocation inv;
    CLI::App app(toolDescription, "pymctl");
    app.set_version_flag("--version", "pymctl (norvanepym) " PYM_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);
    app.footer(
        "Exit status: 0 success, 1 the request or a file operation failed, 2 bad command "
        "line,\n3 no server running, 4 unknown name, 5 region being initialised, 6 name "
        "reserved\nby another process, 7 no room for a new region. See pymctl(1).");

    std::string sizeText, timeoutText, kindText;

    auto* status = app.add_subcommand(
        "status",
        "Tell whether a server runs for this shared resource name: its process id and "
        "both time-outs. Exits 3 when none runs; never starts one.");
    auto* ls = app.add_subcommand(
        "ls",
        "List the regions (name, requested size, region size, state, client processes) "
        "and the segments (size, free space). Built from the server's dump and queries, "
        "so looking changes nothing in the store.");
    ls->add_option("PREFIX", inv.prefix, "only regions whose names begin with PREFIX");
    ls->add_flag("--json", inv.json, "print JSON instead of tables");

    auto* dump = app.add_subcommand(
        "dump",
        "Have the server write its tables as text: appended to FILE, or to standard "
        "output when no FILE is given.");
    dump->add_option("FILE", inv.file, "file the server appends to (created when missing)");

    auto* cat = app.add_subcommand(
        "cat", "Write the bytes of region NAME to standard output, then give the region back.");
    cat->add_option("NAME", inv.name, "region name")->required();

    auto* put = app.add_subcommand(
        "put",
        "Create region NAME, fill it from standard input and complete it, then give it "
        "back (it stays, released, until space is needed). Fails if NAME exists. "
        "Starts a server when none runs.");
    put->add_option("NAME", inv.name, "region name")->required();
    put->add_option("--size", sizeText,
                    "region size in bytes (default: the length of the input); the rest of the "
                    "region is zero-filled");

    auto* release = app.add_subcommand(
        "release",
        "Release region NAME, or every region whose name begins with P: the tool "
        "attaches and releases, so a region nobody else uses becomes released; one "
        "that others still use stays in use.");
    auto* releaseName = release->add_option("NAME", inv.name, "region name");
    auto* releasePrefix = release->add_option("--prefix", inv.prefix, "name prefix");
    releaseName->excludes(releasePrefix);
    release->add_flag("--now", inv.now,
                      "stamp the release one second after the epoch, so the first reclaim "
                      "that needs room frees the region");

    auto* reserve = app.add_subcommand(
        "reserve",
        "Reserve NAME and hold the reservation until standard input ends or the "
        "tool is interrupted, then give it up. Exits 6 when another process holds "
        "the name.");
    reserve->add_option("NAME", inv.name, "name to reserve")->required();

    auto* unreserve =
        app.add_subcommand("unreserve",
                           "Clear a stale reservation of NAME: the server drops reservations of "
                           "processes that have ended. Exits 6 when a running process still holds "
                           "the name (only it can give it up).");
    unreserve->add_option("NAME", inv.name, "reserved name")->required();

    auto* timeout = app.add_subcommand(
        "timeout",
        "Read or set a time-out of the server: memory (seconds a released region "
        "is kept at least) or server (milliseconds the server waits for a request; "
        "-1 no limit). Prints the value in force before the call.");
    timeout->add_option("KIND", kindText, "memory or server")
        ->required()
        ->check(CLI::IsMember({"memory", "server"}));
    timeout->add_option("VALUE", timeoutText, "new value; omit to read");

    auto* shutdown = app.add_subcommand("shutdown", "Ask the server to end.");
    shutdown->add_flag("--wait", inv.wait, "wait until the server process has ended");
    shutdown
        ->add_option("--wait-timeout", inv.waitSeconds,
                     "seconds to wait at most with --wait (default 30)")
        ->check(CLI::Range(1, 3600));

    auto* registerCommand = app.add_subcommand(
        "register", "Record the library's path as Path_Pym in the machine's settings.");
    auto* unregisterCommand =
        app.add_subcommand("unregister", "Remove Path_Pym from the machine's settings.");

    auto* config = app.add_subcommand(
        "config",
        "Read or change the trace settings (LogPath, LogLevel, LogFilter, LogComp, "
        "Path_Trace, TraceLevel). Processes read them when they load the library.");
    config->require_subcommand(1);
    auto* configGet = config->add_subcommand("get", "Print setting NAME, or all when omitted.");
    configGet->add_option("NAME", inv.name, "setting name")->check(CLI::IsMember(configNames()));
    auto* configSet = config->add_subcommand("set", "Set setting NAME to VALUE.");
    configSet->add_option("NAME", inv.name, "setting name")
        ->required()
        ->check(CLI::IsMember(configNames()));
    configSet->add_option("VALUE", inv.value, "new text")->required();
    auto* configUnset = config->add_subcommand("unset", "Remove setting NAME (its default holds).");
    configUnset->add_option("NAME", inv.name, "setting name")
        ->required()
        ->check(CLI::IsMember(configNames()));

    ParseResult result;
    std::vector<std::string> args = protectNegativeNumbers(arguments);
    std::reverse(args.begin(), args.end());  // CLI11 takes its vector in reverse order
    try {
        app.parse(args);
    } catch (const CLI::Success& e) {  // --help, --version
        std::ostringstream out, err;
        result.exitCode = app.exit(e, out, err);
        result.out = out.str();
        return result;
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        app.exit(e, out, err);
        result.exitCode = exitUsage;
        result.out = out.str();
        result.err = "pymctl: " + err.str();
        return result;
    }

    auto usage = [&](const std::string& message) {
        result.exitCode = exitUsage;
        result.err = "pymctl: " + message + "\nRun with --help for more information.\n";
        return result;
    };

    const std::pair<CLI::App*, Command> simple[] = {
        {status, Command::status},
        {ls, Command::ls},
        {dump, Command::dump},
        {cat, Command::cat},
        {put, Command::put},
        {release, Command::release},
        {reserve, Command::reserve},
        {unreserve, Command::unreserve},
        {timeout, Command::timeout},
        {shutdown, Command::shutdown},
        {registerCommand, Command::registerLibrary},
        {unregisterCommand, Command::unregisterLibrary},
        {configGet, Command::configGet},
        {configSet, Command::configSet},
        {configUnset, Command::configUnset},
    };
    for (const auto& [sub, command] : simple)
        if (sub->parsed())
            inv.command = command;

    switch (inv.command) {
        case Command::cat:
        case Command::put:
        case Command::reserve:
        case Command::unreserve:
            if (auto problem = checkName(inv.name); !problem.empty())
                return usage(problem);
            break;
        case Command::release:
            if (!inv.prefix && inv.name.empty())
                return usage("release needs a NAME or --prefix P");
            if (!inv.prefix)
                if (auto problem = checkName(inv.name); !problem.empty())
                    return usage(problem);
            break;
        default:
            break;
    }
    if (inv.prefix)
        if (auto problem = checkPrefix(*inv.prefix); !problem.empty())
            return usage(problem);

    if (!sizeText.empty()) {
        inv.size = toSize(sizeText);
        if (!inv.size)
            return usage("--size takes a byte count from 0 to 4294967295");
    }
    if (inv.command == Command::timeout) {
        inv.timeoutKind = kindText == "server" ? TimeoutKind::server : TimeoutKind::memory;
        if (!timeoutText.empty()) {
            inv.timeout = toInt32(timeoutText);
            if (!inv.timeout)
                return usage("a time-out is a whole number of 32 bits");
            if (inv.timeoutKind == TimeoutKind::server && *inv.timeout == 0)
                return usage("the server time-out cannot be 0 (a request with 0 only reads it)");
            if (inv.timeoutKind == TimeoutKind::server && *inv.timeout < -1)
                return usage("the server time-out is -1 (no limit) or a number of milliseconds");
        }
    }
    if (inv.command == Command::dump && inv.file && inv.file->empty())
        return usage("FILE must not be empty");
    result.invocation = inv;
    return result;
}

}  // namespace pymctl
