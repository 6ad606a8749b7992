// settings_location.cpp - a machine-settings location of the test's own.
#include "support/settings_location.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "registry/pym_registry_key.h"
#include "support/child_process.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/platform.h"
#else
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pymtest {

// Deletes through the library's own PymRegistryKey, whereas setValue writes the store directly.
// When open() answers false, nothing is deleted and the caller is not told.
void SettingsLocation::removeValue(const char* valueName) const {
    PymRegistryKey key;
    if (key.open())
        key.deleteValue("LanguageIndependent", valueName);
}

// Binary mode keeps carriage returns and line feeds as stored, so tests can compare exact bytes. A
// stream that failed to open yields no characters, which gives the empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

#if defined(_WIN32)

// Windows keeps the settings in the machine's one registry key, which no test can redirect: a
// location holds the key alone, under a lock every test process shares, and leaves no key
// behind.
namespace {

constexpr const char* settingsLock = "pymtest_settings";

// Takes the key with its whole subtree. The result is ignored because a key that is already gone
// is the state wanted.
void deleteSettingsKey() {
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, PymRegistryKey::keyName);
}


// Null and "" both name the settings key itself; "LanguageIndependent" gives keyName +
// "\LanguageIndependent". The result is relative to HKEY_LOCAL_MACHINE.
std::string machineKeyPath(const char* subKey) {
    std::string path = PymRegistryKey::keyName;
    if (subKey && *subKey)
        path.append("\\").append(subKey);
    return path;
}

bool isMachineKey(const std::string& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

// The key and every key below it.
std::vector<std::string> settingsKeyTree() {
    std::vector<std::string> paths;
    if (isMachineKey(PymRegistryKey::keyName))
        paths.emplace_back(PymRegistryKey::keyName);
    // The list grows while it is walked: sub-keys found under paths[i] are appended and visited
    // later, so a parent comes before its children. An index is used because push_back may move
    // the elements. A missing settings key leaves the list empty.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        HKEY key = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, paths[i].c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            continue;
        // A registry key name has at most 255 characters, so 256 leaves room for the terminator.
        char name[256];
        for (DWORD index = 0;; ++index) {
            // Set again for each sub-key, because RegEnumKeyExA overwrites it with the length of
            // the name it returned.
            DWORD length = sizeof name;
            if (::RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            paths.push_back(paths[i] + "\\" + name);
        }
        ::RegCloseKey(key);
    }
    return paths;
}

}  // namespace

bool SettingsLocation::hasKey(const char* subKey) const {
    return isMachineKey(machineKeyPath(subKey));
}

bool SettingsLocation::hasParentKey() const {
    const std::string key = PymRegistryKey::keyName;
    // Cuts the last component off, so a key "A\B\C" is checked as "A\B".
    return isMachineKey(key.substr(0, key.rfind('\\')));
}

std::optional<std::string> SettingsLocation::storedText(const char* subKey,
                                                        const char* valueName) const {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, machineKeyPath(subKey).c_str(), 0, KEY_QUERY_VALUE,
                        &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer this call reports just the type and the size; the second call fetches the
    // data. A value of size 0 skips the second call and comes back as an empty string, which
    // differs from nullopt for a missing value.
    LONG rc = ::RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size);
    std::string bytes(size, '\0');
    if (rc == ERROR_SUCCESS && size != 0)
        rc = ::RegQueryValueExA(key, valueName, nullptr, &type,
                                reinterpret_cast<BYTE*>(bytes.data()), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    // The second call stored the number of bytes it really delivered. No terminator is trimmed, so
    // one that was stored shows up in the result.
    bytes.resize(size);
    return bytes;
}

// Builds one access list and puts it on the settings key and the keys below it, saving each old
// list first. d_isInForce carries the success of the steps so far: the first failure ends the loop
// and leaves it false, and the destructor still restores the keys changed until then.
WritesRefused::WritesRefused() {
    const std::vector<std::string> paths = settingsKeyTree();
    if (paths.empty())
        return;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return;
    // Refusal first: a denying entry ahead of the allowing one wins.
    alignas(DWORD) unsigned char aclBytes[256];
    // 256 bytes are ample: the ACL header takes 8 and each of the two entries 20 (8 for header and
    // mask, 12 for the Everyone SID), 48 in all.
    ACL* acl = reinterpret_cast<ACL*>(aclBytes);
    SECURITY_DESCRIPTOR refusing;
    // The entries hold copies of the SID, so it can be freed right after. The descriptor merely
    // points at the list, so aclBytes must outlive the loop below. WRITE_DAC is not among the
    // denied rights, which lets the destructor put the old lists back.
    d_isInForce = ::InitializeAcl(acl, sizeof aclBytes, ACL_REVISION) &&
                  ::AddAccessDeniedAce(acl, ACL_REVISION, KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                                       everyone) &&
                  ::AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, everyone) &&
                  ::InitializeSecurityDescriptor(&refusing, SECURITY_DESCRIPTOR_REVISION) &&
                  ::SetSecurityDescriptorDacl(&refusing, TRUE, acl, FALSE);
    ::FreeSid(everyone);
    for (const std::string& path : paths) {
        if (!d_isInForce)
            break;
        HKEY key = nullptr;
        d_isInForce = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                      READ_CONTROL | WRITE_DAC, &key) == ERROR_SUCCESS;
        if (!d_isInForce)
            break;
        // The first query has no buffer and fails by design, leaving the needed size here.
        DWORD size = 0;
        ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
        std::string descriptor(size, '\0');
        // The short circuit matters: the refusing list is set only once the old one has been read,
        // since otherwise there would be nothing to restore.
        d_isInForce = ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.data(),
                                          &size) == ERROR_SUCCESS &&
                      ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &refusing) ==
                          ERROR_SUCCESS;
        if (d_isInForce)
            d_saved.push_back({path, descriptor});
        ::RegCloseKey(key);
    }
}

