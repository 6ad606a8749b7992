// settings.h - the trace settings of the machine, under "LanguageIndependent" of the library's
// settings key, as `pymctl config` reads and writes them.
#pragma once

#include <optional>
#include <string>

namespace pymctl {

/// Where the settings live, for messages.
std::string settingsLocation();

/// The value's text, or none when it is not set.
std::optional<std::string> readSetting(const std::string& name);
/// Empty on success; otherwise the system's reason the key could not be created or written.
std::string writeSetting(const std::string& name, const std::string& value);
/// Removes the value (nothing when it is not set), then the key directories it leaves empty,
/// up to the settings root.
void removeSetting(const std::string& name);

}  // namespace pymctl
