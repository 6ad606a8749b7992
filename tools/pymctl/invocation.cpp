// invocation.cpp - the command line of pymctl, with CLI11.
#include "invocation.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>

#include "help_format.h"
#include "norvanepym/pym_server.h"
#include "registry/pym_machine_settings.h"
#include "terminal.h"

namespace pymctl {
namespace {

// The line breaks inside the text don't show in the help: HelpFormatter::paragraphs joins lines
// with spaces until an empty line, then wraps to the width. Only an empty line would start a new
// paragraph.
constexpr const char* toolDescription =
    "pymctl - look at and steer the named shared-memory manager of this "
    "machine.\n"
    "It is a client like any other: it talks to the server of the shared "
    "resource name in\n"
    "the environment variable ORUINI (default ORUINI). Only put and reserve "
    "start a server when\n"
    "none runs; the server then stays until pymctl shutdown ends it.";

/// Why `text` is not a whole number, or empty when it is one.
std::string numberProblem(const std::string& what, const std::string& text, bool mayBeNegative) {
    // One leading minus is set aside so that the rest must be digits only. A lone "-" leaves
    // nothing and is refused, and so is "--5", whose remainder "-5" still holds a sign.
    std::string digits = text.starts_with('-') ? text.substr(1) : text;
    bool isNumber = !digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit);
    if (!isNumber)
        return what + " takes a whole number, not '" + text + "'";
    // A minus before zeros only is let through, since its value is not negative: "-0" leaves "0"
    // and passes, while "-5" is refused when mayBeNegative is false. Callers must therefore still
    // cope with a signed zero.
    if (text.starts_with('-') && !mayBeNegative && digits.find_first_not_of('0') != digits.npos)
        return what + " cannot be negative: " + text;
    return {};
}

/// A 32-bit count read as text; CLI11 would otherwise wrap or accept signs.
std::optional<std::uint32_t> toSize(const std::string& text) {
    // An empty text or any sign gives no value here, so a caller that accepted "-0" has to replace
    // it first, as readSize does.
    if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit))
        return std::nullopt;
    // Ten digits are enough for 4294967295, and at most ten digits always fit 64 bits, so the
    // stoull below can neither overflow nor throw.
    if (text.size() > 10)
        return std::nullopt;
    std::uint64_t value = std::stoull(text);
    // Ten digits can still exceed 32 bits: 4294967296 gets this far and is refused here instead of
    // being cut to 0 by the cast.
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Reads a signed 32-bit number, or gives nullopt when the text is no number or lies out of range.
// Callers run numberProblem first, so that a nullopt here means the range was missed and their
// message can say so.
std::optional<std::int32_t> toInt32(const std::string& text) {
    // The sign is taken off only for the digit count and the digit check, so "-2147483648", eleven
    // characters long, still passes the limit of ten digits.
    std::string digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    // The conversion reads the whole text, sign included. Ten digits fit 64 bits either way, so
    // nothing is thrown and the range test below sees the true value, for example 2147483648,
    // which it refuses.
    std::int64_t value = std::stoll(text);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

/// Longest name, prefix or path a request carries.
constexpr std::size_t maxNameBytes = pymNameFieldSize - 1;

/// A name as the server takes it: 0 to maxNameBytes bytes (the empty name, '',
/// is a name too).
std::string checkName(const std::string& name) {
    // The length counts bytes, not characters, so a name in UTF-8 may reach the limit with fewer
    // letters.
    if (name.size() > maxNameBytes)
        return "a name has at most " + std::to_string(maxNameBytes) + " bytes";
    return {};
}

// Gives the reason a prefix is refused, or an empty string when it fits. A prefix is bound by the
// same limit as a name, and an empty one passes.
std::string checkPrefix(const std::string& prefix) {
    return prefix.size() > maxNameBytes
               ? "a prefix has at most " + std::to_string(maxNameBytes) + " bytes"
               : std::string{};
}

/// The subcommands, and those of config; a word that names none is refused by
/// name, before CLI11 would say only that a subcommand is required.
const std::vector<std::string> subcommandNames = {
    "status",   "ls",       "watch",      "dump",    "cat",       "put",
    "release",  "rm",       "wait",       "reserve", "unreserve", "timeout",
    "shutdown", "register", "unregister", "config",  "help"};
// These must match the subcommands that addConfigCommands adds. A word missing here is refused by
// unknownSubcommand before CLI11 ever sees it, even if CLI11 knows it.
const std::vector<std::string> configSubcommandNames = {"get", "set", "unset"};

// Gives the message for the first word that names no subcommand, or an empty string when CLI11 may
// go on. It needs the arguments in the order they were typed, so parse calls it before reversing
// them.
std::string unknownSubcommand(const std::vector<std::string>& arguments) {
    auto isKnown = [](const std::vector<std::string>& names, const std::string& word) {
        return std::find(names.begin(), names.end(), word) != names.end();
    };
    // The first word without a leading dash must be the subcommand, because the options of the
    // tool itself, --help and --version, take no value. An option with a separate value at this
    // level would have its value mistaken for a subcommand.
    auto first = std::find_if(arguments.begin(), arguments.end(),
                              [](const std::string& a) { return !a.starts_with('-'); });
    // With options only, or no arguments at all, there is no word to judge. CLI11 then prints the
    // help or version, or reports that a subcommand is required.
    if (first == arguments.end())
        return {};
    if (!isKnown(subcommandNames, *first))
        return "unknown subcommand '" + *first + "'";
    if (*first == "config") {
        // The search goes on after the word config, so options in between are skipped. When no
        // second word follows, as in "config --help", the case is again left to CLI11.
        auto second = std::find_if(first + 1, arguments.end(),
                                   [](const std::string& a) { return !a.starts_with('-'); });
        if (second != arguments.end() && !isKnown(configSubcommandNames, *second))
            return "unknown subcommand 'config " + *second + "'";
    }
    return {};
}

/// The column names of a table, those not shown by default marked with '*'.
std::string columnsHelp(TableKind kind) {
    std::string text;
    for (const std::string& name : columnNames(kind)) {
        // The begin and end iterators come from separate calls, so defaultColumns must return a
        // reference to one lasting container for each kind. Returned by value, they would belong
        // to two different objects.
        bool isDefault = std::find(defaultColumns(kind).begin(), defaultColumns(kind).end(),
                                   name) != defaultColumns(kind).end();
        // The comma goes before each name but the first. With columns a and b, of which only a is
        // shown by default, the text becomes "a,b*".
        text += (text.empty() ? "" : ",") + name + (isDefault ? "" : "*");
    }
    return text;
}

/// The tool's command line as CLI11 reads it: the subcommands and their
/// options, the texts that are read into numbers only after the parse, and the
/// command each subcommand stands for.
class CommandLine {
  public:
    explicit CommandLine(const std::string& libraryVersion);
    // CLI11 keeps references to d_inv and the text members from the moment the options are added.
    // A copy would still write into the original object, so copying is ruled out.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    /// Reads `arguments`: an invocation, or help or a usage error to print.
    ParseResult parse(std::vector<std::string> arguments);

  private:
    // The subcommands, by what they look at or change.
    void addLookingCommands();  // status, ls, watch, dump
    void addRegionCommands();   // cat, put, release, rm, wait, reserve, unreserve
    void addServerCommands();   // timeout, shutdown, register, unregister
    void addConfigCommands();   // config get, set, unset
    // Ties a subcommand to the command that parse stores once CLI11 has marked it as parsed. A
    // subcommand added to d_app but not passed here would parse without complaint and leave
    // d_inv.command at its starting value.
    void add(CLI::App* subcommand, Command command) { d_commands.push_back({subcommand, command}); }

    // After the parse: why the invocation cannot run (empty when it can), each
    // filling in what its texts hold.
    std::string checkNames();
    // The read methods return an empty string at once when their text is empty, so parse can run
    // them for every command. An option that was not given leaves its part of d_inv untouched.
    std::string readSize();
    std::string readTableOptions();
    std::string readWatchOptions();
    std::string readTimeoutAndFile();

    CLI::App d_app{toolDescription, "pymctl"};
    // Filled in two steps: CLI11 writes names, flags and prefixes straight into it during the
    // parse, then the checks add the numbers and choices they read from the texts. parse hands out
    // a copy only when all of that succeeded.
    Invocation d_inv;
    // Kept as text so that range and sign errors are reported in this tool's own words, not by
    // CLI11's conversion. An empty text counts as not given.
    std::string d_sizeText, d_timeoutText, d_kindText, d_columnsText, d_intervalText, d_countText,
        d_waitText;
    // Set by addRegionCommands and read by checkNames, which needs the option's count to tell an
    // empty NAME from a missing one. Owned by CLI11.
    CLI::Option* d_releaseName = nullptr;
    bool d_regionsOnly = false, d_segmentsOnly = false, d_reservationsOnly = false;
    // config itself is not in this list, only its nested get, set and unset, as config alone
    // stands for no command.
    std::vector<std::pair<CLI::App*, Command>> d_commands;
};

CommandLine::CommandLine(const std::string& libraryVersion) {
    const std::size_t width = terminalWidth();
    // A width of 0 falls back to 80 columns. The formatter has to be set before any subcommand is
    // added, because CLI11 copies it from the parent to the child at that moment; set later, the
    // subcommands would print with the default layout.
    d_app.formatter(std::make_shared<HelpFormatter>(width ? width : 80));
    // An empty library version leaves the whole part out, comma included, so --version then prints
    // the tool's version alone.
    const std::string library =
        libraryVersion.empty() ? "" : ", library norvanepym " + libraryVersion;
    d_app.set_version_flag("--version", std::string("pymctl ") + PYM_VERSION + library);
    // Exactly one subcommand is accepted: none, or a second one, is a parse error. With
    // fallthrough off, an option unknown to the subcommand is not offered to the tool itself.
    d_app.require_subcommand(1);
    d_app.fallthrough(false);
    d_app.footer(
        "Exit status: 0 success, 1 the request or a file operation "
        "failed, 2 bad command "
        "line,\n3 no server running, 4 unknown name, 5 region being "
        "initialised, 6 name "
        "reserved\nby another process, 7 no room for a new region. See "
        "pymctl(1).");
    addLookingCommands();
    addRegionCommands();
    addServerCommands();
    addConfigCommands();
}

void CommandLine::addLookingCommands() {
    CLI::App* status =
        d_app.add_subcommand("status",
                             "Tell whether a server runs for this shared resource name: its "
                             "process id, both "
                             "time-outs (read without changing them) and a summary of its "
                             "regions, segments and "
                             "clients. Exits 3 when none runs; never starts one.");
    status->add_flag("--json", d_inv.json, "print JSON instead of text");

    CLI::App* ls = d_app.add_subcommand("ls",
                                        "List the regions, the segments and the "
                                        "reservations of the server, from a listing "
                                        "the server writes for tools: every name is "
                                        "shown right, whatever bytes it holds. "
                                        "Looking changes nothing in the store.");
    // The prefix is an optional shared by ls, watch, release and rm. As only one subcommand runs
    // per invocation, they cannot overwrite each other, and checkNames tests its length once for
    // all of them.
    ls->add_option("PREFIX", d_inv.prefix,
                   "only regions and reservations whose names begin with PREFIX");
    ls->add_flag("-n,--noheadings", d_inv.tableOptions.noHeadings, "print no headings");
    ls->add_flag("-b,--bytes", d_inv.tableOptions.bytes,
                 "sizes in bytes (default: readable, as 4 KiB or 1.5 MiB)");
    ls->add_flag("-r,--raw", d_inv.tableOptions.raw,
                 "raw output: fields separated by one space, names whole, with spaces, "
                 "backslashes and unprintable bytes as \\xNN; sizes in bytes");
    ls->add_flag("--json", d_inv.json,
                 "print one JSON object instead of tables (names whole; nameHex holds the "
                 "bytes of a name that is not UTF-8)");
    // The column lists in the help are built from the tables themselves, so they follow any change
    // there. The text is only stored here, as which table it applies to depends on flags that may
    // come after it; readTableOptions reads it.
    ls->add_option("-o,--output", d_columnsText,
                   "comma-separated columns of one table (the regions', unless "
                   "--segments or "
                   "--reservations). Regions: " +
                       columnsHelp(TableKind::regions) +
                       ". Segments: " + columnsHelp(TableKind::segments) + ". Reservations: " +
                       columnsHelp(TableKind::reservations) + " (* not shown by default)");
    CLI::Option* regionsFlag = ls->add_flag("--regions", d_regionsOnly, "only the regions");
    CLI::Option* segmentsFlag = ls->add_flag("--segments", d_segmentsOnly, "only the segments");
    CLI::Option* reservationsFlag =
        ls->add_flag("--reservations", d_reservationsOnly, "only the reservations");
    // An exclusion in CLI11 works in both directions, so these three calls cover the three pairs
    // of flags. readTableOptions relies on at most one of them being set.
    regionsFlag->excludes(segmentsFlag)->excludes(reservationsFlag);
    segmentsFlag->excludes(reservationsFlag);

    CLI::App* watch =
        d_app.add_subcommand("watch",
                             "Redraw the table of regions every SECONDS, as watch(1) does, "
                             "under a summary line "
                             "(regions by state, segments, bytes mapped, clients). Ends on "
                             "an interrupt or after "
                             "--count redraws. Never starts a server.");
    watch->add_option("PREFIX", d_inv.prefix, "only regions whose names begin with PREFIX");
    watch->add_option("-n,--interval", d_intervalText,
                      "seconds between redraws, at least 0.1 (default 2)");
    watch->add_option("-c,--count", d_countText, "end after this many redraws");
    watch->add_flag("-b,--bytes", d_inv.tableOptions.bytes, "sizes in bytes");

    CLI::App* dump = d_app.add_subcommand("dump",
                                          "Have the server write its tables as text: "
                                          "appended to FILE, or to standard "
                                          "output when no FILE is given.");
    // Without FILE the optional stays unset, which is different from an empty FILE;
    // readTimeoutAndFile refuses the latter.
    dump->add_option("FILE", d_inv.file, "file the server appends to (created when missing)");
    add(status, Command::status);
    add(ls, Command::ls);
    add(watch, Command::watch);
    add(dump, Command::dump);
}

void CommandLine::addRegionCommands() {
    CLI::App* cat = d_app.add_subcommand("cat",
                                         "Write the bytes of region NAME to standard "
                                         "output, then give the region back.");
    cat->add_option("NAME", d_inv.name, "region name")->required();

    CLI::App* put = d_app.add_subcommand(
        "put",
        "Create region NAME, fill it from standard input and complete it, then "
        "give it "
        "back (it stays, released, until space is needed). Fails if NAME exists. "
        "Starts a server when none runs (it stays until pymctl shutdown).");
    put->add_option("NAME", d_inv.name, "region name")->required();
    put->add_option("--size", d_sizeText,
                    "region size in bytes (default: the length of the input); "
                    "the rest of the "
                    "region is zero-filled");

    CLI::App* release = d_app.add_subcommand(
        "release",
        "Release region NAME, or every region whose name begins with P: the tool "
        "attaches and releases, so a region nobody else uses becomes released; "
        "one "
        "that others still use stays in use.");
    // NAME is not marked as required, because --prefix may stand in its place. CLI11 refuses both
    // together, and checkNames refuses neither.
    d_releaseName = release->add_option("NAME", d_inv.name, "region name");
    CLI::Option* releasePrefix = release->add_option("--prefix", d_inv.prefix, "name prefix");
    d_releaseName->excludes(releasePrefix);
    release->add_flag("--now", d_inv.now,
                      "stamp the release one second after the epoch, so the first reclaim "
                      "that needs room frees the region");

    CLI::App* rm =
        d_app.add_subcommand("rm",
                             "Remove the names NAME..., or every name that begins with P: they "
                             "are gone at once "
                             "(the next put or allocate of a name makes a new region), while "
                             "processes that hold a "
                             "region keep it until they release it or end; its space is then "
                             "freed at once. Exits 4 "
                             "when a name was not there (the others are removed all the same).");
    // Collects every positional word into d_inv.names, unlike the single d_inv.name of the other
    // subcommands, so checkNames has to go through them one by one.
    CLI::Option* rmNames = rm->add_option("NAME", d_inv.names, "region names");
    CLI::Option* rmPrefix = rm->add_option("--prefix", d_inv.prefix, "name prefix");
    rmNames->excludes(rmPrefix);

    CLI::App* wait = d_app.add_subcommand(
        "wait",
        "Wait until region NAME is complete, at most --timeout seconds, without "
        "asking the "
        "server again: it answers when the region completes. Exits 0 when it is "
        "complete, 5 "
        "when it is still being initialised at the time-out, 4 when there is no "
        "such region "
        "(or it was removed, or its allocator ended before completing it).");
    wait->add_option("NAME", d_inv.name, "region name")->required();
    wait->add_option("--timeout", d_waitText, "seconds to wait at most (default: no limit)");
    wait->add_flag("--missing", d_inv.waitMissing,
                   "also wait while no region has the name, until one is "
                   "allocated and complete");

    CLI::App* reserve = d_app.add_subcommand(
        "reserve",
        "Reserve NAME and hold the reservation until standard input ends or the "
        "tool is interrupted, then give it up. Exits 6 when another process "
        "holds "
        "the name. Starts a server when none runs.");
    reserve->add_option("NAME", d_inv.name, "name to reserve")->required();

    CLI::App* unreserve = d_app.add_subcommand(
        "unreserve",
        "Clear a stale reservation of NAME: the server drops reservations of "
        "processes that have ended. Exits 6 when a running process still holds "
        "the name (only it can give it up).");
    unreserve->add_option("NAME", d_inv.name, "reserved name")->required();
    add(cat, Command::cat);
    add(put, Command::put);
    add(release, Command::release);
    add(rm, Command::rm);
    add(wait, Command::wait);
    add(reserve, Command::reserve);
    add(unreserve, Command::unreserve);
}

void CommandLine::addServerCommands() {
    CLI::App* timeout = d_app.add_subcommand(
        "timeout",
        "Read or set a time-out of the server: memory (seconds a released region "
        "is kept at least) or server (milliseconds the server waits for a "
        "request; "
        "-1 no limit). Without VALUE, prints the value in force, changing "
        "nothing; with "
        "VALUE, sets it and tells the new and the previous value.");
    // The membership check lets only these two words through, which is why readTimeoutAndFile
    // compares with "server" alone and takes anything else as memory.
    timeout->add_option("KIND", d_kindText, "memory or server")
        ->required()
        ->check(CLI::IsMember({"memory", "server"}));
    timeout->add_option("VALUE", d_timeoutText, "new value; omit to read");

    CLI::App* shutdown =
        d_app.add_subcommand("shutdown",
                             "Ask the server to end. While live clients hold regions it "
                             "names them and leaves the "
                             "server running, unless --force.");
    shutdown->add_flag("--wait", d_inv.wait, "wait until the server process has ended");
    shutdown->add_flag("--force", d_inv.force,
                       "end it also while live clients hold regions (their next call fails, the "
                       "one after starts an empty server)");
    // CLI11 converts and checks this number during the parse, both ends included, so no read
    // method deals with it. When it is omitted, the starting value in Invocation holds, and the 30
    // in the help text has to agree with it.
    shutdown
        ->add_option("--wait-timeout", d_inv.waitSeconds,
                     "seconds to wait at most with --wait (default 30)")
        ->check(CLI::Range(1, 3600));

    CLI::App* registerCommand = d_app.add_subcommand(
        "register", "Record the library's path as Path_Pym in the machine's settings.");
    CLI::App* unregisterCommand =
        d_app.add_subcommand("unregister", "Remove Path_Pym from the machine's settings.");
    add(timeout, Command::timeout);
    add(shutdown, Command::shutdown);
    add(registerCommand, Command::registerLibrary);
    add(unregisterCommand, Command::unregisterLibrary);
}

void CommandLine::addConfigCommands() {
    CLI::App* config =
        d_app.add_subcommand("config",
                             "Read or change the machine's settings (the account's settings "
                             "directory), shared by "
                             "every shared resource name. Each is read at the time listed "
                             "below, so a change "
                             "affects only what reads it afterwards. Values are checked "
                             "before they are written.");
    // Set before the nested subcommands are added, since CLI11 also passes the parent's footer on
    // to its children.
    config->footer(configHelp());
    // A name of the table that the library writes itself is refused with its
    // reason.
    const CLI::Validator writableSetting(
        [](std::string& name) -> std::string {
            // For a CLI11 validator an empty string means accepted, and any other text is the
            // error shown to the user. The lookup comes first because isWritable and readBy can
            // only be read from a setting that was found.
            const pym::settings::Setting* s = pym::settings::find(name);
            if (!s)
                return name + " is not a setting; pymctl config --help lists them";
            // For a setting that cannot be written, the readBy text of the table serves as the
            // reason in the message.
            if (!s->isWritable)
                return name + " is not set by config: " + s->readBy;
            return {};
        },
        "NAME");
    config->require_subcommand(1);
    CLI::App* configGet = config->add_subcommand("get", "Print setting NAME, or all when omitted.");
    // Reading accepts every name in the table, including those that set and unset refuse through
    // writableSetting. With no NAME, the check does not run and d_inv.name stays as it was.
    configGet->add_option("NAME", d_inv.name, "setting name")->check(CLI::IsMember(configNames()));
    CLI::App* configSet = config->add_subcommand("set", "Set setting NAME to VALUE.");
    configSet->footer(configHelp());
    configSet->add_option("NAME", d_inv.name, "setting name")->required()->check(writableSetting);
    configSet->add_option("VALUE", d_inv.value, "new text")->required();
    CLI::App* configUnset =
        config->add_subcommand("unset", "Remove setting NAME (its default holds).");
    configUnset->add_option("NAME", d_inv.name, "setting name")->required()->check(writableSetting);
    add(configGet, Command::configGet);
    add(configSet, Command::configSet);
    add(configUnset, Command::configUnset);
}

// Depends on d_inv.command, so parse must have chosen the command before calling it. Besides
// names, it checks the wait time-out and the prefix, whichever command filled them in.
std::string CommandLine::checkNames() {
    switch (d_inv.command) {
        case Command::cat:
        case Command::put:
        case Command::wait:
        case Command::reserve:
        case Command::unreserve:
            if (auto problem = checkName(d_inv.name); !problem.empty())
                return problem;
            break;
        case Command::release:
            if (!d_inv.prefix && d_releaseName->count() == 0)  // an empty NAME is a name
                return "release needs a NAME or --prefix P";
            // With --prefix, CLI11 has already ruled out a NAME, so there is no name to check.
            if (!d_inv.prefix)
                if (auto problem = checkName(d_inv.name); !problem.empty())
                    return problem;
            break;
        case Command::rm:
            if (!d_inv.prefix && d_inv.names.empty())
                return "rm needs a NAME or --prefix P";
            // The first name that is too long refuses the whole command line, so none of the names
            // is removed in that case.
            for (const std::string& name : d_inv.names)
                if (auto problem = checkName(name); !problem.empty())
                    return problem;
            break;
        default:
            break;
    }
    if (!d_waitText.empty()) {
        char* end = nullptr;
        double seconds = std::strtod(d_waitText.c_str(), &end);
        // The text must be a number from start to end: "abc" leaves end at the beginning, and "5s"
        // leaves it at the "s". The range is written as a negated "within" because strtod also
        // reads "nan", which fails every comparison and is thus refused.
        if (end == d_waitText.c_str() || *end != '\0' || !(seconds >= 0 && seconds <= 2147483))
            return "--timeout takes seconds from 0 to 2147483, not '" + d_waitText + "'";
        d_inv.waitForSeconds = seconds;
    }
    if (d_inv.prefix)
        if (auto problem = checkPrefix(*d_inv.prefix); !problem.empty())
            return problem;
    return {};
}

std::string CommandLine::readSize() {
    if (!d_sizeText.empty()) {
        if (auto problem = numberProblem("--size", d_sizeText, false); !problem.empty())
            return problem;
        // numberProblem has let only zeros pass behind a minus, so any text that still starts with
        // one means 0. toSize accepts no sign and would otherwise refuse "-0".
        d_inv.size = toSize(d_sizeText.starts_with('-') ? "0" : d_sizeText);
        // By now the text is known to be a whole number and not negative, so a missing value means
        // it is too large, as with 4294967296.
        if (!d_inv.size)
            return "--size takes a byte count from 0 to 4294967295, not " + d_sizeText;
    }
    return {};
}

std::string CommandLine::readTableOptions() {
    if (!d_columnsText.empty()) {
        // The columns are checked against the table they are meant for, and with no flag that is
        // the regions table.
        TableKind kind = d_segmentsOnly       ? TableKind::segments
                         : d_reservationsOnly ? TableKind::reservations
                                              : TableKind::regions;
        if (auto problem = readColumns(kind, d_columnsText, &d_inv.tableOptions.columns);
            !problem.empty())
            return problem;
        // Giving columns also narrows the listing to that one table, so "ls -o" with a list but no
        // flag shows only the regions.
        d_inv.table = kind;
    }
    if (d_regionsOnly)
        d_inv.table = TableKind::regions;
    if (d_segmentsOnly)
        d_inv.table = TableKind::segments;
    if (d_reservationsOnly)
        d_inv.table = TableKind::reservations;
    // A column list is caught here through d_inv.table, so this test must come after the
    // assignments above. The command is compared because status has a --json of its own.
    if (d_inv.json && d_inv.command == Command::ls &&
        (d_inv.table || d_inv.tableOptions.raw || d_inv.tableOptions.noHeadings))
        return "--json prints the whole listing; it takes no table options";
    return {};
}

std::string CommandLine::readWatchOptions() {
    if (!d_intervalText.empty()) {
        char* end = nullptr;
        double seconds = std::strtod(d_intervalText.c_str(), &end);
        // The same test as for the wait time-out: trailing characters, an empty number and "nan"
        // are refused. Exactly 0.1 passes, as the text and the constant round to the same double.
        if (end == d_intervalText.c_str() || *end != '\0' || !(seconds >= 0.1 && seconds <= 86400))
            return "--interval takes seconds from 0.1 to 86400, not '" + d_intervalText + "'";
        d_inv.intervalSeconds = seconds;
    }
    if (!d_countText.empty()) {
        if (auto problem = numberProblem("--count", d_countText, false); !problem.empty())
            return problem;
        std::optional<std::int32_t> count = toInt32(d_countText);
        // Zero is a whole number and passes numberProblem, so it is this test that refuses "0" and
        // "-0". A count of 2147483648 arrives as nullopt and gets the same message.
        if (!count || *count < 1)
            return "--count takes a number of redraws from 1 to 2147483647";
        d_inv.count = *count;
    }
    return {};
}

std::string CommandLine::readTimeoutAndFile() {
    if (d_inv.command == Command::timeout) {
        d_inv.timeoutKind = d_kindText == "server" ? TimeoutKind::server : TimeoutKind::memory;
        // Without VALUE, d_inv.timeout stays empty, which marks the invocation as a reading one.
        if (!d_timeoutText.empty()) {
            if (auto problem = numberProblem("a time-out", d_timeoutText, true); !problem.empty())
                return problem;
            d_inv.timeout = toInt32(d_timeoutText);
            if (!d_inv.timeout)
                return "a time-out is a whole number from -2147483648 to 2147483647, "
                       "not " +
                       d_timeoutText;
            // Zero would pass as a number but could never be set, so it is refused here instead of
            // silently turning into a read. This limit and the next apply to the server time-out
            // only.
            if (d_inv.timeoutKind == TimeoutKind::server && *d_inv.timeout == 0)
                return "the server time-out cannot be 0 (a request with 0 only reads "
                       "it)";
            // Of the negative numbers only -1 has a meaning here, so -2 is refused while -1 goes
            // through.
            if (d_inv.timeoutKind == TimeoutKind::server && *d_inv.timeout < -1)
                return "the server time-out is -1 (no limit) or a number of "
                       "milliseconds";
        }
    }
    if (d_inv.command == Command::dump && d_inv.file && d_inv.file->empty())
        return "FILE must not be empty";
    return {};
}

// Takes the arguments by value because it rewrites and reverses them. The steps run in a fixed
// order: help rewritten, unknown words refused, CLI11's parse, the command chosen, then the
// checks. Each failure returns early with exitUsage and a message, and without an invocation.
ParseResult CommandLine::parse(std::vector<std::string> args) {
    ParseResult result;
    if (!args.empty() && args.front() == "help") {  // pymctl help [SUBCOMMAND...]
        // Moves help to the end as an option: "help config set" becomes "config set --help", and
        // "help" alone becomes "--help". The unknown-word check below then also covers "help foo".
        args.erase(args.begin());
        args.push_back("--help");
    }
    if (std::string problem = unknownSubcommand(args); !problem.empty()) {
        result.exitCode = exitUsage;
        result.err = "pymctl: " + problem + "\nRun pymctl --help for the subcommands.\n";
        return result;
    }
    std::reverse(args.begin(),
                 args.end());  // CLI11 takes its vector in reverse order
    try {
        d_app.parse(args);
    } catch (const CLI::Success& e) {  // --help, --version
        std::ostringstream out, err;
        // CLI::Success derives from CLI::ParseError, so this handler has to stand before the other
        // one, or a request for help would end as a usage error.
        result.exitCode = d_app.exit(e, out, err);
        result.out = out.str();
        return result;
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        // CLI11's own exit code is dropped; only its text is used. Every bad command line ends
        // with exitUsage, so that the status matches the footer.
        d_app.exit(e, out, err);
        result.exitCode = exitUsage;
        result.out = out.str();
        result.err = "pymctl: " + err.str();
        return result;
    }
    // At most one entry matches, since the tool and config each accept a single subcommand.
    for (const auto& [sub, command] : d_commands)
        if (sub->parsed())
            d_inv.command = command;
    // The checks run in this order and stop at the first problem, so a command line with several
    // mistakes reports one at a time.
    for (auto read :
         {&CommandLine::checkNames, &CommandLine::readSize, &CommandLine::readTableOptions,
          &CommandLine::readWatchOptions, &CommandLine::readTimeoutAndFile}) {
        if (std::string problem = (this->*read)(); !problem.empty()) {
            result.exitCode = exitUsage;
            result.err = "pymctl: " + problem + "\nRun with --help for more information.\n";
            return result;
        }
    }
    result.invocation = d_inv;
    return result;
}

}  // namespace

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid.
const std::vector<std::string>& configNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const pym::settings::Setting& s : pym::settings::table)
            all.push_back(s.name);
        return all;
    }();
    return names;
}

std::string configHelp() {
    std::string text = "Settings, each with its default and what reads it:\n";
    for (const pym::settings::Setting& s : pym::settings::table) {
        // Each entry starts with a line break and the text before it ends with one, which leaves
        // an empty line between settings. HelpFormatter::paragraphs needs that to wrap each
        // setting as a paragraph of its own.
        text += "\n" + std::string(s.name) + ": " + s.meaning;
        // Only numbers and levels have a range to show; for the other forms, minimum and maximum
        // are left out of the text.
        if (s.form == pym::settings::Form::number || s.form == pym::settings::Form::level)
            text += ", " + std::to_string(s.minimum) + " to " + std::to_string(s.maximum);
        text += ". Default: " + std::string(s.defaultText) + ". Read by " + s.readBy + ".\n";
    }
    return text;
}

ParseResult parseCommandLine(const std::vector<std::string>& arguments,
                             const std::string& libraryVersion) {
    // A fresh object for each call means no flags or texts remain from an earlier parse. The
    // result holds a copy of the invocation, so it outlives this object.
    CommandLine commandLine(libraryVersion);
    return commandLine.parse(arguments);
}

}  // namespace pymctl
