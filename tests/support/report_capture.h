// report_capture.h - catching what the library reports, for tests that check exact texts.
//
// TraceCapture installs a trace object of the test's own with a file in a fresh directory, so
// trace records can be read back; LogDirectory makes a fresh directory current, so "pym.log"
// lands there. Both undo themselves when they go.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/oru_trace.h"

namespace pymtest {

/// The lines of a text file (line feeds removed); empty when the file does not exist.
std::vector<std::string> readLines(const std::string& path);

class TraceCapture {
  public:
    /// Records carry `fields`; every component writes up to `defaultLevel`.
    explicit TraceCapture(std::uint32_t fields = OruTrace::fieldComponent |
                                                 OruTrace::fieldFunction | OruTrace::fieldSource,
                          int defaultLevel = 4);
    /// In a child: writes to the parent's capture that describe() gave, appending; the file
    /// stays when this goes.
    explicit TraceCapture(const std::string& description);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    OruTrace& trace() { return d_trace; }
    const std::string& path() const { return d_path; }
    std::vector<std::string> lines() const { return readLines(d_path); }
    /// The whole file as written so far.
    std::string text() const;
    bool has(const std::string& record) const { return text().find(record) != std::string::npos; }
    /// The records at level 1 ("E ..."), in file order.
    std::vector<std::string> errors() const;
    /// In a forked child: the same file through a stream of its own, opened for appending.
    void reopenInChild();
    /// The capture as one argument for a child: its fields, level and file.
    std::string describe() const;

  private:
    OruTrace d_trace;
    std::string d_path;
    OruTrace* d_pprevious;
    bool d_isJoined = false;
};

class LogDirectory {
  public:
    LogDirectory();
    ~LogDirectory();  ///< back to the directory that was current before
    LogDirectory(const LogDirectory&) = delete;
    LogDirectory& operator=(const LogDirectory&) = delete;

    const std::string& path() const { return d_path; }
    std::vector<std::string> lines() const { return readLines(d_path + "/pym.log"); }

  private:
    std::string d_path;
    std::string d_previous;
};

}  // namespace pymtest
