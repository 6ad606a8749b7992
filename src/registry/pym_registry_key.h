// pym_registry_key.h - the library's settings key: "Software\Norvane\Calimber 5.0\ORUINI" of
// the local machine, with its sub-keys and string values.
//
// On Windows it is the registry's own key under HKEY_LOCAL_MACHINE
// (pym_registry_key_windows.cpp); its callers see the same class on every system.
//
// Linux has no registry, so the key lives in the file system where an administrator looks for
// machine-wide settings: one directory per key, one file per value holding the value's exact
// bytes (no terminator). The machine's keys lie under /etc/norvanepym, or under the directory
// named by the environment variable PYM_REGISTRY_ROOT (ignored by set-user-id programs):
//
//   /etc/norvanepym/Software/Norvane/Calimber 5.0/ORUINI/LanguageIndependent/LogLevel
//
// Values are replaced atomically: a reader sees the old or the new text whole, and a crash
// mid-write leaves one of the two, never a part. Keys are readable by every account and writable by their owner, as
// machine settings are. Key and value names never leave the settings directory: a name with
// '/' or "..", an empty name and a value name beginning with '.' (kept for temporary files)
// are refused.
#pragma once

#include <cstdint>
#include <string>

class PymRegistryKey {
  public:
    enum class Access { none, read, all };

    /// The key, as the machine's settings name it; its directories follow the backslashes.
    static constexpr const char* keyName = "Software\\Norvane\\Calimber 5.0\\ORUINI";
    static constexpr const char* rootVariable = "PYM_REGISTRY_ROOT";
    static constexpr const char* defaultRoot = "/etc/norvanepym";
    /// Largest value read or written, as large as a value of the standard registry format.
    static constexpr std::uint32_t maxValueBytes = 1024 * 1024;

    PymRegistryKey() = default;
    ~PymRegistryKey() { close(); }
    PymRegistryKey(const PymRegistryKey&) = delete;
    PymRegistryKey& operator=(const PymRegistryKey&) = delete;

    /// Opens the existing key with all access, or with read access when writing is refused.
    /// false (and none) when the key does not exist or may not even be read.
    bool open();
    /// Creates the key (and the keys above it) or opens it, with all access. false when refused.
    bool create();

    /// A heap copy of the value's text with a terminator added (free it with std::free), or
    /// nullptr when the key is not open, or the sub-key or the value is missing or unreadable.
    /// `subKey` may name nested keys with backslashes; null or "" is the key itself.
    char* getValue(const char* subKey, const char* valueName) const;
    /// Creates the sub-key when missing and writes `text`, without its terminator, as the value.
    /// Needs all access. false on failure, the old value then stays whole.
    bool setValue(const char* subKey, const char* valueName, const char* text);
    /// Deletes the value when the key is open with all access. Always true: a value that is not
    /// there, or may not be deleted, is not an error of the caller's.
    bool deleteValue(const char* subKey, const char* valueName);

    /// Closes the key if one is open.
    void close();
    /// Closes the key, and deletes it when it has no sub-keys (its own values go with it).
    void closeAndPrune();

    Access access() const { return d_access; }
    bool isOpen() const { return d_access != Access::none; }

    /// Where the key, or its sub-key `subKey`, lies, as its administrator looks for it: a
    /// directory, or a path in the registry.
    static std::string location(const char* subKey = nullptr);
    /// The file stand-in only: the directory of the machine's keys (PYM_REGISTRY_ROOT, else
    /// /etc/norvanepym), and that of the key itself.
    static std::string rootDirectory();
    static std::string keyDirectory();
    /// The file stand-in: removes the directory of the sub-key `subKey`, then those of the
    /// keys above it below the root, while each is empty. The registry's own keys stay.
    static void removeEmptyKeys(const char* subKey);

  private:
    // The directory of `subKey` below the key; false when the name is refused.
    bool subKeyDirectory(const char* subKey, std::string* directory) const;

    std::string d_path;       ///< the file stand-in: the key's directory while open
    std::uintptr_t d_key = 0;  ///< the registry: the key's handle while open
    Access d_access = Access::none;
};
