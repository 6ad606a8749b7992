// commands.cpp - each subcommand as a client of the server.
//
// Only put and reserve may start a server, as any allocating client does; every other
// subcommand first checks that a server runs and answers "no server" otherwise. What the tool
// attaches it gives back before it ends. Every failure of a call says why, in the words of the
// library (Pym::lastErrorText) where it has them.
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_text.h"
#include "listing.h"
#include "norvanepym/pym.h"
#include "norvanepym/pym_server.h"
#include "registry/pym_machine_settings.h"
#include "server_probe.h"
#include "setting_checks.h"
#include "system_seam.h"
#include "terminal.h"
#include "zero_fill.h"

namespace pymctl {
namespace {

namespace fs = std::filesystem;

/// Longest path a request carries.
constexpr std::size_t maxPathBytes = pymNameFieldSize - 1;

std::string resourceName() {
    return Pym::getSharedResourceName();
}

/// A name in a message, escaped as the tables show it, so that no name moves the cursor.
std::string quoted(const std::string& text) {
    return "'" + escapeForDisplay(text) + "'";  // the empty name shows as ''
}

[[noreturn]] void fail(int code, const std::string& message) {
    throw Failure(code, message);
}

/// The library's reason for its failed call, which names the file itself; `message` when it
/// gives none.
std::string reasonOr(const std::string& message) {
    const char* text = Pym::lastErrorText();
    return text && *text ? std::string(text) : message;
}

/// The message with the reason of the library's failed call, when it gives one.
std::string because(const std::string& message) {
    const char* text = Pym::lastErrorText();
    std::string reason = text ? text : "";
    return reason.empty() ? message : message + ": " + reason;
}

[[noreturn]] void failNoServer() {
    fail(exitNoServer, "no server is running for shared resource name " + quoted(resourceName()));
}

/// Connects to the server; without `mayStart`, only to one that runs already. The server's pid.
int connect(bool mayStart) {
    std::optional<int> pid = runningServerPid();
    if (!pid && !mayStart)
        failNoServer();
    if (Pym::initialize() != 0)
        // A server of the other width serves the name: it runs, this tool cannot talk to it.
        fail(mayStart || Pym::lastError() == Pym::Error::wrongWidth ? exitFailed : exitNoServer,
             because("cannot connect to the server of shared resource name " +
                     quoted(resourceName())));
    if (!pid)
        pid = runningServerPid();
    return pid.value_or(-1);
}

/// A fresh private directory for the dump files the server writes; removed at the end.
class TempDirectory {
  public:
    TempDirectory() {
        std::error_code missing;
        const fs::path base = fs::temp_directory_path(missing);
        if (missing)
            fail(exitFailed, "no temporary directory for the server's files (TMPDIR names one): " +
                                 missing.message());
        d_path = (base / "pymctl.XXXXXX").string();
        if (!makePrivateDirectory(&d_path))
            fail(exitFailed,
                 "cannot create a temporary directory: " + std::string(strerror(errno)));
    }
    ~TempDirectory() {
        std::error_code ignored;
        fs::remove_all(d_path, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    std::string file(const char* name) const { return (fs::path(d_path) / name).string(); }

  private:
    std::string d_path;
};

void askForDump(const std::string& path) {
    if (path.size() > maxPathBytes)
        fail(exitUsage, "the dump file's path is longer than " + std::to_string(maxPathBytes) +
                            " bytes: " + path);
    if (Pym::dump(path.c_str()) != 0) {
        if (!runningServerPid())
            failNoServer();
        fail(exitFailed, reasonOr("the server could not open " + quoted(path) + " for appending"));
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(exitFailed, "cannot read " + quoted(path) + ": " + strerror(errno));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// One dump of the server, read back. Dumping changes nothing in the store.
std::string dumpText() {
    TempDirectory dir;
    std::string path = dir.file("dump.txt");
    askForDump(path);
    return readFile(path);
}

/// The server's listing for tools, read back a piece at a time as the rows whose names begin
/// with `prefix`. Listing changes nothing in the store.
Listing currentListing(std::string_view prefix, bool sorted = true) {
    TempDirectory dir;
    const std::string path = dir.file("listing");
    if (path.size() > maxPathBytes)
        fail(exitFailed, "the temporary directory's path is longer than " +
                             std::to_string(maxPathBytes) + " bytes: " + path +
                             " (TMPDIR names another)");
    if (Pym::listing(path.c_str()) != 0) {
        if (!runningServerPid())
            failNoServer();
        fail(exitFailed, reasonOr("the server could not write its listing to " + quoted(path)));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(exitFailed, "cannot read " + quoted(path) + ": " + strerror(errno));
    try {
        return readListingRows(in, prefix, sorted);
    } catch (const std::runtime_error& e) {  // ListingParseError among them
        fail(exitFailed, std::string("cannot read the server's listing: ") + e.what());
    }
}

void writeAll(const void* data, std::size_t size) {
    std::fflush(stdout);
    useBinaryMode(STDOUT_FILENO);  // a region's bytes as they are, no CR added
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isClosedOutputError(errno))
            fail(exitFailed, "standard output was closed before all was written");
        if (n <= 0)
            fail(exitFailed, std::string("cannot write standard output: ") + strerror(errno));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string readAllInput() {
    std::string data;
    useBinaryMode(STDIN_FILENO);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(exitFailed, std::string("cannot read standard input: ") + strerror(errno));
        if (n == 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > UINT32_MAX)
            fail(exitUsage, "the input is larger than 4294967295 bytes");
    }
}

/// Attaches a region for the tool's own use; fails with the right code when there is none.
void* attachRegion(const std::string& name, std::size_t* size) {
    Pym::Status status = Pym::callFailed;
    void* address = Pym::attach(name.c_str(), size, &status);
    if (address)
        return address;
    switch (status) {
        case Pym::doesNotExist:
            fail(exitUnknownName, "no region is named " + quoted(name));
        case Pym::beingInitialized:
            fail(exitBeingInitialized, "region " + quoted(name) + " is being initialised");
        case Pym::exists:
            fail(exitFailed, because("cannot map the segment of region " + quoted(name)));
        default:
            if (!runningServerPid())
                failNoServer();
            fail(exitFailed, because("the attach request failed"));
    }
}

int status(const Invocation& inv) {
    std::optional<int> pid = runningServerPid();
    if (!pid) {
        if (inv.json) {
            nlohmann::ordered_json j;
            j["sharedResourceName"] = resourceName();
            j["running"] = false;
            std::cout << j.dump(2) << "\n";
        } else {
            std::cout << "no server is running for shared resource name " << quoted(resourceName())
                      << "\n";
        }
        return exitNoServer;
    }
    if (Pym::initialize() != 0 && Pym::lastError() == Pym::Error::wrongWidth) {
        // It serves the name all the same; only a tool of its width can ask it more.
        const int width = sizeof(void*) == 8 ? 32 : 64;
        if (inv.json) {
            nlohmann::ordered_json j;
            j["sharedResourceName"] = resourceName();
            j["running"] = true;
            j["serverPid"] = *pid;
            j["serverWidth"] = width;
            j["reason"] = Pym::lastErrorText();
            std::cout << j.dump(2) << "\n";
        } else {
            std::cout << "server:               running, pid " << *pid << ", a " << width
                      << "-bit process\n"
                      << "shared resource name: " << resourceName() << "\n"
                      << "this " << 96 - width << "-bit pymctl can only shut it down (pymctl "
                      << "shutdown); a " << width << "-bit pymctl can ask it more\n";
        }
        return exitFailed;
    }
    connect(false);
    // The listing carries both time-outs; reading them changes neither.
    Listing listing = currentListing("");
    Summary summary = summarize(listing);
    if (inv.json) {
        nlohmann::ordered_json j;
        j["sharedResourceName"] = resourceName();
        j["running"] = true;
        j["serverPid"] = listing.serverPid;
        j["memoryTimeout"] = listing.memoryTimeout;
        j["serverTimeout"] = listing.serverTimeout;
        j["regions"] = {{"total", summary.regions},
                        {"inUse", summary.inUse},
                        {"beingInitialized", summary.beingInitialized},
                        {"released", summary.released},
                        {"removed", summary.removed}};
        j["segments"] = summary.segments;
        j["bytesMapped"] = summary.bytesMapped;
        j["clients"] = summary.clients;
        j["reservations"] = summary.reservations;
        std::cout << j.dump(2) << "\n";
        return exitOk;
    }
    std::cout << "server:               running, pid " << listing.serverPid << "\n"
              << "shared resource name: " << resourceName() << "\n"
              << "memory time-out:      " << listing.memoryTimeout << " s\n"
              << "server time-out:      " << listing.serverTimeout << " ms"
              << (listing.serverTimeout == -1 ? " (no limit)" : "") << "\n"
              << "holds:                " << summaryLine(summary, false) << "\n";
    return exitOk;
}

void writeTables(std::ostream& out, const Listing& listing, const Invocation& inv) {
    TableOptions options = inv.tableOptions;
    if (!options.raw)
        options.width = terminalWidth();
    if (inv.table) {
        writeTable(out, listing, *inv.table, options);
        return;
    }
    const char* const between = options.raw || options.noHeadings ? "" : "\n";
    writeTable(out, listing, TableKind::regions, options);
    out << between;
    writeTable(out, listing, TableKind::segments, options);
    if (!listing.reservations.empty()) {
        out << between;
        writeTable(out, listing, TableKind::reservations, options);
    }
}

int ls(const Invocation& inv) {
    if (inv.json && !runningServerPid()) {
        // A document all the same, as status --json gives one: nothing is listed.
        std::cout << formatNoServerJson(resourceName());
        return exitNoServer;
    }
    connect(false);
    Listing listing = currentListing(inv.prefix.value_or(""));
    if (inv.json)
        writeJson(std::cout, listing, resourceName());
    else
        writeTables(std::cout, listing, inv);
    return exitOk;
}

std::string localTime() {
    std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", std::localtime(&now));
    return text;
}

int watch(const Invocation& inv) {
    connect(false);
    catchInterrupts();
    const bool redraw = isTerminal();
    for (int shown = 0; !interrupted() && (!inv.count || shown < *inv.count); ++shown) {
        if (shown > 0)
            sleepUnlessInterrupted(inv.intervalSeconds);
        if (interrupted())
            break;
        // The frame's head, and its listing read whole before the screen is cleared; the table
        // is then streamed, never held as one text.
        std::ostringstream head;
        char every[64];
        std::snprintf(every, sizeof every, "Every %.1fs: ", inv.intervalSeconds);
        head << every << "pymctl ls " << inv.prefix.value_or("") << "    " << localTime()
             << "\n\n";
        std::optional<Listing> listing;
        TableOptions options = inv.tableOptions;
        if (!runningServerPid()) {
            head << "no server is running for shared resource name " << quoted(resourceName())
                 << "\n";
        } else {
            listing = currentListing(inv.prefix.value_or(""));
            options.width = terminalWidth();
            head << summaryLine(summarize(*listing), options.bytes) << "\n\n";
        }
        if (redraw)
            clearScreen();
        else if (shown > 0)
            std::cout << "\n";
        std::cout << head.str();
        if (listing)
            writeTable(std::cout, *listing, TableKind::regions, options);
        std::cout << std::flush;
        if (!runningServerPid())
            return exitNoServer;
    }
    return exitOk;
}

int dump(const Invocation& inv) {
    connect(false);
    if (inv.file) {
        askForDump(fs::absolute(*inv.file).lexically_normal().string());
        return exitOk;
    }
    std::string text = dumpText();
    writeAll(text.data(), text.size());
    return exitOk;
}

int cat(const Invocation& inv) {
    connect(false);
    std::size_t size = 0;
    void* address = attachRegion(inv.name, &size);
    try {
        writeAll(address, size);
    } catch (...) {
        Pym::release(address);
        throw;
    }
    Pym::release(address);
    return exitOk;
}

int put(const Invocation& inv) {
    std::string data = readAllInput();
    std::uint32_t size = inv.size.value_or(static_cast<std::uint32_t>(data.size()));
    if (data.size() > size)
        fail(exitUsage, "the input has " + std::to_string(data.size()) +
                            " bytes, more than --size " + std::to_string(size));
    connect(true);
    Pym::Status status = Pym::callFailed;
    void* address = Pym::allocate(inv.name.c_str(), size, &status);
    switch (status) {
        case Pym::doesNotExist:
            if (!address)
                fail(exitNoRoom, because("cannot store region " + quoted(inv.name)));
            std::memcpy(address, data.data(), data.size());
            zeroFill(static_cast<char*>(address) + data.size(), size - data.size());
            if (Pym::complete(address) != 0) {
                std::string message = because("the complete request failed");  // before release
                Pym::release(address);
                fail(exitFailed, message);
            }
            Pym::release(address);
            return exitOk;
        case Pym::exists:
            if (address)
                Pym::release(address);
            fail(exitFailed, "region " + quoted(inv.name) + " exists already; put only creates");
        case Pym::beingInitialized:
            fail(exitBeingInitialized, "region " + quoted(inv.name) + " is being initialised");
        default:
            fail(exitFailed, because("the allocate request failed"));
    }
}

/// Whose references are left on a region after the tool's own release.
void reportRelease(const std::string& name, const Listing& listing) {
    for (const RegionRow& row : listing.regions) {
        if (row.name != name || row.state == RegionState::removed)
            continue;
        if (row.state == RegionState::inUse) {
            std::string pids;
            for (int pid : row.clientPids) {
                pids += ' ';
                pids += std::to_string(pid);
            }
            std::cout << nameForDisplay(name) << ": still in use by process"
                      << (row.clientPids.size() > 1 ? "es" : "") << pids << "\n";
        } else {
            std::cout << nameForDisplay(name) << ": released\n";
        }
    }
}

int release(const Invocation& inv) {
    connect(false);
    std::vector<std::string> names;
    if (inv.prefix) {
        // In the order of the server's name table.
        for (const RegionRow& region : currentListing(*inv.prefix, false).regions)
            if (region.state != RegionState::removed)
                names.push_back(region.name);
        if (names.empty())
            fail(exitUnknownName, "no region name begins with " + quoted(*inv.prefix));
    } else {
        names.push_back(inv.name);
    }
    std::vector<std::string> released, initialising;
    for (const std::string& name : names) {
        std::size_t size = 0;
        void* address = nullptr;
        try {
            address = attachRegion(name, &size);
        } catch (const Failure& e) {
            if (!inv.prefix)
                throw;
            if (e.exitCode() == exitBeingInitialized)
                initialising.push_back(name);
            if (e.exitCode() == exitBeingInitialized || e.exitCode() == exitUnknownName)
                continue;
            throw;
        }
        int rc = inv.now ? Pym::releaseNow(address) : Pym::release(address);
        if (rc != 0)
            fail(exitFailed, because("the release request for " + quoted(name) + " failed"));
        released.push_back(name);
    }
    if (!released.empty()) {
        Listing listing = currentListing("");
        for (const std::string& name : released)
            reportRelease(name, listing);
    }
    if (!initialising.empty()) {
        std::string list;
        for (const std::string& name : initialising) {
            list += ' ';
            list += quoted(name);
        }
        fail(exitBeingInitialized, "left alone, being initialised:" + list);
    }
    return exitOk;
}

int rm(const Invocation& inv) {
    connect(false);
    if (inv.prefix) {
        int count = 0;
        if (Pym::removePrefix(inv.prefix->c_str(), &count) != 0) {
            if (!runningServerPid())
                failNoServer();
            fail(exitUnknownName, "no region name begins with " + quoted(*inv.prefix));
        }
        std::cout << count << (count == 1 ? " name" : " names") << " removed\n";
        return exitOk;
    }
    std::vector<std::string> unknown;
    for (const std::string& name : inv.names) {
        if (Pym::remove(name.c_str()) == 0) {
            std::cout << escapeForDisplay(name) << ": removed\n";
            continue;
        }
        if (!runningServerPid())
            failNoServer();
        unknown.push_back(name);
    }
    if (!unknown.empty()) {
        std::string message =
            unknown.size() > 1 ? "no region of the names" : "no region of the name";
        for (const std::string& name : unknown) {
            message += ' ';
            message += quoted(name);
        }
        fail(exitUnknownName, message);
    }
    return exitOk;
}

int waitFor(const Invocation& inv) {
    connect(false);
    const int timeoutMs =
        inv.waitForSeconds
            ? static_cast<int>(std::min(*inv.waitForSeconds * 1000 + 0.999, 2147483647.0))
            : -1;
    Pym::Status status = Pym::callFailed;
    std::size_t size = 0;
    void* address = Pym::waitFor(inv.name.c_str(), timeoutMs, &status, &size,
                                 inv.waitMissing ? Pym::waitWhileMissing : 0);
    if (address) {
        Pym::release(address);
        std::cout << escapeForDisplay(inv.name) << ": complete, " << size << " bytes\n";
        return exitOk;
    }
    switch (status) {
        case Pym::beingInitialized:
            fail(exitBeingInitialized,
                 "region " + quoted(inv.name) + " is still being initialised");
        case Pym::doesNotExist:
            fail(exitUnknownName, "no region is named " + quoted(inv.name));
        case Pym::exists:
            fail(exitFailed, because("cannot map the segment of region " + quoted(inv.name)));
        default:
            if (!runningServerPid())
                failNoServer();
            fail(exitFailed, because("the wait request failed"));
    }
}

int reserve(const Invocation& inv) {
    connect(true);
    Pym::Status status = Pym::callFailed;
    if (Pym::startAllocations(inv.name.c_str(), &status) != 0)
        fail(exitFailed, because("the reservation request failed"));
    if (status == Pym::beingInitialized)
        fail(exitReserved, quoted(inv.name) + " is reserved by another process");
    std::cerr << "pymctl: reserved " << quoted(inv.name)
              << "; holding it until standard input ends or a signal arrives\n";
    holdUntilInputEndsOrSignal();
    if (Pym::finishAllocations(inv.name.c_str()) != 0)
        fail(exitFailed, "the reservation of " + quoted(inv.name) +
                             " was lost (has the server been restarted?)");
    return exitOk;
}

int unreserve(const Invocation& inv) {
    connect(false);
    // A reservation request makes the server drop the reservations of ended processes first;
    // then the name is either free (and now the tool's, which it gives back) or held by a
    // live process.
    Pym::Status status = Pym::callFailed;
    if (Pym::startAllocations(inv.name.c_str(), &status) != 0)
        fail(exitFailed, because("the reservation request failed"));
    if (status == Pym::beingInitialized)
        fail(exitReserved,
             quoted(inv.name) +
                 " is reserved by a running process; only that process can give it up");
    if (Pym::finishAllocations(inv.name.c_str()) != 0)
        fail(exitFailed, because("could not give up " + quoted(inv.name)));
    std::cout << nameForDisplay(inv.name) << ": not reserved\n";
    return exitOk;
}

int timeout(const Invocation& inv) {
    connect(false);
    const bool isMemory = inv.timeoutKind == TimeoutKind::memory;
    const char* unit = isMemory ? " s" : " ms";
    if (!inv.timeout) {
        // Read from the listing, which changes neither time-out.
        Listing listing = currentListing("");
        std::cout << (isMemory ? listing.memoryTimeout : listing.serverTimeout) << "\n";
        return exitOk;
    }
    int previous = isMemory ? Pym::memoryTimeout(*inv.timeout) : Pym::serverTimeout(*inv.timeout);
    // -1 is also the answer of a failed request.
    if (previous == -1 && !runningServerPid())
        failNoServer();
    std::cout << (isMemory ? "memory" : "server") << " time-out: " << *inv.timeout << unit
              << " (was " << previous << unit << ")\n";
    return exitOk;
}

/// Refuses a shutdown that would take regions from live clients: their next call fails, the
/// one after starts an empty server. `holders` are the first `count` of them, lowest first.
[[noreturn]] void failForHolders(const std::vector<int>& holders, int count) {
    std::string list;
    for (int holder : holders)
        list += (list.empty() ? "" : ", ") + std::to_string(holder);
    if (count > static_cast<int>(holders.size()))
        list += " and " + std::to_string(count - static_cast<int>(holders.size())) + " more";
    fail(exitFailed, "live clients hold regions (pid " + list +
                         "); they would lose them. pymctl shutdown --force ends the server all "
                         "the same");
}

/// Asks the server to end at the shutdown desk of its IPC area (for a server of the other
/// width, the desk of that width's tail, which both widths read alike): the server itself
/// refuses, without `force`, while live clients hold regions, and ends at once otherwise, so
/// that no client takes a region between its check and its end. Returns when it ends (true) or
/// has no desk (false; an earlier version); any other answer fails the command.
bool shutdownAtDesk(bool force, bool isOtherWidth, const std::string& whose) {
    std::vector<int> holders(16);
    int count = 0;
    switch (Pym::shutdownAtDesk(force, isOtherWidth, holders.data(),
                                static_cast<int>(holders.size()), &count)) {
        case 0:
            return true;
        case 2:
            return false;
        case 1:
            holders.resize(static_cast<std::size_t>(std::clamp(count, 0, int(holders.size()))));
            failForHolders(holders, count);
        default:
            if (Pym::lastError() == Pym::Error::noServer && !runningServerPid())
                failNoServer();
            break;
    }
    fail(exitFailed, "the shutdown request to " + whose + " failed: " + Pym::lastErrorText());
}

int shutdown(const Invocation& inv) {
    std::optional<int> running = runningServerPid();
    int pid = -1;
    if (running && Pym::initialize() != 0 && Pym::lastError() == Pym::Error::wrongWidth) {
        // A server of the other width: the desk is the one request it takes from this tool.
        pid = *running;
        const std::string whose =
            "the " + std::to_string(sizeof(void*) == 8 ? 32 : 64) + "-bit server";
        if (!shutdownAtDesk(inv.force, true, whose))
            fail(exitFailed, whose + " (pid " + std::to_string(pid) +
                                 ") has no shutdown desk: it is of an earlier version, which "
                                 "only a pymctl of its own width can shut down");
    } else {
        pid = connect(false);
        bool hasEnded = false;
        if (!inv.force) {
            // Name every live client that holds a region and leave the server running; the
            // server checks again as it ends, for a client that takes one meanwhile.
            Listing listing = currentListing("");
            std::vector<int> holders;
            for (const RegionRow& region : listing.regions)
                for (int holder : region.clientPids)
                    if (std::find(holders.begin(), holders.end(), holder) == holders.end() &&
                        isProcessRunning(holder))
                        holders.push_back(holder);
            std::sort(holders.begin(), holders.end());
            if (!holders.empty())
                failForHolders(holders, static_cast<int>(holders.size()));
            hasEnded = shutdownAtDesk(false, false, "the server");
        }
        if (!hasEnded && Pym::shutdown() != 0) {
            if (!runningServerPid())
                failNoServer();
            fail(exitFailed, because("the shutdown request failed"));
        }
    }
    if (inv.wait && pid > 0) {
        if (!waitForProcessEnd(pid, inv.waitSeconds * 1000))
            fail(exitFailed, "the server (pid " + std::to_string(pid) + ") has not ended within " +
                                 std::to_string(inv.waitSeconds) + " s");
        std::cout << "server (pid " << pid << ") has ended\n";
    }
    return exitOk;
}

namespace settings = pym::settings;

/// The table's entry of a name the command line has checked already.
const settings::Setting& settingNamed(const std::string& name) {
    const settings::Setting* s = settings::find(name);
    if (!s)
        fail(exitUnknownName, "no setting is named " + quoted(name));
    return *s;
}

/// A text the library copies out (readSetting, settingsLocation): none when it answers -1.
template <class Copy>
std::optional<std::string> copiedText(Copy copy) {
    std::string text(256, '\0');
    for (;;) {
        const int length = copy(text.data(), static_cast<std::uint32_t>(text.size()));
        if (length < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
        text.resize(static_cast<std::size_t>(length) + 1);
    }
}

std::optional<std::string> settingValue(const settings::Setting& s) {
    return copiedText([&](char* buffer, std::uint32_t capacity) {
        return Pym::readSetting(s.name, buffer, capacity);
    });
}

std::string settingsLocation() {
    return copiedText(Pym::settingsLocation).value_or("?");
}

/// Why the library could not write or remove a value, from what writeSetting answered.
std::string writeError(int error) {
    return error > 0 ? std::strerror(error) : "the settings key could not be written";
}

int registerLibrary() {
    if (DllRegisterServer() != 0)
        fail(exitFailed, "cannot record the library's path under " + settingsLocation());
    std::cout << "Path_Pym = "
              << settingValue(settings::setting(settings::Id::pathPym)).value_or("?") << "\n";
    return exitOk;
}

int unregisterLibrary() {
    if (DllUnregisterServer() != 0)
        fail(exitFailed, "cannot remove Path_Pym from " + settingsLocation());
    return exitOk;
}

int configGet(const Invocation& inv) {
    if (!inv.name.empty()) {
        std::optional<std::string> value = settingValue(settingNamed(inv.name));
        if (!value)
            fail(exitUnknownName, inv.name + " is not set; its default holds");
        std::cout << *value << "\n";
        return exitOk;
    }
    for (const settings::Setting& s : settings::table)
        if (std::optional<std::string> value = settingValue(s))
            std::cout << s.name << "=" << *value << "\n";
    return exitOk;
}

int configSet(const Invocation& inv) {
    if (std::string problem = settingProblem(inv.name, *inv.value); !problem.empty())
        fail(exitUsage, problem);
    if (int error = Pym::writeSetting(settingNamed(inv.name).name, inv.value->c_str()); error != 0)
        fail(exitFailed, "cannot write " + inv.name + " under " + settingsLocation() + ": " +
                             writeError(error) +
                             " (PYM_REGISTRY_ROOT names another settings directory)");
    return exitOk;
}

int configUnset(const Invocation& inv) {
    if (int error = Pym::writeSetting(settingNamed(inv.name).name, nullptr); error != 0)
        fail(exitFailed,
             "cannot remove " + inv.name + " from " + settingsLocation() + ": " + writeError(error));
    return exitOk;
}

}  // namespace

int run(const Invocation& inv) {
    switch (inv.command) {
        case Command::status:
            return status(inv);
        case Command::watch:
            return watch(inv);
        case Command::ls:
            return ls(inv);
        case Command::dump:
            return dump(inv);
        case Command::cat:
            return cat(inv);
        case Command::put:
            return put(inv);
        case Command::release:
            return release(inv);
        case Command::rm:
            return rm(inv);
        case Command::wait:
            return waitFor(inv);
        case Command::reserve:
            return reserve(inv);
        case Command::unreserve:
            return unreserve(inv);
        case Command::timeout:
            return timeout(inv);
        case Command::shutdown:
            return shutdown(inv);
        case Command::registerLibrary:
            return registerLibrary();
        case Command::unregisterLibrary:
            return unregisterLibrary();
        case Command::configGet:
            return configGet(inv);
        case Command::configSet:
            return configSet(inv);
        case Command::configUnset:
            return configUnset(inv);
        case Command::none:
            break;
    }
    return exitUsage;
}

}  // namespace pymctl
