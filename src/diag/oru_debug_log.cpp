// oru_debug_log.cpp - the debug log's start and end lines.
#include "diag/oru_debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "registry/pym_machine_settings.h"
#include "registry/pym_registry_key.h"

namespace {

// Brackets the lifetime of an OruDebugLog with two lines in a text file. The constructor picks the
// file from the settings or the default name, writes the start line and remembers the name; the
// destructor reopens that name for the end line, and does nothing if the constructor could not
// open a file.
constexpr const char* defaultFileName = "oru.dbg";
constexpr const char* startLine = "CLCK THRD ---------------- START ------------------\n";
constexpr const char* endText = "----------------  END  ------------------";

std::mutex s_debugLogMutex;

void writeText(std::FILE* file, const char* format, ...) PYM_PRINTF_FORMAT(2, 3);
void writeText(std::FILE* file, const char* format, ...) {
    if (!format) {
        std::fputs("NULL FORMAT STRING", file);
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
}

}  // namespace

OruDebugLog::OruDebugLog() {
    std::lock_guard<std::mutex> guard(s_debugLogMutex);
    PymRegistryKey key;
    key.open();
    const std::optional<std::string> path = pym::settings::read(key, pym::settings::Id::pathTrace);
    const std::optional<std::string> level =
        pym::settings::read(key, pym::settings::Id::traceLevel);
    std::FILE* file = nullptr;
    // strcmp orders by characters, not by number: "1" and "10" pass, while "0", an empty text and
    // "-1" do not, as '-' sorts before '0'.
    if (path && level && std::strcmp(level->c_str(), "0") > 0) {
        d_fileName = *path;
        file = pym::platform::openAppendFile(path->c_str());
    } else {
        d_fileName = defaultFileName;
        file = std::fopen(defaultFileName, "r+b");  // only when it exists
    }
    if (!file)
        return;
    d_isOn = true;
    writeText(file, "%s", startLine);
    std::fclose(file);
}

OruDebugLog::~OruDebugLog() {
    if (!d_isOn)
        return;
    std::lock_guard<std::mutex> guard(s_debugLogMutex);
    // Mode r+b does not create, so a log deleted since the start line is not brought back; it also
    // begins at offset 0, hence the seek to the end.
    std::FILE* file = std::fopen(d_fileName.c_str(), "r+b");
    if (!file)
        return;
    std::fseek(file, 0, SEEK_END);
    writeText(file, "%u %lu ", static_cast<unsigned>(std::clock()),
              static_cast<unsigned long>(pym::platform::currentThreadId()));
    writeText(file, "%s\n", endText);
    std::fclose(file);
}
