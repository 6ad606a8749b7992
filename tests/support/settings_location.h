// settings_location.h - a machine-settings location of the test's own, and a way to lose the
// right to write it.
//
// SettingsLocation points PYM_REGISTRY_ROOT at a fresh directory for its lifetime and removes
// the directory afterwards, so tests never read or change the machine's real settings. On
// Windows, whose settings key cannot be redirected, it holds the machine's key alone for its
// lifetime (a lock shared by every test process), empty at the start and deleted at the end.
// loseWriteAccess, called in a child process, makes every later write of that child to the
// location fail for real: as root (whom permission bits do not stop) by changing the child to
// the unprivileged account "nobody", otherwise by the location's own permission bits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pymtest {

/// The sub-key of the settings' key that holds the library's values.
inline constexpr const char* settingsSubKey = "LanguageIndependent";

class SettingsLocation {
  public:
    SettingsLocation();
    ~SettingsLocation();
    SettingsLocation(const SettingsLocation&) = delete;
    SettingsLocation& operator=(const SettingsLocation&) = delete;

    const std::string& root() const { return d_root; }
    /// Writes `text` (without a terminator) as value `valueName` of the sub-key
    /// "LanguageIndependent", creating the key as an administrator would.
    void setValue(const char* valueName, const std::string& text) const;
    /// Removes value `valueName` of "LanguageIndependent" when it is there.
    void removeValue(const char* valueName) const;

    /// Whether the key, or its sub-key `subKey` (nested with backslashes), exists.
    bool hasKey(const char* subKey = nullptr) const;
    /// Whether the key that holds ours exists.
    bool hasParentKey() const;
    /// The exact bytes stored as string value `valueName` of `subKey` (null or "": the key
    /// itself), read past the class under test; nothing when it is missing or not a string.
    std::optional<std::string> storedText(const char* subKey, const char* valueName) const;

  private:
    std::string d_root;
    std::string d_savedRoot;
    bool d_hadRoot = false;
    pym::platform::Handle d_lock = pym::platform::noHandle;  ///< Windows: the key's lock
};

/// In a child process: from now on this process may read the settings under `root` but not
/// change them. false when that could not be arranged (always on Windows).
bool loseWriteAccess(const std::string& root);

#if defined(_WIN32)
/// Windows, where the key is the machine's and no process can lose the right to write it alone:
/// while it lives, the access lists of the key and its sub-keys refuse every account the right
/// to set values and create sub-keys (reading and deleting stay allowed), as the key refuses an
/// account without administrator rights. The lists are restored at its end.
class WritesRefused {
  public:
    WritesRefused();
    ~WritesRefused();
    WritesRefused(const WritesRefused&) = delete;
    WritesRefused& operator=(const WritesRefused&) = delete;

    /// false when the key is missing or its access list could not be changed.
    bool isInForce() const { return d_isInForce; }

  private:
    struct Saved {
        std::string path;        ///< below the local machine's root
        std::string descriptor;  ///< its access list as it was, self-relative
    };
    std::vector<Saved> d_saved;
    bool d_isInForce = false;
};
#endif

/// The exact bytes of the file `path`; empty when it cannot be read.
std::string fileText(const std::string& path);

/// One run of a program (the load probe) in a child process.
struct ProgramRun {
    std::string program;
    const char* argument = nullptr;  ///< its one argument, or none
    std::string directory;           ///< its current directory
    std::string readOnlySettings;    ///< when set, it runs without write access to these
                                     ///< (on Windows: while it runs, see WritesRefused)
};
/// runProgram's answer when the program lies where an unprivileged account cannot run it.
inline constexpr int programUnreachable = 124;
/// Runs `run` and waits, bounded: the program's exit status, 127 when it could not be started,
/// 128 + signal when killed, -1 when it overran and was killed.
int runProgram(const ProgramRun& run);

/// Makes `directory` (and its parents up to the temporary directory) usable by any account, so
/// that a child that lost its privileges still reaches it; `isWritable` also lets it write there.
void openToAllAccounts(const std::string& directory, bool isWritable);

}  // namespace pymtest
