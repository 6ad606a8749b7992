// pym_machine_settings.cpp - reading the machine's settings, and the ways pymctl config reaches
// them through the library.
#include "registry/pym_machine_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "norvanepym/pym.h"
#include "registry/pym_registry_key.h"

namespace pym::settings {

// Reads, writes and removes machine settings as texts in the settings key, and offers the same to
// callers outside through static members of Pym. Those members look the name up in the settings
// table first, then pass its id to the functions in pym::settings. Each of these opens or creates
// its own PymRegistryKey, except the read that is handed one, so no key stays open between calls.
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
    // Text out of range counts as not set: a RequestTimeout of "0" lies below its minimum of 1 and
    // gives none.
    return parseNumber(setting(id), *text);
}

std::string location() {
    return PymRegistryKey::location(subKey);
}

int write(Id id, const std::string& text) {
    PymRegistryKey key;
    // Cleared so that a failure that sets no errno gives -1 rather than a leftover code.
    errno = 0;
    if (key.create() && key.setValue(subKey, setting(id).name, text.c_str()))
        return 0;
    return errno ? errno : -1;
}

int remove(Id id) {
    int error = 0;
    {
        PymRegistryKey key;
        errno = 0;
        if (key.open())
            (void)key.deleteValue(subKey, setting(id).name);
        // Saved before removeEmptyKeys, whose own file operations may change errno.
        error = errno;
    }
    PymRegistryKey::removeEmptyKeys(subKey);
    // Reading again decides the outcome, because deleteValue returns true even when it could not
    // delete.
    if (!read(id))
        return 0;
    return error ? error : -1;
}

}  // namespace pym::settings

namespace {

// `text` with its terminator into buffer when it fits; its length.
int copyOut(const std::string& text, char* buffer, std::uint32_t capacity) {
    // The terminator needs room too: "30000" has length 5, so a capacity of 5 copies nothing and
    // still returns 5, while 6 is enough.
    if (buffer && text.size() < capacity)
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

}  // namespace

int Pym::readSetting(const char* name, char* buffer, std::uint32_t capacity) {
    const pym::settings::Setting* s = name ? pym::settings::find(name) : nullptr;
    if (!s)
        return -1;
    const std::optional<std::string> value = pym::settings::read(s->id);
    // -1 stands for both an unknown name and a value that is not set.
    return value ? copyOut(*value, buffer, capacity) : -1;
}

int Pym::writeSetting(const char* name, const char* value) {
    const pym::settings::Setting* s = name ? pym::settings::find(name) : nullptr;
    if (!s)
        return EINVAL;
    if (!s->isWritable)
        return EPERM;  // registration's own
    // A null value asks for removal; an empty text is still written.
    return value ? pym::settings::write(s->id, value) : pym::settings::remove(s->id);
}

int Pym::settingsLocation(char* buffer, std::uint32_t capacity) {
    return copyOut(pym::settings::location(), buffer, capacity);
}
