// setting_checks.cpp - the forms the trace facility reads, and the directories it writes to.
#include "setting_checks.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>

namespace pymctl {
namespace {

namespace fs = std::filesystem;

/// Longest file name the trace facility builds, terminator excluded.
constexpr std::size_t maxFileName = 259;

bool isDecimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c);
    });
}

bool isLevel(const std::string& text) {
    return text.size() == 1 && text[0] >= '1' && text[0] <= '4';
}

/// Whether this account can create a file in `directory`: tried, not guessed from modes, so
/// read-only mounts and access lists count.
bool canCreateIn(const fs::path& directory) {
    std::random_device random;
    fs::path probe = directory / (".pymctl-probe-" + std::to_string(random()));
    {
        std::ofstream out(probe, std::ios::out | std::ios::trunc);
        if (!out)
            return false;
    }
    std::error_code ignored;
    fs::remove(probe, ignored);
    return true;
}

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

std::string logCompProblem(const std::string& value) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    for (int entry = 1;; ++entry) {
        std::string where = "LogComp entry " + std::to_string(entry);
        while (i < value.size() && isSpace(value[i]))
            ++i;
        std::size_t nameStart = i;
        while (i < value.size() && std::isalpha(static_cast<unsigned char>(value[i])))
            ++i;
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
        if (!isLevel(value.substr(levelStart, i - levelStart)))
            return where + ": the level is 1 to 4";
        while (i < value.size() && isSpace(value[i]))
            ++i;
        if (i == value.size())
            return {};
        if (value[i] != ',')
            return where + ": entries are separated by commas; '" + value.substr(i) +
                   "' would be ignored";
        ++i;
    }
}

}  // namespace

std::string settingProblem(const std::string& name, const std::string& value) {
    if (value.find('\0') != std::string::npos || value.find('\n') != std::string::npos ||
        value.find('\r') != std::string::npos)
        return name + ": a setting is one line of text";
    if (name == "LogLevel")
        return isLevel(value) ? "" : "LogLevel is a level from 1 (errors) to 4 (detail), not '" +
                                         value + "'";
    if (name == "TraceLevel")
        return isDecimal(value) ? "" : "TraceLevel takes a decimal number, not '" + value + "'";
    if (name == "MemoryCeiling") {
        bool fits = isDecimal(value) && value.size() <= 20 &&
                    (value.size() < 20 || value <= "18446744073709551615");
        if (!fits || value.find_first_not_of('0') == std::string::npos)
            return "MemoryCeiling takes a number of bytes from 1 to 18446744073709551615, not '" +
                   value + "'";
        return {};
    }
    if (name == "LogFilter") {
        std::size_t bad = value.find_first_not_of("DPTCFILdptcfil");
        if (bad == std::string::npos)
            return {};
        return "LogFilter takes the letters of the record fields, D (date and time), P (process), "
               "T (thread), C (component), F (function), I (source), L (line), not '" +
               value.substr(bad, 1) + "'";
    }
    if (name == "LogComp")
        return logCompProblem(value);
    if (name == "LogPath" || name == "Path_Trace") {
        fs::path path(value);
        if (value.empty() || !path.is_absolute())
            return name + " takes an absolute path (every process would read a relative one "
                          "from its own current directory)";
        if (name == "LogPath") {
            if ((path / "tts.log").string().size() > maxFileName)
                return "LogPath is too long: the trace file's name must fit in 259 bytes";
            return directoryProblem(name, path);
        }
        if (value.size() > maxFileName)
            return "Path_Trace is longer than 259 bytes";
        std::error_code error;
        if (fs::is_directory(path, error))
            return "Path_Trace names a directory; it takes the path of a file";
        return directoryProblem(name, path.parent_path());
    }
    return {};
}

}  // namespace pymctl
