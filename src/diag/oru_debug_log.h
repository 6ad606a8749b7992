// oru_debug_log.h - the debug log: one start line when the library is loaded and one end line
// when it is unloaded, per process.
//
// It is on when the settings hold "Path_Trace" and a "TraceLevel" greater than "0" (compared as
// text): then it appends to the file "Path_Trace" names, creating it. Otherwise it is on only
// when a file "oru.dbg" exists in the current directory. The file is opened for each line and
// closed again; a process-local mutex keeps the lines of one process apart, and there is no
// lock across processes.
#pragma once

#include <string>

class OruDebugLog {
  public:
    /// Reads the settings and, when the log is on, writes its start line.
    OruDebugLog();
    /// Writes the end line, with the process's clock ticks and the thread id, when it is on.
    ~OruDebugLog();
    OruDebugLog(const OruDebugLog&) = delete;
    OruDebugLog& operator=(const OruDebugLog&) = delete;

    bool isOn() const { return d_isOn; }
    const std::string& fileName() const { return d_fileName; }

  private:
    std::string d_fileName;
    bool d_isOn = false;
};
