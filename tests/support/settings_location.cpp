// settings_location.cpp - a machine-settings location of the test's own.
#include "support/settings_location.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "registry/pym_registry_key.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

namespace pymtest {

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
    ::setenv(PymRegistryKey::rootVariable, d_root.c_str(), 1);
}

SettingsLocation::~SettingsLocation() {
    if (d_hadRoot)
        ::setenv(PymRegistryKey::rootVariable, d_savedRoot.c_str(), 1);
    else
        ::unsetenv(PymRegistryKey::rootVariable);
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

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

}  // namespace pymtest
