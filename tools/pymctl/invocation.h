// invocation.h - what one run of pymctl was asked to do, read from its command line.
//
// Parsing is kept apart from doing, so the command line can be checked without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "listing.h"

namespace pymctl {

/// Exit codes, one per kind of failure; the man page lists them.
enum ExitCode : int {
    exitOk = 0,
    exitFailed = 1,            ///< the request failed, or a file could not be read or written
    exitUsage = 2,             ///< bad command line
    exitNoServer = 3,          ///< no server runs for the shared resource name
    exitUnknownName = 4,       ///< no region (or no setting) of that name
    exitBeingInitialized = 5,  ///< the region is being initialised
    exitReserved = 6,          ///< the name is reserved by another process
    exitNoRoom = 7,            ///< the server found no room for a new region
};

enum class Command {
    none,
    status,
    ls,
    dump,
    cat,
    put,
    release,
    rm,
    wait,
    reserve,
    unreserve,
    timeout,
    shutdown,
    watch,
    registerLibrary,
    unregisterLibrary,
    configGet,
    configSet,
    configUnset,
};

enum class TimeoutKind { memory, server };

struct Invocation {
    Command command = Command::none;
    std::string name;                     ///< region, reservation or setting name
    std::vector<std::string> names;       ///< rm NAME...
    std::optional<std::string> prefix;    ///< ls PREFIX, release --prefix P
    std::optional<std::string> file;      ///< dump FILE
    std::optional<std::string> value;     ///< config set VALUE
    std::optional<std::uint32_t> size;    ///< put --size N
    std::optional<std::int32_t> timeout;  ///< timeout KIND VALUE
    TimeoutKind timeoutKind = TimeoutKind::memory;
    bool json = false;     ///< ls --json, status --json
    std::optional<TableKind> table;       ///< ls --regions, --segments, --reservations
    TableOptions tableOptions;            ///< ls and watch: -o, -n, -r, -b
    double intervalSeconds = 2;           ///< watch -n
    std::optional<int> count;             ///< watch --count
    bool now = false;      ///< release --now
    bool wait = false;     ///< shutdown --wait
    bool force = false;    ///< shutdown --force: also while clients hold regions
    int waitSeconds = 30;  ///< shutdown --wait-timeout
    std::optional<double> waitForSeconds;  ///< wait --timeout; none: no limit
    bool waitMissing = false;              ///< wait --missing
};

/// The outcome of reading a command line: an invocation to run, or text to print and an exit
/// code (help, a usage error).
struct ParseResult {
    std::optional<Invocation> invocation;
    int exitCode = exitOk;
    std::string out;  ///< for standard output (help)
    std::string err;  ///< for standard error (usage errors)
};

/// `libraryVersion` is what --version says of the library the tool runs with.
ParseResult parseCommandLine(const std::vector<std::string>& arguments,
                             const std::string& libraryVersion = "");

/// The settings `config get` reads: every one of the library's table, in its order.
const std::vector<std::string>& configNames();
/// The settings with their meanings, ranges, defaults and readers, for `config --help`.
std::string configHelp();

}  // namespace pymctl
