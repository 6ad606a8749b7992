// report_capture.cpp - trace and log capture for tests.
#include "support/report_capture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/platform.h"
#include "support/child_process.h"

namespace pymtest {

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

// The capture opens its file as the library opens "tts.log": on Windows a stream opened with
// fopen's "a" seeks to the end and then writes, so two processes can write at one offset and
// a record of a writer without the file lock is lost; the library's file appends every write.
std::FILE* openCaptureFile(const std::string& path) {
    return pym::platform::openAppendFile(path.c_str());
}

}  // namespace

TraceCapture::TraceCapture(std::uint32_t fields, int defaultLevel)
    : d_path(makeTempDir("trace") + "/tts.log"), d_pprevious(&oruTrace()) {
    d_trace.d_fields = fields;
    d_trace.d_maxLevel = defaultLevel;
    d_trace.d_defaultLevel = defaultLevel;
    d_trace.d_pfile = openCaptureFile(d_path);
    setOruTrace(&d_trace);
}

TraceCapture::TraceCapture(const std::string& description) : d_pprevious(&oruTrace()) {
    char* end = nullptr;
    d_trace.d_fields = static_cast<std::uint32_t>(std::strtoul(description.c_str(), &end, 10));
    const int level = static_cast<int>(std::strtol(end + 1, &end, 10));
    d_trace.d_maxLevel = level;
    d_trace.d_defaultLevel = level;
    d_path = end + 1;
    d_trace.d_pfile = openCaptureFile(d_path);
    d_isJoined = true;
    setOruTrace(&d_trace);
}

TraceCapture::~TraceCapture() {
    setOruTrace(d_pprevious);
    if (d_trace.d_pfile)
        std::fclose(d_trace.d_pfile);
    d_trace.d_pfile = nullptr;
    if (!d_isJoined)
        std::filesystem::remove_all(std::filesystem::path(d_path).parent_path());
}

std::string TraceCapture::describe() const {
    return std::to_string(d_trace.d_fields) + ":" + std::to_string(d_trace.d_defaultLevel) + ":" +
           d_path;
}

std::string TraceCapture::text() const {
    std::ifstream in(d_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> TraceCapture::errors() const {
    std::vector<std::string> result;
    for (const std::string& line : lines())
        if (line.rfind("E ", 0) == 0)
            result.push_back(line);
    return result;
}

void TraceCapture::reopenInChild() {
    std::FILE* file = openCaptureFile(d_path);
    if (d_trace.d_pfile)
        std::fclose(d_trace.d_pfile);
    d_trace.d_pfile = file;
}

LogDirectory::LogDirectory() : d_path(makeTempDir("log")) {
    d_previous = std::filesystem::current_path().string();
    std::filesystem::current_path(d_path);
}

LogDirectory::~LogDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(d_previous, ignored);
    std::filesystem::remove_all(d_path, ignored);
}

}  // namespace pymtest