// Opens with WRITE_DAC alone, the one right needed to replace an access list. A key that can no
// longer be opened, for instance because it was deleted meanwhile, is skipped.
WritesRefused::~WritesRefused() {
    for (Saved& saved : d_saved) {
        HKEY key = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, saved.path.c_str(), 0, WRITE_DAC, &key) !=
            ERROR_SUCCESS)
            continue;
        ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.descriptor.data());
        ::RegCloseKey(key);
    }
}

SettingsLocation::SettingsLocation() {
    // The lock keeps settings tests apart, not from servers that other tests start meanwhile and
    // that read the key too: ctest must run such a test alone (see cmake/PymTesting.cmake).
    if (std::getenv("PYM_TEST_IN_PARALLEL"))
        ADD_FAILURE() << "this test changes the machine's settings key but ctest runs it beside "
                         "others; list it among the executable's SETTINGS_TESTS";
    d_lock = pym::platform::createMutex(nullptr, false, settingsLock);
    // Abandoned by a test process that was killed: taken over all the same.
    pym::platform::waitFor(d_lock, 100000);
    // Comes after the wait, because until the lock is released the key may belong to another test
    // process.
    deleteSettingsKey();
    // A registry path here, not a directory.
    d_root = std::string("HKEY_LOCAL_MACHINE\\") + PymRegistryKey::keyName;
}

SettingsLocation::~SettingsLocation() {
    // Must precede the release, or the deletion could hit the key of the next process to take the
    // lock.
    deleteSettingsKey();
    pym::platform::releaseMutex(d_lock);
    pym::platform::closeHandle(d_lock);
}

// RegCreateKeyExA opens the key or creates it with any missing parents. The extra 'x' is never
// stored, as the size passed is that of `text`: "ab" becomes the buffer "abx" with length 2.
void SettingsLocation::setValue(const char* valueName, const std::string& text) const {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, machineKeyPath("LanguageIndependent").c_str(), 0,
                          nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        return;
    // Not followed by a terminator, which RegSetValueExA would count in.
    const std::string bytes = text + 'x';
    ::RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(text.size()));
    ::RegCloseKey(key);
}

bool loseWriteAccess(const std::string&) {
    return false;  // no second account to become
}

int runProgram(const ProgramRun& run) {
    // Lives until the function returns, so the old access lists come back after the program has
    // ended, whichever return is taken. The text of readOnlySettings is not used here, just
    // whether it is empty.
    std::optional<WritesRefused> refused;
    if (!run.readOnlySettings.empty() && !refused.emplace().isInForce())
        return 125;
    std::string commandLine = "\"" + run.program + "\"";
    if (run.argument)
        commandLine += std::string(" \"") + run.argument + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(run.program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                          nullptr, run.directory.c_str(), &startup, &info))
        return 127;
    ::CloseHandle(info.hThread);
    // Stays -1 when the wait runs out. The process is then terminated and waited for again,
    // because TerminateProcess returns before the process is really gone.
    int status = -1;
    if (::WaitForSingleObject(info.hProcess, ChildProcess::defaultTimeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(info.hProcess, &code);
        status = static_cast<int>(code);
    } else {
        ::TerminateProcess(info.hProcess, ChildProcess::killedStatus);
        ::WaitForSingleObject(info.hProcess, ChildProcess::defaultTimeoutMs);
    }
    ::CloseHandle(info.hProcess);
    return status;
}

// Nothing to open up: runProgram starts the program under the same account here.
void openToAllAccounts(const std::string&, bool) {}

#else

namespace {

// Serves as both user and group id in loseWriteAccess.
constexpr uid_t nobodyId = 65534;

// Maps a registry-style name to a directory: "A\B" becomes A/B below the key's directory, and null
// or "" gives that directory itself.
fs::path keyDirectoryOf(const char* subKey) {
    fs::path path = PymRegistryKey::keyDirectory();
    if (subKey && *subKey) {
        std::string relative = subKey;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        path /= relative;
    }
    return path;
}

}  // namespace

