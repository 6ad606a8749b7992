// oru_trace_config.h - configuring a trace object from the machine's settings and opening its
// file "tts.log" and the file lock.
//
// The settings (registry/pym_machine_settings.h) are string values of the sub-key
// "LanguageIndependent":
//   "LogPath"   directory of "tts.log" (absent: the current directory)
//   "LogLevel"  decimal number: the highest level written, by default for every component
//   "LogFilter" letters D C P T F I L (either case) of the record fields; other characters
//               are ignored (absent: date and time, component, function label)
//   "LogComp"   component levels "name:level" separated by commas, e.g. "pym:4, sem:2"
// The component "sem" always has an entry, at level 1 unless "LogComp" says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/oru_trace.h"
#include "registry/pym_machine_settings.h"

class PymRegistryKey;

/// Room for the log file name with its terminator.
inline constexpr std::size_t oruTraceFileNameCapacity = pym::settings::maxFileNameBytes + 1;
inline constexpr const char* oruTraceFileName = pym::settings::traceFileName;

/// "LogLevel": a decimal number, with leading white space and a sign allowed, sets the trace's
/// highest level; a text that holds none (or one out of the 32-bit range) changes nothing.
/// Either way the default level becomes the highest level.
void applyOruTraceLevel(OruTrace& trace, const char* text);

/// "LogFilter": the field bits of the letters in `text`, case-insensitive.
std::uint32_t parseOruTraceFilter(const char* text);

/// "LogComp": sets or adds each component level in `text` and raises the highest level to it.
/// Parsing stops at the first fault; the entries before it stay in force.
void applyOruTraceComponents(OruTrace& trace, const char* text);

/// The log file name: "tts.log" in the directory `logPath`, or in the current directory when
/// `logPath` is null or empty. false, with the empty text in `buffer`, when it does not fit.
bool buildOruTraceFileName(const char* logPath, char (&buffer)[oruTraceFileNameCapacity]);

/// Configures `trace` from the settings of `key` (not open: every default) and opens the log
/// file and the file lock. When the file cannot be opened, reports on the standard error stream
/// and leaves the trace without a file: it then writes nothing.
void configureOruTrace(OruTrace& trace, const PymRegistryKey& key);

/// Writes the count of identical records not yet written, then destroys the trace's file lock;
/// the file stays open, and later records go out unlocked.
void releaseOruTraceLock(OruTrace& trace);
