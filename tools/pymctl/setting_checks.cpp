// setting_checks.cpp - the forms the library reads, and the directories it writes to.
#include "setting_checks.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>

#include "registry/pym_machine_settings.h"

namespace pymctl {
namespace {

namespace fs = std::filesystem;
namespace settings = pym::settings;
using settings::Form;

// Checks a proposed setting value against the library's table and answers with a sentence for the
// user, or with an empty string when there is no problem. settingProblem looks the setting up,
// refuses what no setting may hold, then picks the check by the setting's form; the helpers above
// it deal with numbers, lists of component levels and directories. Directory checks touch the file
// system: they create a file and remove it again.
constexpr std::size_t maxFileName = settings::maxFileNameBytes;

// Digits alone and at least one of them; the size of the number is not looked at.
bool isDecimal(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isLevel(const settings::Setting& s, const std::string& text) {
    return settings::parseNumber(s, text).has_value();
}

std::string range(const settings::Setting& s) {
    return std::to_string(s.minimum) + " to " + std::to_string(s.maximum);
}

/// Whether this account can create a file in `directory`: tried, not guessed from modes, so
/// read-only mounts and access lists count.
bool canCreateIn(const fs::path& directory) {
    std::random_device random;
    // The random part keeps runs at the same time from using one probe file, and makes it unlikely
    // that the truncating open meets a file already there.
    fs::path probe = directory / (".pymctl-probe-" + std::to_string(random()));
    {
        // The inner block closes the file before it is removed, since some systems do not remove
        // an open file.
        std::ofstream out(probe, std::ios::out | std::ios::trunc);
        if (!out)
            return false;
    }
    // The file was created, which is the answer; a failed removal does not change it and must not
    // throw.
    std::error_code ignored;
    fs::remove(probe, ignored);
    return true;
}

// The tests go from existence to kind to access, so the message names the first cause. A symbolic
// link is followed to its target.
std::string directoryProblem(const std::string& setting, const fs::path& directory) {
    std::error_code error;
    fs::file_status status = fs::status(directory, error);
    if (!fs::exists(status))
        return setting + ": directory " + directory.string() + " does not exist";
    if (!fs::is_directory(status))
        return setting + ": " + directory.string() + " is not a directory";
    if (!canCreateIn(directory))
        return setting + ": this account cannot create files in " + directory.string();
    return {};
}

// Walks the value once with `i`, one entry a turn. "pym:4, sem:2" reads pym, ':', 4 and the comma,
// then skips the space and reads sem, ':', 2 to the end, which returns empty. The number in
// `where` counts entries from 1.
std::string logCompProblem(const settings::Setting& s, const std::string& value) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    for (int entry = 1;; ++entry) {
        std::string where = std::string(s.name) + " entry " + std::to_string(entry);
        while (i < value.size() && isSpace(value[i]))
            ++i;
        std::size_t nameStart = i;
        while (i < value.size() && std::isalpha(static_cast<unsigned char>(value[i])))
            ++i;
        // Also reached by an empty value, as entry 1, and by a trailing comma, as the entry after
        // it.
        if (i == nameStart)
            return where + ": a component name of letters comes first (as in pym:4, sem:2)";
        while (i < value.size() && isSpace(value[i]))
            ++i;
        if (i >= value.size() || value[i] != ':')
            return where + ": the name is followed by ':' and a level (as in pym:4)";
        ++i;
        std::size_t levelStart = i;
        while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])))
            ++i;
        // Blanks are allowed before the ':' but not skipped after it, so the level's digits must
        // follow at once.
        if (!isLevel(s, value.substr(levelStart, i - levelStart)))
            return where + ": the level is " + range(s);
        while (i < value.size() && isSpace(value[i]))
            ++i;
        // The way to success: the text ends right after a level and any blanks.
        if (i == value.size())
            return {};
        // In "pym:4 sem:2" the second name stands where a comma is due, and the message quotes
        // "sem:2".
        if (value[i] != ',')
            return where + ": entries are separated by commas; '" + value.substr(i) +
                   "' would be ignored";
        ++i;
    }
}

}  // namespace

std::string settingProblem(const std::string& name, const std::string& value) {
    const settings::Setting* s = settings::find(name);
    if (!s)
        return "no setting is named '" + name + "'";
    // Comes before any look at the value, since no value is acceptable for such a setting.
    if (!s->isWritable)
        return name + " is written by the library itself (" + s->readBy + ")";
    // writeSetting hands the value on as a C string, which would end at an embedded null byte.
    if (value.find('\0') != std::string::npos || value.find('\n') != std::string::npos ||
        value.find('\r') != std::string::npos)
        return name + ": a setting is one line of text";
    switch (s->form) {
        case Form::level:
            if (isLevel(*s, value))
                return {};
            return name + " is a level from " + std::to_string(s->minimum) + " (errors) to " +
                   std::to_string(s->maximum) + " (detail), not '" + value + "'";
        case Form::decimal:
            // Any run of digits passes; this form has no range check here.
            return isDecimal(value) ? "" : name + " takes a decimal number, not '" + value + "'";
        case Form::number:
            if (settings::parseNumber(*s, value) && settings::fitsDigits(value))
                return {};
            return name + " takes a number of " + s->unit + " from " + range(*s) + ", not '" +
                   value + "'";
        case Form::fieldLetters: {
            std::string letters = s->letters;
            // Adds the lower case of each letter, looping over a separate copy because `letters`
            // grows meanwhile.
            for (char c : std::string(s->letters))
                letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Letters may repeat and come in any order, and an empty value passes; the first
            // character outside the set is the one quoted.
            std::size_t bad = value.find_first_not_of(letters);
            if (bad == std::string::npos)
                return {};
            return name +
                   " takes the letters of the record fields, D (date and time), P "
                   "(process), T (thread), C (component), F (function), I (source), L "
                   "(line), not '" +
                   value.substr(bad, 1) + "'";
        }
        case Form::componentLevels:
            return logCompProblem(*s, value);
        case Form::directory:
        case Form::file: {
            fs::path path(value);
            if (value.empty() || !path.is_absolute())
                return name +
                       " takes an absolute path (every process would read a relative "
                       "one from its own current directory)";
            if (s->form == Form::directory) {
                // Measures the joined path, separator and file name included, so a directory that
                // is itself within the limit can still be too long.
                if ((path / settings::traceFileName).string().size() > maxFileName)
                    return name + " is too long: the trace file's name must fit in " +
                           std::to_string(maxFileName) + " bytes";
                return directoryProblem(name, path);
            }
            if (value.size() > maxFileName)
                return name + " is longer than " + std::to_string(maxFileName) + " bytes";
            std::error_code error;
            // A file that does not exist yet gives false here, not an exception, and is
            // acceptable.
            if (fs::is_directory(path, error))
                return name + " names a directory; it takes the path of a file";
            // The file need not exist but its directory must take new files: for /tmp/trace.txt,
            // /tmp is checked.
            return directoryProblem(name, path.parent_path());
        }
        // Leaves the switch for the refusal below it, whatever the value.
        case Form::libraryPath:
            break;
    }
    return name + " is written by the library itself";
}

}  // namespace pymctl
