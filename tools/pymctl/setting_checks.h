// setting_checks.h - whether a value of a trace setting means what the library will read from
// it, checked before `pymctl config set` writes it.
#pragma once

#include <string>

namespace pymctl {

/// The problem with `value` for setting `name`, in words; empty when the value is sound.
/// LogLevel: 1 to 4. TraceLevel: a decimal number. LogFilter: letters of the record fields
/// (D, P, T, C, F, I, L, either case). LogComp: NAME:LEVEL entries separated by commas, names
/// of letters, levels 1 to 4, read to its end. LogPath: an absolute, existing directory this
/// account can write, short enough for the file name. Path_Trace: an absolute file path in
/// such a directory. MemoryCeiling: a number of bytes, 1 or more, that fits 64 bits.
std::string settingProblem(const std::string& name, const std::string& value);

}  // namespace pymctl
