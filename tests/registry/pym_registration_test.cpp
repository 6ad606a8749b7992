// Registration, seen from processes that load the library: the path it records, what
// unregistration leaves, and refusal where the settings may not be changed.
// What is left is read past the settings key's class: from the Linux stand-in's files, or from
// the machine's registry on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "registry/pym_registry_key.h"
#include "support/child_process.h"
#include "support/settings_location.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int answeredFailure = 3;  // the probe's status for 0x80004005
using pymtest::settingsSubKey;

// The library the probe loads. On Windows the build names it by a Unix path, which the
// program under Wine does not follow: it is the DLL beside this test program.
fs::path libraryFile() {
#if defined(_WIN32)
    char self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
    return fs::path(std::string(self, length)).parent_path() /
           fs::path(PYM_LIBRARY_FILE).filename();
#else
    return PYM_LIBRARY_FILE;
#endif
}

class RegistrationTest : public ::testing::Test {
  protected:
    pymtest::SettingsLocation d_location;
    std::string d_directory = pymtest::makeTempDir("registration");
    std::string d_resourceName = pymtest::useOwnResourceName("registration");

    void TearDown() override {
        std::error_code error;
        fs::remove_all(d_directory, error);
    }
    int runProbe(const char* command, bool isReadOnly = false) {
        pymtest::ProgramRun run;
        run.program = PYM_LOAD_PROBE;
        run.argument = command;
        run.directory = d_directory;
        if (isReadOnly) {
            pymtest::openToAllAccounts(d_directory, true);
            run.readOnlySettings = d_location.root();
        }
        return pymtest::runProgram(run);
    }
    std::optional<std::string> registeredPath() const {
        return d_location.storedText(settingsSubKey, "Path_Pym");
    }
};

TEST_F(RegistrationTest, RegisterRecordsTheLibrarysFullPathWithoutTerminator) {
    d_location.setValue("Path_Pym", "/an/older/install/libnorvanepym.so");
    ASSERT_EQ(runProbe("register"), 0);
    const std::string stored = registeredPath().value_or("");
    EXPECT_EQ(stored.find('\0'), std::string::npos);
    ASSERT_TRUE(fs::path(stored).is_absolute()) << stored;
    EXPECT_EQ(fs::canonical(stored), fs::canonical(libraryFile()));
}

TEST_F(RegistrationTest, UnregisterRemovesThePathAndKeepsTheSubKey) {
    ASSERT_EQ(runProbe("register"), 0);
    ASSERT_TRUE(registeredPath());
    EXPECT_EQ(runProbe("unregister"), 0);
    EXPECT_EQ(registeredPath(), std::nullopt);
    EXPECT_TRUE(d_location.hasKey(settingsSubKey));
}

TEST_F(RegistrationTest, UnregisterWithNothingRegisteredLeavesNoKeyBehind) {
    EXPECT_EQ(runProbe("unregister"), 0);
    EXPECT_FALSE(d_location.hasKey());
}

TEST_F(RegistrationTest, WithoutWriteAccessRegistrationFailsAndNothingChanges) {
    d_location.setValue("Path_Pym", "/installed/libnorvanepym.so");
    int rc = runProbe("register", true);
    if (rc == pymtest::programUnreachable)
        GTEST_SKIP() << "the unprivileged account cannot reach the test programs here";
    EXPECT_EQ(rc, answeredFailure);
    // The value is still there, so unregistering it cannot have succeeded either.
    EXPECT_EQ(runProbe("unregister", true), answeredFailure);
    EXPECT_EQ(registeredPath(), "/installed/libnorvanepym.so");
}

TEST_F(RegistrationTest, WithoutWriteAccessUnregisteringNothingSucceeds) {
    d_location.setValue("LogLevel", "1");
    int rc = runProbe("unregister", true);
    if (rc == pymtest::programUnreachable)
        GTEST_SKIP() << "the unprivileged account cannot reach the test programs here";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(registeredPath(), std::nullopt);
}

}  // namespace
