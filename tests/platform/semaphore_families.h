// semaphore_families.h - the two semaphore families side by side, for typed tests: which classes
// make up each, and how each reports (the exported ones to "pym.log", the library's own to the
// trace file), read back as "label: message" lines.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "norvanepym/pym.h"
#include "support/report_capture.h"

namespace pymtest {

/// The exported family; reports are pym.log lines "Error: <pid>  <label>: <message>".
struct PymFamily {
    using Event = PymEventSemaphore;
    using Mutex = PymMutexSemaphore;
    using Id = PymSemaphoreId;
    static constexpr PymSemaphoreState owned = PymSemOwned;
    static constexpr PymSemaphoreState unowned = PymSemUnowned;
    static constexpr const char* prefix = "Pym";
    static constexpr const char* creationId = "PymSemaphoreId";

    class Reports {
    public:
        /// Every line, "<label>: <message>", with level and pid taken off; blank lines kept.
        std::vector<std::string> lines() const {
            std::vector<std::string> result;
            const std::regex head(R"(Error: \d+  (.*))");
            for (const std::string& line : d_dir.lines()) {
                std::smatch m;
                result.push_back(std::regex_match(line, m, head) ? m[1].str() : line);
            }
            return result;
        }

    private:
        LogDirectory d_dir;
    };
    static std::string report(const std::string& label, const std::string& message) {
        return label + ": " + message;
    }
};

/// The library's own family; reports are trace records "E <label> <message>".
struct OruFamily {
    using Event = OruEventSemaphore;
    using Mutex = OruMutexSemaphore;
    using Id = OruSemaphoreId;
    static constexpr OruSemaphoreState owned = OruSemOwned;
    static constexpr OruSemaphoreState unowned = OruSemUnowned;
    static constexpr const char* prefix = "Oru";
    static constexpr const char* creationId = "OruSemaphoreId";

    class Reports {
    public:
        Reports() : d_capture(OruTrace::fieldFunction, 1) {}
        std::vector<std::string> lines() const {
            std::vector<std::string> result;
            for (const std::string& line : d_capture.lines())
                result.push_back(line.rfind("E ", 0) == 0 ? line.substr(2) : line);
            return result;
        }

    private:
        TraceCapture d_capture;
    };
    static std::string report(const std::string& label, const std::string& message) {
        return label + " " + message;
    }
};

/// Whether `lines` holds exactly one report matching `label` and the message pattern `message`
/// (a regular expression), besides blank lines.
inline bool hasOneReport(const std::vector<std::string>& lines, const std::string& expected) {
    int matches = 0;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (!std::regex_match(line, std::regex(expected))) return false;
        ++matches;
    }
    return matches == 1;
}

/// `text` with the characters that are special in a regular expression escaped.
inline std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace pymtest