bool SettingsLocation::hasKey(const char* subKey) const {
    std::error_code error;
    return fs::is_directory(keyDirectoryOf(subKey), error);
}

bool SettingsLocation::hasParentKey() const {
    std::error_code error;
    return fs::is_directory(fs::path(PymRegistryKey::keyDirectory()).parent_path(), error);
}

// A value is a regular file named after it in the key's directory. An empty file gives an empty
// string; a missing one, or a directory of that name, gives nullopt.
std::optional<std::string> SettingsLocation::storedText(const char* subKey,
                                                        const char* valueName) const {
    const fs::path path = keyDirectoryOf(subKey) / valueName;
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return std::nullopt;
    return fileText(path.string());
}

SettingsLocation::SettingsLocation() {
    d_root = makeTempDir("settings");
    openToAllAccounts(d_root, false);
    if (const char* saved = std::getenv(PymRegistryKey::rootVariable)) {
        // Tells a variable that was set to an empty text from one that was not set, so the
        // destructor can bring back either state.
        d_hadRoot = true;
        d_savedRoot = saved;
    }
    setEnvironment(PymRegistryKey::rootVariable, d_root.c_str());
}

SettingsLocation::~SettingsLocation() {
    if (d_hadRoot)
        setEnvironment(PymRegistryKey::rootVariable, d_savedRoot.c_str());
    else
        setEnvironment(PymRegistryKey::rootVariable, nullptr);
    // A child may have taken the write bits away; give them back so everything can go.
    std::error_code error;
    // Deleting an entry needs write permission on the directory holding it. The root is handled
    // separately because the iterator yields just what lies below it.
    fs::permissions(d_root, fs::perms::owner_all, fs::perm_options::add, error);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(d_root, error))
        if (entry.is_directory(error))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(d_root, error);
}

void SettingsLocation::setValue(const char* valueName, const std::string& text) const {
    fs::path subKey = fs::path(PymRegistryKey::keyDirectory()) / "LanguageIndependent";
    fs::create_directories(subKey);
    // Climbs from the sub-key to just below d_root, setting 0755 whatever the umask was, so that a
    // child running as another account can still read the settings. d_root itself got this mode in
    // the constructor.
    for (fs::path p = subKey; p != fs::path(d_root) && p.has_parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms(0755));
    // The temporary stream closes at the end of the statement, so the value is complete on disk
    // when setValue returns. An older value is replaced, not appended to.
    std::ofstream(subKey / valueName, std::ios::binary | std::ios::trunc) << text;
}

// Cannot be undone by the process once root has given up its account, hence the call belongs in a
// child. As root the files stay untouched and the change of account does the work.
bool loseWriteAccess(const std::string& root) {
    if (::geteuid() == 0) {
        // Group first: once the account is changed, the groups may no longer be changed.
        return ::setgroups(0, nullptr) == 0 && ::setgid(nobodyId) == 0 && ::setuid(nobodyId) == 0;
    }
    // An ordinary account: take the write bits off every directory of the location.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root, error))
        if (entry.is_directory(error))
            fs::permissions(entry.path(), fs::perms(0555), error);
    fs::permissions(root, fs::perms(0555), error);
    return !error;
}

int runProgram(const ProgramRun& run) {
    ChildProcess child([&] {
        // Done before any change of account, while the child still has its parent's rights to
        // reach the directory.
        if (::chdir(run.directory.c_str()) != 0)
            return 126;
        if (!run.readOnlySettings.empty()) {
            if (!loseWriteAccess(run.readOnlySettings))
                return 125;
            // Asked after the change of account, since access() checks for the real user id, which
            // setuid changed too. This gives an unreachable program its own status instead of the
            // general 127.
            if (::access(run.program.c_str(), X_OK) != 0)
                return programUnreachable;
        }
        ::execl(run.program.c_str(), run.program.c_str(), run.argument,
                static_cast<char*>(nullptr));
        // Reached only when execl failed, as a successful call does not return. A null
        // run.argument simply ends the argument list early.
        return 127;
    });
    return child.wait();
}

void openToAllAccounts(const std::string& directory, bool isWritable) {
    std::error_code error;
    fs::permissions(directory, isWritable ? fs::perms::all : fs::perms(0755), error);
    // Parents below the temporary directory (which is open to all already) must be passable.
    fs::path temp = fs::temp_directory_path(error);
    // Adds just the search bit, which lets others pass through without listing. With /tmp as the
    // temporary directory, /tmp/a/b changes /tmp/a and stops before /tmp; a directory elsewhere is
    // climbed up to the file system root.
    for (fs::path p = fs::path(directory).parent_path();
         !p.empty() && p != temp && p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add,
                        error);
}

#endif

}  // namespace pymtest
