// pym_machine_settings.cpp - reading the machine's settings, and the ways pymctl config reaches
// them through the library.
#include "registry/pym_machine_settings.h"

#include <cerrno>
#include <cstdlib>

#include "registry/pym_registry_key.h"

namespace pym::settings {

std::optional<std::string> read(const PymRegistryKey& key, Id id) {
    char* text = key.getValue(subKey, setting(id).name);
    if (!text)
        return std::nullopt;
    std::string value(text);
    std::free(text);
    return value;
}

std::optional<std::string> read(Id id) {
    PymRegistryKey key;
    if (!key.open())
        return std::nullopt;
    return read(key, id);
}

std::optional<std::uint64_t> readNumber(Id id) {
    const std::optional<std::string> text = read(id);
    if (!text)
        return std::nullopt;
    return parseNumber(setting(id), *text);
}

std::string location() {
    return PymRegistryKey::location(subKey);
}

int write(Id id, const std::string& text) {
    PymRegistryKey key;
    errno = 0;
    if (key.create() && key.setValue(subKey, setting(id).name, text.c_str()))
        return 0;
    return errno ? errno : -1;
}

void remove(Id id) {
    {
        PymRegistryKey key;
        if (key.open())
            (void)key.deleteValue(subKey, setting(id).name);
    }
    PymRegistryKey::removeEmptyKeys(subKey);
}

}  // namespace pym::settings
