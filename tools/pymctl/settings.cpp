// settings.cpp - `pymctl config` over the library's own settings key.
#include "settings.h"

#include <cstdlib>
#include <memory>

#include "registry/pym_registry_key.h"

namespace pymctl {
namespace {

constexpr const char* subKey = "LanguageIndependent";

}  // namespace

std::string settingsLocation() {
    return PymRegistryKey::location(subKey);
}

std::optional<std::string> readSetting(const std::string& name) {
    PymRegistryKey key;
    if (!key.open())
        return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> text(key.getValue(subKey, name.c_str()),
                                                     &std::free);
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

bool writeSetting(const std::string& name, const std::string& value) {
    PymRegistryKey key;
    return key.create() && key.setValue(subKey, name.c_str(), value.c_str());
}

void removeSetting(const std::string& name) {
    PymRegistryKey key;
    if (key.open())
        (void)key.deleteValue(subKey, name.c_str());
}

}  // namespace pymctl
