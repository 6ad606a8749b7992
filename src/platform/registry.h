// registry.h - the machine's registry, on the systems that have one (Windows).
//
// Part of the platform seam like platform.h, for the settings key only: keys of the local
// machine's root, their sub-keys and string values. Elsewhere the settings key keeps its
// values in files (src/registry/), and nothing here is built.
#pragma once

#include <cstdint>

namespace pym::platform {

/// An open registry key of this process; 0 is none.
using RegistryKey = std::uintptr_t;
inline constexpr RegistryKey noRegistryKey = 0;

enum class RegistryAccess { read, all };

/// Opens the existing key `path` (backslash-separated) of the local machine's root; 0 when it
/// is missing or that access is refused.
RegistryKey openMachineKey(const char* path, RegistryAccess access);
/// Creates the key `path` and the keys above it that are missing, or opens it; all access.
RegistryKey createMachineKey(const char* path);
/// Opens (or, with `create`, creates) `subKey` of an open key; `subKey` null or "" reopens the
/// key itself. 0 when it is missing or refused.
RegistryKey openSubKey(RegistryKey key, const char* subKey, RegistryAccess access, bool create);
void closeRegistryKey(RegistryKey key);

/// The string value `valueName` of an open key, its bytes as stored with a terminator added,
/// in a heap buffer (free it with std::free). nullptr when it is missing, not a string, larger
/// than `maxSize` bytes or cannot be read.
char* readStringValue(RegistryKey key, const char* valueName, std::uint32_t maxSize);
/// Writes `length` bytes of `text` as the string value `valueName`, without a terminator.
bool writeStringValue(RegistryKey key, const char* valueName, const char* text, std::uint32_t length);
/// Deletes the value; false when it is not there or may not be deleted.
bool deleteRegistryValue(RegistryKey key, const char* valueName);
/// The number of sub-keys of an open key; -1 when it cannot be told.
int subKeyCount(RegistryKey key);
/// Deletes the key `name`, which has no sub-keys, below the local machine's key `parentPath`.
bool deleteMachineKey(const char* parentPath, const char* name);

}  // namespace pym::platform
