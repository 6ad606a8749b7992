// pym_machine_settings.h - every setting of the machine in one table: its name, its form and
// range, its default, what reads it and when. The library reads its settings only through this
// module, and pymctl config takes its names, checks and help from the same table.
//
// The values are texts under the sub-key "LanguageIndependent" of the settings key
// (registry/pym_registry_key.h). A value that is missing, or that does not read as its form,
// leaves the setting at its default. Each reader reads once, at the time the table names:
// changing a value affects only what reads it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class PymRegistryKey;

namespace pym::settings {

/// The sub-key of the settings key that holds every value.
inline constexpr const char* subKey = "LanguageIndependent";

enum class Id {
    logPath,
    logLevel,
    logFilter,
    logComp,
    pathTrace,
    traceLevel,
    memoryCeiling,
    requestTimeout,
    answerTimeout,
    pathPym,
};

/// How a value is written, which is what a check of it tests.
enum class Form {
    directory,        ///< an absolute path of an existing directory the account can write
    level,            ///< one trace level, from `minimum` to `maximum`
    fieldLetters,     ///< letters of `letters`, either case
    componentLevels,  ///< NAME:LEVEL entries separated by commas, levels as Form::level
    file,             ///< an absolute path of a file in a directory the account can write
    decimal,          ///< decimal digits
    number,           ///< a whole number from `minimum` to `maximum`, in `unit`
    libraryPath,      ///< written by registration only
};

struct Setting {
    Id id;
    const char* name;
    Form form;
    const char* meaning;
    const char* defaultText;    ///< what holds while the value is not set
    const char* readBy;         ///< what reads it, and when
    std::uint64_t minimum = 0;  ///< levels and numbers
    std::uint64_t maximum = 0;
    const char* unit = "";     ///< numbers
    const char* letters = "";  ///< field letters
    bool isWritable = true;    ///< by pymctl config set and unset
};

/// Longest file name the trace facility and the debug log open, terminator excluded.
inline constexpr std::size_t maxFileNameBytes = 259;
/// The trace facility's file in the directory LogPath names.
inline constexpr const char* traceFileName = "tts.log";

namespace detail {
inline constexpr const char* atLoad =
    "the trace facility of every process, when it loads the library";
}  // namespace detail

inline constexpr Setting table[] = {
    {Id::logPath, "LogPath", Form::directory, "directory of the trace file tts.log",
     "the current directory of each process", detail::atLoad},
    {Id::logLevel, "LogLevel", Form::level,
     "highest trace level written, for every component without a level of its own", "1",
     detail::atLoad, 1, 4},
    {Id::logFilter, "LogFilter", Form::fieldLetters,
     "fields of each trace record: D date and time, P process, T thread, C component, "
     "F function, I source, L line",
     "D, C and F", detail::atLoad, 0, 0, "", "DPTCFIL"},
    {Id::logComp, "LogComp", Form::componentLevels,
     "trace levels of single components, as in pym:4, sem:2", "sem:1", detail::atLoad, 1, 4},
    {Id::pathTrace, "Path_Trace", Form::file,
     "file of the debug log's start and end lines, while TraceLevel is above 0",
     "oru.dbg in the current directory, when that file exists",
     "the debug log of every process, when it loads the library"},
    {Id::traceLevel, "TraceLevel", Form::decimal,
     "turns the debug log in Path_Trace on when above 0", "off",
     "the debug log of every process, when it loads the library"},
    {Id::memoryCeiling, "MemoryCeiling", Form::number,
     "most bytes all segments of a server may map together", "half the physical memory",
     "the server, when it makes its first segment", 1, UINT64_MAX, "bytes"},
    {Id::requestTimeout, "RequestTimeout", Form::number,
     "milliseconds a client waits for the server to take its request", "30000",
     "every client process, at its first request", 1, INT32_MAX, "milliseconds"},
    {Id::answerTimeout, "AnswerTimeout", Form::number,
     "milliseconds a client waits for the answer to a request the server has taken (a wait "
     "for a region: on top of its own time-out)",
     "120000", "every client process, at its first request the server takes", 1, INT32_MAX,
     "milliseconds"},
    {Id::pathPym, "Path_Pym", Form::libraryPath, "full path of the registered library",
     "not registered", "nothing: pymctl register writes it and pymctl unregister removes it", 0, 0,
     "", "", false},
};

/// The entry of `id`.
constexpr const Setting& setting(Id id) {
    for (const Setting& s : table)
        if (s.id == id)
            return s;
    return table[0];  // not reached: every Id has its entry
}

/// The entry named `name` (case-sensitive), or null.
constexpr const Setting* find(std::string_view name) {
    for (const Setting& s : table)
        if (name == s.name)
            return &s;
    return nullptr;
}

/// The whole number `text` writes in decimal digits, none when it holds anything else. A number
/// past 64 bits reads as the largest one, so that it means "more than any" to a setting that
/// allows it and falls outside the range of any other.
constexpr std::optional<std::uint64_t> parseDigits(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

/// Whether the decimal digits `text` fit 64 bits (leading zeros aside).
constexpr bool fitsDigits(std::string_view text) {
    const std::size_t first = text.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
    return digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615");
}

/// The value of a number setting read from `text`: decimal digits within the setting's range;
/// none otherwise.
constexpr std::optional<std::uint64_t> parseNumber(const Setting& s, std::string_view text) {
    const std::optional<std::uint64_t> value = parseDigits(text);
    if (!value || *value < s.minimum || *value > s.maximum)
        return std::nullopt;
    return value;
}

/// The default of a number setting whose default is a number (its text in the table).
constexpr std::uint64_t defaultNumber(Id id) {
    return parseNumber(setting(id), setting(id).defaultText).value_or(0);
}
static_assert(defaultNumber(Id::requestTimeout) == 30000);
static_assert(defaultNumber(Id::answerTimeout) == 120000);

/// The library's reading. The value's text in `key` (none when the key is not open or the value
/// is not set); the second form opens the machine's settings key for the read.
std::optional<std::string> read(const PymRegistryKey& key, Id id);
std::optional<std::string> read(Id id);
/// A number setting from the machine's settings key, when it is set and reads as its form.
std::optional<std::uint64_t> readNumber(Id id);

// pymctl config reads, writes and removes the values through these (as exported members of
// Pym, norvanepym/pym.h).

/// Where the values lie, as an administrator looks for them: a directory, or a registry path.
std::string location();
/// 0, or why the value could not be written: the system's error number, -1 when it gave none.
int write(Id id, const std::string& text);
/// Removes the value (nothing when it is not set), then, in the file stand-in, the key
/// directories it leaves empty, up to the settings root. 0 when it is gone, else as write.
int remove(Id id);

}  // namespace pym::settings
