// pym_registry_key.cpp - the settings key over directories and files.
//
// Holds the mapping of keys and values onto the file system and the name checks that keep
// every access inside the settings directory. Every file operation is the platform's.
#include "registry/pym_registry_key.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace platform = pym::platform;

namespace {

// rwxr-xr-x and rw-r--r--: machine settings that every account reads and only their owner
// changes.
constexpr std::uint32_t keyDirectoryMode = 0755;
constexpr std::uint32_t valueFileMode = 0644;

// One component of a key name or a value name: not empty, no '/', no "..", and for values no
// leading '.', which the temporary files of a write use.
bool isSafeName(const std::string& name, bool isValueName) {
    if (name.empty() || name == ".")
        return false;
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return false;
    if (name.find('\0') != std::string::npos)
        return false;
    return !(isValueName && name[0] == '.');
}

// Appends the backslash-separated key path `keyPath` to `directory`; false when a part is
// refused.
bool appendKeyPath(const char* keyPath, std::string* directory) {
    std::string path = keyPath;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type end = path.find('\\', start);
        std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        if (!isSafeName(part, false))
            return false;
        *directory += '/';
        *directory += part;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Makes `directory` and the directories above it that are missing, each readable by all.
bool makeKeyDirectories(const std::string& directory) {
    if (platform::directoryAccess(directory.c_str()) != platform::DirectoryAccess::none)
        return true;
    std::string::size_type slash = directory.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeKeyDirectories(directory.substr(0, slash)))
        return false;
    return platform::makeDirectory(directory.c_str(), keyDirectoryMode);
}

// What a look through a key's directory found: whether it has a sub-key, and its files.
struct KeyEntries {
    bool hasSubKey = false;
    std::vector<std::string> files;
};

void collectEntry(void* context, const char* name, bool isDirectory) {
    auto* entries = static_cast<KeyEntries*>(context);
    if (isDirectory)
        entries->hasSubKey = true;
    else
        entries->files.emplace_back(name);
}

}  // namespace

std::string PymRegistryKey::rootDirectory() {
    const char* root = platform::trustedEnvironmentValue(rootVariable);
    return (root && *root) ? std::string(root) : std::string(defaultRoot);
}

std::string PymRegistryKey::keyDirectory() {
    std::string directory = rootDirectory();
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    if (directory == "/")
        directory.clear();
    appendKeyPath(keyName, &directory);
    return directory;
}

std::string PymRegistryKey::location(const char* subKey) {
    std::string directory = keyDirectory();
    if (subKey && *subKey)
        appendKeyPath(subKey, &directory);
    return directory;
}

void PymRegistryKey::removeEmptyKeys(const char* subKey) {
    std::string root = rootDirectory();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        root.clear();
    for (std::string directory = location(subKey);
         directory.size() > root.size() + 1 && directory.compare(0, root.size(), root) == 0 &&
         directory[root.size()] == '/';
         directory.erase(directory.rfind('/'))) {
        if (!platform::removeDirectory(directory.c_str()))  // only an empty directory goes
            break;
    }
}

bool PymRegistryKey::open() {
    close();
    std::string directory = keyDirectory();
    switch (platform::directoryAccess(directory.c_str())) {
        case platform::DirectoryAccess::readWrite:
            d_access = Access::all;
            break;
        case platform::DirectoryAccess::read:
            d_access = Access::read;
            break;
        case platform::DirectoryAccess::none:
            return false;
    }
    d_path = directory;
    return true;
}

bool PymRegistryKey::create() {
    close();
    std::string directory = keyDirectory();
    if (!makeKeyDirectories(directory))
        return false;
    if (platform::directoryAccess(directory.c_str()) != platform::DirectoryAccess::readWrite)
        return false;
    d_path = directory;
    d_access = Access::all;
    return true;
}

bool PymRegistryKey::subKeyDirectory(const char* subKey, std::string* directory) const {
    *directory = d_path;
    if (!subKey || !*subKey)
        return true;
    return appendKeyPath(subKey, directory);
}

char* PymRegistryKey::getValue(const char* subKey, const char* valueName) const {
    std::string directory;
    if (!isOpen() || !valueName || !subKeyDirectory(subKey, &directory) ||
        !isSafeName(valueName, true))
        return nullptr;
    return platform::readWholeFile((directory + '/' + valueName).c_str(), maxValueBytes);
}

bool PymRegistryKey::setValue(const char* subKey, const char* valueName, const char* text) {
    std::string directory;
    if (d_access != Access::all || !valueName || !text || !subKeyDirectory(subKey, &directory) ||
        !isSafeName(valueName, true))
        return false;
    std::size_t length = std::strlen(text);
    if (length > maxValueBytes || !makeKeyDirectories(directory))
        return false;
    std::string path = directory + '/' + valueName;
    return platform::replaceFile(path.c_str(), text, static_cast<std::uint32_t>(length),
                                 valueFileMode);
}

bool PymRegistryKey::deleteValue(const char* subKey, const char* valueName) {
    std::string directory;
    if (d_access != Access::all || !valueName || !subKeyDirectory(subKey, &directory) ||
        !isSafeName(valueName, true))
        return true;
    platform::removeFile((directory + '/' + valueName).c_str());
    return true;
}

void PymRegistryKey::close() {
    d_path.clear();
    d_access = Access::none;
}

void PymRegistryKey::closeAndPrune() {
    std::string directory = d_path;
    close();
    if (directory.empty())
        return;
    // Its own values (and temporary files a crash left behind) go first; a sub-key created
    // meanwhile makes the last step fail, so the key stays and nothing of the sub-key is lost.
    KeyEntries entries;
    if (!platform::listDirectory(directory.c_str(), collectEntry, &entries) || entries.hasSubKey)
        return;  // a sub-key keeps the key
    for (const std::string& file : entries.files)
        platform::removeFile((directory + '/' + file).c_str());
    platform::removeDirectory(directory.c_str());
}
