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
/// false when the key cannot be created or written.
bool writeSetting(const std::string& name, const std::string& value);
/// Removes the value; nothing when it is not set.
void removeSetting(const std::string& name);

}  // namespace pymctl
