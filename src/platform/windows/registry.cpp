// registry.cpp - the local machine's registry keys and string values.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "platform/windows/handles.h"

namespace pym::platform {
namespace {

HKEY toHkey(RegistryKey key) {
    return reinterpret_cast<HKEY>(key);
}

REGSAM samOf(RegistryAccess access) {
    return access == RegistryAccess::all ? KEY_ALL_ACCESS : KEY_READ;
}

// The registry calls answer their error code instead of setting the last error.
// Reads of a value that keeps growing under a writer give up after this many.
constexpr int maxReadAttempts = 100;

bool succeeded(LONG rc) {
    if (rc == ERROR_SUCCESS)
        return true;
    ::SetLastError(static_cast<DWORD>(rc));
    return false;
}

}  // namespace

RegistryKey openMachineKey(const char* path, RegistryAccess access) {
    HKEY key = nullptr;
    if (!succeeded(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, samOf(access), &key)))
        return noRegistryKey;
    return reinterpret_cast<RegistryKey>(key);
}

RegistryKey createMachineKey(const char* path) {
    HKEY key = nullptr;
    if (!succeeded(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr)))
        return noRegistryKey;
    return reinterpret_cast<RegistryKey>(key);
}

RegistryKey openSubKey(RegistryKey key, const char* subKey, RegistryAccess access, bool create) {
    const char* name = subKey ? subKey : "";
    HKEY opened = nullptr;
    LONG rc = create ? ::RegCreateKeyExA(toHkey(key), name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         samOf(access), nullptr, &opened, nullptr)
                     : ::RegOpenKeyExA(toHkey(key), name, 0, samOf(access), &opened);
    if (!succeeded(rc))
        return noRegistryKey;
    return reinterpret_cast<RegistryKey>(opened);
}

void closeRegistryKey(RegistryKey key) {
    if (key != noRegistryKey)
        ::RegCloseKey(toHkey(key));
}

char* readStringValue(RegistryKey key, const char* valueName, std::uint32_t maxSize) {
    // Another process may replace the value between the question of its size and the read; a
    // value that grew meanwhile is asked for again, so a reader never takes it for missing.
    for (int attempt = 0;; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        if (!succeeded(::RegQueryValueExA(toHkey(key), valueName, nullptr, &type, nullptr, &size)))
            return nullptr;
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return detail::failWith<char*>(ERROR_INVALID_DATATYPE, nullptr);
        if (size > maxSize)
            return detail::failWith<char*>(ERROR_FILE_TOO_LARGE, nullptr);
        auto* text = static_cast<char*>(std::malloc(std::size_t{size} + 1));
        if (!text)
            return detail::failWith<char*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        DWORD got = size;
        const LONG rc = ::RegQueryValueExA(toHkey(key), valueName, nullptr, &type,
                                           reinterpret_cast<BYTE*>(text), &got);
        if (rc == ERROR_SUCCESS && got <= size && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            text[got] = '\0';
            return text;
        }
        std::free(text);
        if (rc != ERROR_MORE_DATA || attempt == maxReadAttempts)
            return detail::failWith<char*>(rc == ERROR_SUCCESS ? ERROR_INVALID_DATATYPE
                                                               : static_cast<DWORD>(rc),
                                           nullptr);
    }
}

bool writeStringValue(RegistryKey key, const char* valueName, const char* text, std::uint32_t length) {
    // RegSetValueExA counts a terminator the caller left out when the byte after the text is
    // one, as NT does: the text is passed from a copy followed by a byte that is not.
    auto* copy = static_cast<char*>(std::malloc(std::size_t{length} + 1));
    if (!copy)
        return detail::failWith<bool>(ERROR_NOT_ENOUGH_MEMORY, false);
    std::memcpy(copy, text, length);
    copy[length] = 'x';
    const bool isWritten = succeeded(::RegSetValueExA(toHkey(key), valueName, 0, REG_SZ,
                                                      reinterpret_cast<const BYTE*>(copy), length));
    std::free(copy);
    return isWritten;
}

bool deleteRegistryValue(RegistryKey key, const char* valueName) {
    return succeeded(::RegDeleteValueA(toHkey(key), valueName));
}

int subKeyCount(RegistryKey key) {
    DWORD count = 0;
    if (!succeeded(::RegQueryInfoKeyA(toHkey(key), nullptr, nullptr, nullptr, &count, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)))
        return -1;
    return static_cast<int>(count);
}

bool deleteMachineKey(const char* parentPath, const char* name) {
    HKEY parent = nullptr;
    if (!succeeded(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, parentPath, 0, KEY_ALL_ACCESS, &parent)))
        return false;
    const bool isDeleted = succeeded(::RegDeleteKeyA(parent, name));
    ::RegCloseKey(parent);
    return isDeleted;
}

}  // namespace pym::platform
