// settings_location.cpp - a machine-settings location of the test's own.
#include "support/settings_location.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

void SettingsLocation::removeValue(const char* valueName) const {
    PymRegistryKey key;
    if (key.open())
        key.deleteValue("LanguageIndependent", valueName);
}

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

void deleteSettingsKey() {
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, PymRegistryKey::keyName);
}

}  // namespace

SettingsLocation::SettingsLocation() {
    d_lock = pym::platform::createMutex(nullptr, false, settingsLock);
    // Abandoned by a test process that was killed: taken over all the same.
    pym::platform::waitFor(d_lock, 100000);
    deleteSettingsKey();
    d_root = std::string("HKEY_LOCAL_MACHINE\\") + PymRegistryKey::keyName;
}

SettingsLocation::~SettingsLocation() {
    deleteSettingsKey();
    pym::platform::releaseMutex(d_lock);
    pym::platform::closeHandle(d_lock);
}

void SettingsLocation::setValue(const char* valueName, const std::string& text) const {
    PymRegistryKey key;
    if (key.create())
        key.setValue("LanguageIndependent", valueName, text.c_str());
}

bool loseWriteAccess(const std::string&) {
    return false;  // no second account to become
}

int runProgram(const ProgramRun& run) {
    if (!run.readOnlySettings.empty())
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
    int status = -1;
    if (::WaitForSingleObject(info.hProcess, ChildProcess::defaultTimeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(info.hProcess, &code);
        status = static_cast<int>(code);
    } else {
        ::TerminateProcess(info.hProcess, ChildProcess::killedStatus);
        ::WaitForSingleObject(info.hProcess, INFINITE);
    }
    ::CloseHandle(info.hProcess);
    return status;
}

void openToAllAccounts(const std::string&, bool) {}

#else

namespace {
constexpr uid_t nobodyId = 65534;
}

SettingsLocation::SettingsLocation() {
    d_root = makeTempDir("settings");
    openToAllAccounts(d_root, false);
    if (const char* saved = std::getenv(PymRegistryKey::rootVariable)) {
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
    fs::permissions(d_root, fs::perms::owner_all, fs::perm_options::add, error);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(d_root, error))
        if (entry.is_directory(error))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(d_root, error);
}

void SettingsLocation::setValue(const char* valueName, const std::string& text) const {
    fs::path subKey = fs::path(PymRegistryKey::keyDirectory()) / "LanguageIndependent";
    fs::create_directories(subKey);
    for (fs::path p = subKey; p != fs::path(d_root) && p.has_parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms(0755));
    std::ofstream(subKey / valueName, std::ios::binary | std::ios::trunc) << text;
}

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
        if (::chdir(run.directory.c_str()) != 0)
            return 126;
        if (!run.readOnlySettings.empty()) {
            if (!loseWriteAccess(run.readOnlySettings))
                return 125;
            if (::access(run.program.c_str(), X_OK) != 0)
                return programUnreachable;
        }
        ::execl(run.program.c_str(), run.program.c_str(), run.argument,
                static_cast<char*>(nullptr));
        return 127;
    });
    return child.wait();
}

void openToAllAccounts(const std::string& directory, bool isWritable) {
    std::error_code error;
    fs::permissions(directory, isWritable ? fs::perms::all : fs::perms(0755), error);
    // Parents below the temporary directory (which is open to all already) must be passable.
    fs::path temp = fs::temp_directory_path(error);
    for (fs::path p = fs::path(directory).parent_path();
         !p.empty() && p != temp && p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add,
                        error);
}

#endif

}  // namespace pymtest
