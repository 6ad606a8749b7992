// settings.cpp - `pymctl config` over the library's own settings key.
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

std::string writeSetting(const std::string& name, const std::string& value) {
    PymRegistryKey key;
    errno = 0;
    if (key.create() && key.setValue(subKey, name.c_str(), value.c_str()))
        return {};
    int error = errno;
    return error ? std::strerror(error) : "the settings key could not be written";
}

void removeSetting(const std::string& name) {
    {
        PymRegistryKey key;
        if (key.open())
            (void)key.deleteValue(subKey, name.c_str());
    }
#if !defined(_WIN32)
    // The directories of the file stand-in: LanguageIndependent, then the key and its parents
    // below the root, while each is empty. (The registry's own keys are left as they are.)
    namespace fs = std::filesystem;
    const fs::path root = fs::path(PymRegistryKey::rootDirectory()).lexically_normal();
    auto isBelowRoot = [&](const fs::path& directory) {
        fs::path relative = directory.lexically_relative(root);
        return !relative.empty() && relative != "." && *relative.begin() != "..";
    };
    for (fs::path directory = fs::path(PymRegistryKey::keyDirectory() + "/" + subKey).lexically_normal();
         isBelowRoot(directory); directory = directory.parent_path()) {
        std::error_code error;
        if (!fs::remove(directory, error))  // only an empty directory goes
            break;
    }
#endif
}

}  // namespace pymctl
