// semaphore_families.h - the two semaphore families side by side, for typed tests: which classes
// make up each, and how each reports (the exported ones to "pym.log", the library's own to the
// trace file), read back as "label: message" lines.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "norvanepym/pym_server.h"
#include "support/platform_test_support.h"
#include "support/child_process.h"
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

        /// For a child, whose reports are to land here too.
        std::string describe() const { return d_dir.path(); }

      private:
        LogDirectory d_dir;
    };
    /// In a child: its reports land in the parent's Reports. A child starts in its parent's
    /// current directory, which is where "pym.log" is written.
    struct JoinedReports {
        explicit JoinedReports(const std::string&) {}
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

        std::string describe() const { return d_capture.describe(); }

      private:
        TraceCapture d_capture;
    };
    struct JoinedReports {
        explicit JoinedReports(const std::string& description) : d_capture(description) {}
        TraceCapture d_capture;
    };
    static std::string report(const std::string& label, const std::string& message) {
        return label + " " + message;
    }
};

/// Defines a child role for each family: `name` runs as the template `name<TypeParam>`, started
/// by spawnSelf(familyRole<TypeParam>("name"), ...).
#define PYM_FAMILY_CHILD_ROLE(name)                                                          \
    template <class TypeParam>                                                               \
    static int name(const ::pymtest::ChildArgs& args);                                       \
    static const ::pymtest::ChildRoleRegistration name##PymRegistration{                     \
        "Pym" #name, name<::pymtest::PymFamily>};                                            \
    static const ::pymtest::ChildRoleRegistration name##OruRegistration{                     \
        "Oru" #name, name<::pymtest::OruFamily>};                                            \
    template <class TypeParam>                                                               \
    static int name([[maybe_unused]] const ::pymtest::ChildArgs& args)

template <class Family>
std::string familyRole(const char* name) {
    return std::string(Family::prefix) + name;
}

/// Whether `lines` holds exactly one report besides blank lines, and it matches the regular
/// expression `expected`.
inline bool hasOneReport(const std::vector<std::string>& lines, const std::string& expected) {
    int matches = 0;
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        if (!std::regex_match(line, std::regex(expected)))
            return false;
        ++matches;
    }
    return matches == 1;
}

/// `text` with the characters that are special in a regular expression escaped.
inline std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

/// Adopting from a process that has ended, and an id that a live process does not hold: each
/// leaves the object empty, its wait answers -1, and the failed step is reported once under
/// the constructor's `label`.
template <class Family, class Object>
void expectFailedAdoptionsReported(const std::string& label) {
    SyncPipe toChild;
    ChildProcess alive = spawnSelf(untilToldRole, {toChild});
    struct Case {
        const char* name;
        int pid;
        const char* message;
    };
    const Case cases[] = {
        {"process that does not exist", impossiblePid(), "OpenProcess failed.  Error = \\d+"},
        {"id the process does not hold", alive.pid(), "DuplicateHandle failed.  Error = \\d+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typename Family::Reports reports;
        Object adopted(999, c.pid);
        EXPECT_EQ(adopted.getSema4Id(), 0u);
        EXPECT_TRUE(hasOneReport(reports.lines(), Family::report(literal(label), c.message)))
            << testing::PrintToString(reports.lines());
        EXPECT_EQ(adopted.wait(0), -1);
    }
    toChild.send();
    EXPECT_EQ(alive.wait(), 0);
}

}  // namespace pymtest
