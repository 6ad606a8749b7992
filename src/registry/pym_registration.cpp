// pym_registration.cpp - self-registration: records the library's own path as "Path_Pym" in
// the machine's settings, and takes it away again.
#include <cstdlib>
#include <cstring>

#include "norvanepym/pym.h"
#include "registry/pym_machine_settings.h"
#include "registry/pym_registry_key.h"

namespace {

constexpr std::int32_t registrationSucceeded = 0;
constexpr auto registrationFailed = static_cast<std::int32_t>(0x80004005u);

constexpr const char* subKeyName = pym::settings::subKey;
constexpr const char* pathValueName = pym::settings::setting(pym::settings::Id::pathPym).name;

}  // namespace

extern "C" std::int32_t DllRegisterServer(void) {
    // A path the platform could not tell, or one cut at the buffer's end, would register a file
    // that is not this library.
    const std::uint32_t length = Pym::s_moduleFileNameLength;
    if (length == 0 || length >= sizeof Pym::s_moduleFileName)
        return registrationFailed;

    PymRegistryKey key;
    if (!key.create())
        return registrationFailed;
    char* path = static_cast<char*>(std::calloc(length + 1, 1));
    bool isSet = false;
    if (path) {
        std::memcpy(path, Pym::s_moduleFileName, length);
        isSet = key.setValue(subKeyName, pathValueName, path);
        std::free(path);
    }
    key.closeAndPrune();
    return isSet ? registrationSucceeded : registrationFailed;
}

extern "C" std::int32_t DllUnregisterServer(void) {
    PymRegistryKey key;
    if (key.create()) {
        key.deleteValue(subKeyName, pathValueName);
        key.closeAndPrune();
    }
    // Success means the path is no longer registered: a process that may not change the
    // settings succeeds only when there was nothing to take away.
    PymRegistryKey reader;
    if (!reader.open())
        return registrationSucceeded;
    char* left = reader.getValue(subKeyName, pathValueName);
    std::free(left);
    return left ? registrationFailed : registrationSucceeded;
}
