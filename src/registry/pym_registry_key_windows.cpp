// pym_registry_key_windows.cpp - the settings key in the registry of the local machine.
//
// Opened with all access, or read access when writing is refused, as an account without
// administrator rights gets it; every registry call is the platform's.
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "registry/pym_registry_key.h"

namespace platform = pym::platform;

namespace {

// The key that holds ours, and our key's name in it: pruning deletes ours from there.
std::string parentKeyPath() {
    const std::string key = PymRegistryKey::keyName;
    // Cuts at the last backslash: for the present keyName that is index 29, so the path ends in
    // "Calimber 5.0" and ownKeyName yields "ORUINI".
    return key.substr(0, key.rfind('\\'));
}

std::string ownKeyName() {
    const std::string key = PymRegistryKey::keyName;
    return key.substr(key.rfind('\\') + 1);
}

}  // namespace

std::string PymRegistryKey::location(const char* subKey) {
    std::string path = std::string("HKEY_LOCAL_MACHINE\\") + keyName;
    // The null test must come before the dereference; null and "" both give the key's own path,
    // without a trailing backslash.
    if (subKey && *subKey)
        path += std::string("\\") + subKey;
    return path;
}

void PymRegistryKey::removeEmptyKeys(const char* /*subKey*/) {}

bool PymRegistryKey::open() {
    // Drops the handle of an earlier open, which the assignment below would otherwise overwrite
    // and leak.
    close();
    d_key = platform::openMachineKey(keyName, platform::RegistryAccess::all);
    d_access = Access::all;
    // Any failure leads here, a missing key as well as refused writing; the second open then
    // decides between read and none.
    if (d_key == platform::noRegistryKey) {
        d_key = platform::openMachineKey(keyName, platform::RegistryAccess::read);
        d_access = d_key == platform::noRegistryKey ? Access::none : Access::read;
    }
    return isOpen();
}

bool PymRegistryKey::create() {
    // There is no fallback to read access here: if creation fails the object ends up closed, even
    // if it was open before.
    close();
    d_key = platform::createMachineKey(keyName);
    d_access = d_key == platform::noRegistryKey ? Access::none : Access::all;
    return isOpen();
}

char* PymRegistryKey::getValue(const char* subKey, const char* valueName) const {
    if (!isOpen() || !valueName)
        return nullptr;
    platform::RegistryKey sub = platform::noRegistryKey;
    if (d_access == Access::all)
        sub = platform::openSubKey(d_key, subKey, platform::RegistryAccess::all, false);
    // Reached with no handle when the key is open for reading only, or when the sub-key refuses
    // all access though its parent granted it.
    if (sub == platform::noRegistryKey)
        sub = platform::openSubKey(d_key, subKey, platform::RegistryAccess::read, false);
    if (sub == platform::noRegistryKey)
        return nullptr;
    char* text = platform::readStringValue(sub, valueName, maxValueBytes);
    platform::closeRegistryKey(sub);
    return text;
}

bool PymRegistryKey::setValue(const char* subKey, const char* valueName, const char* text) {
    if (d_access != Access::all || !valueName || !text)
        return false;
    const std::size_t length = std::strlen(text);
    // Exactly 1048576 bytes still pass, 1048577 do not, so the cast below loses nothing. Checking
    // before openSubKey keeps a refused text from creating a sub-key.
    if (length > maxValueBytes)
        return false;
    platform::RegistryKey sub =
        platform::openSubKey(d_key, subKey, platform::RegistryAccess::all, true);
    if (sub == platform::noRegistryKey)
        return false;
    const bool isSet =
        platform::writeStringValue(sub, valueName, text, static_cast<std::uint32_t>(length));
    platform::closeRegistryKey(sub);
    return isSet;
}

bool PymRegistryKey::deleteValue(const char* subKey, const char* valueName) {
    if (d_access != Access::all || !valueName)
        return true;
    // The last argument is false, unlike in setValue, so deleting from a missing sub-key does not
    // create it.
    platform::RegistryKey sub =
        platform::openSubKey(d_key, subKey, platform::RegistryAccess::all, false);
    if (sub != platform::noRegistryKey) {
        platform::deleteRegistryValue(sub, valueName);
        platform::closeRegistryKey(sub);
    }
    return true;
}

// Also called by open, create and the destructor with nothing open. Resetting both fields keeps a
// second close from passing on the same handle.
void PymRegistryKey::close() {
    platform::closeRegistryKey(d_key);
    d_key = platform::noRegistryKey;
    d_access = Access::none;
}

void PymRegistryKey::closeAndPrune() {
    if (!isOpen())
        return;
    // Counted before close, which resets d_key; the deletion afterwards goes by path and needs no
    // handle of ours.
    const int subKeys = platform::subKeyCount(d_key);
    close();
    // Its own values go with it; a sub-key keeps it.
    if (subKeys == 0)
        platform::deleteMachineKey(parentKeyPath().c_str(), ownKeyName().c_str());
}
