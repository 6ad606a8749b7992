// setting_checks.h - whether a value of a machine setting means what the library will read from
// it, checked before `pymctl config set` writes it. The names, forms and ranges are those of
// the library's table (registry/pym_machine_settings.h).
#pragma once

#include <string>

namespace pymctl {

/// The problem with `value` for setting `name`, in words; empty when the value is sound.
/// Levels and numbers: decimal digits within the setting's range. LogFilter: letters of the
/// record fields, either case. LogComp: NAME:LEVEL entries separated by commas, names of
/// letters, read to its end. LogPath: an absolute, existing directory this account can write,
/// short enough for the trace file's name. Path_Trace: an absolute file path in such a
/// directory. A setting the library writes itself (Path_Pym), or no setting, is refused.
std::string settingProblem(const std::string& name, const std::string& value);

}  // namespace pymctl
