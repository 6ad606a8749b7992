// The settings key: where it lives, values that round-trip exactly, the read-only fallback,
// atomic replacement seen by other processes, and pruning.
// On Linux each test points the key's file stand-in (a tree of files under PYM_REGISTRY_ROOT)
// at a directory of its own; on Windows the key is the machine's registry key, which each test
// holds alone (see support/settings_location.h) and leaves deleted.
#include "registry/pym_registry_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/settings_location.h"

namespace fs = std::filesystem;

namespace {

using pymtest::settingsSubKey;

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// Without write access to the settings (on Linux lost here, at the root given; on Windows
// refused by the key's access list, which the parent changed): the key must open for reading,
// read "LogLevel" 4, and refuse every change.
PYM_CHILD_ROLE(readOnlyKeyUser) {
#if !defined(_WIN32)
    if (!pymtest::loseWriteAccess(args.text(0)))
        return 10;
#endif
    PymRegistryKey key;
    if (!key.open())
        return 11;
    if (key.access() != PymRegistryKey::Access::read)
        return 12;
    Text level(key.getValue(settingsSubKey, "LogLevel"));
    if (!level || std::string(level.get()) != "4")
        return 13;
    if (key.setValue(settingsSubKey, "LogLevel", "1"))
        return 14;
    PymRegistryKey creator;
    if (creator.create())
        return 15;
    return 0;
}

// Replaces "Big" with `first` and `second` (their lengths given, of 'a' and 'b') by turns:
// `rounds` times, then says how it went; or, with 0 rounds, until killed.
PYM_CHILD_ROLE(bigValueWriter) {
    const std::string first(static_cast<std::size_t>(args.number(0)), 'a');
    const std::string second(static_cast<std::size_t>(args.number(1)), 'b');
    const int rounds = static_cast<int>(args.number(2));
    pymtest::SyncPipe started = args.pipe(3);
    PymRegistryKey own;
    if (!own.open())
        return 1;
    started.send();
    if (rounds == 0)
        for (int i = 0;; ++i)
            own.setValue(settingsSubKey, "Big", (i % 2 ? first : second).c_str());
    pymtest::SyncPipe finished = args.pipe(4);
    int rc = 0;
    for (int i = 0; i < rounds && rc == 0; ++i)
        if (!own.setValue(settingsSubKey, "Big", (i % 2 ? first : second).c_str()))
            rc = 2;
    finished.send(rc);
    return rc;
}

class RegistryKeyTest : public ::testing::Test {
  protected:
    pymtest::SettingsLocation d_location;

    std::optional<std::string> stored(const char* valueName,
                                      const char* key = settingsSubKey) const {
        return d_location.storedText(key, valueName);
    }
};

#if !defined(_WIN32)  // the file stand-in's own directories
TEST_F(RegistryKeyTest, KeyLivesUnderTheSettingsRootFollowingTheBackslashes) {
    EXPECT_EQ(PymRegistryKey::keyDirectory(),
              d_location.root() + "/Software/Norvane/Calimber 5.0/ORUINI");
    ::unsetenv(PymRegistryKey::rootVariable);
    EXPECT_EQ(PymRegistryKey::keyDirectory(),
              "/etc/norvanepym/Software/Norvane/Calimber 5.0/ORUINI");
}
#else
TEST_F(RegistryKeyTest, LocationIsTheLocalMachinesRegistryPath) {
    EXPECT_EQ(PymRegistryKey::location(),
              "HKEY_LOCAL_MACHINE\\Software\\Norvane\\Calimber 5.0\\ORUINI");
    EXPECT_EQ(PymRegistryKey::location(settingsSubKey),
              "HKEY_LOCAL_MACHINE\\Software\\Norvane\\Calimber 5.0\\ORUINI\\LanguageIndependent");
}
#endif

TEST_F(RegistryKeyTest, OpenFailsWhileTheKeyDoesNotExist) {
    PymRegistryKey key;
    EXPECT_FALSE(key.open());
    EXPECT_FALSE(key.isOpen());
    EXPECT_EQ(key.getValue(settingsSubKey, "LogLevel"), nullptr);
    EXPECT_FALSE(key.setValue(settingsSubKey, "LogLevel", "4"));
    EXPECT_FALSE(d_location.hasKey());
}

TEST_F(RegistryKeyTest, SetValueStoresTheTextWithoutTerminatorAndGetValueAddsOne) {
    PymRegistryKey key;
    ASSERT_TRUE(key.create());
    EXPECT_EQ(key.access(), PymRegistryKey::Access::all);
    ASSERT_TRUE(key.setValue(settingsSubKey, "LogComp", "pym:4, sem:2"));
    EXPECT_EQ(stored("LogComp"), "pym:4, sem:2");

    Text text(key.getValue(settingsSubKey, "LogComp"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "pym:4, sem:2");

    ASSERT_TRUE(key.setValue(settingsSubKey, "LogComp", ""));  // an empty value is a value
    EXPECT_EQ(stored("LogComp"), "");
    Text empty(key.getValue(settingsSubKey, "LogComp"));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
}

// What an administrator wrote is read back as written, by a key opened after it.
TEST_F(RegistryKeyTest, ValuesWrittenOutsideTheClassReadBackExactly) {
    const std::string texts[] = {"1", "C:\\Program Files\\x\\norvanepym.dll",
                                 "/opt/x/libnorvanepym.so", "pym:4, sem:2, ipc:0",
                                 std::string(4000, 'v')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        d_location.setValue("LogPath", text);
        PymRegistryKey key;
        ASSERT_TRUE(key.open());
        Text read(key.getValue(settingsSubKey, "LogPath"));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read.get()), text);
    }
}

TEST_F(RegistryKeyTest, MissingValueOrSubKeyReadsAsNull) {
    PymRegistryKey key;
    ASSERT_TRUE(key.create());
    EXPECT_EQ(key.getValue(settingsSubKey, "LogLevel"), nullptr);
    ASSERT_TRUE(key.setValue(settingsSubKey, "LogLevel", "2"));
    EXPECT_EQ(key.getValue("Other", "LogLevel"), nullptr);
    EXPECT_EQ(key.getValue(settingsSubKey, "LogPath"), nullptr);
}

TEST_F(RegistryKeyTest, DeleteValueRemovesItAndAlwaysSucceeds) {
    PymRegistryKey key;
    ASSERT_TRUE(key.create());
    ASSERT_TRUE(key.setValue(settingsSubKey, "Path_Pym", "/x/libnorvanepym.so"));
    EXPECT_TRUE(key.deleteValue(settingsSubKey, "Path_Pym"));
    EXPECT_EQ(stored("Path_Pym"), std::nullopt);
    EXPECT_TRUE(d_location.hasKey(settingsSubKey));
    EXPECT_TRUE(key.deleteValue(settingsSubKey, "Path_Pym"));
    EXPECT_TRUE(key.deleteValue("NoSuchKey", "Path_Pym"));
}

TEST_F(RegistryKeyTest, BackslashesInASubKeyNameNestKeys) {
    PymRegistryKey key;
    ASSERT_TRUE(key.create());
    EXPECT_TRUE(key.setValue("Nested\\Deeper", "v", "x"));
    EXPECT_TRUE(d_location.hasKey("Nested"));
    EXPECT_EQ(stored("v", "Nested\\Deeper"), "x");
    Text text(key.getValue("Nested\\Deeper", "v"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "x");
}

#if !defined(_WIN32)  // key and value names become file names only in the file stand-in
// Names come from callers and from the settings themselves; none may reach outside the key.
TEST_F(RegistryKeyTest, NamesThatWouldLeaveTheKeyAreRefused) {
    PymRegistryKey key;
    ASSERT_TRUE(key.create());
    const char* badValueNames[] = {"", "..", "../escape", "a/b", ".hidden"};
    for (const char* name : badValueNames) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(key.setValue(settingsSubKey, name, "x"));
        EXPECT_EQ(key.getValue(settingsSubKey, name), nullptr);
    }
    const char* badSubKeys[] = {"..", "a\\..\\..", "a/b", "a\\\\b"};
    for (const char* name : badSubKeys) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(key.setValue(name, "v", "x"));
    }
    const fs::path keyPath = PymRegistryKey::keyDirectory();
    EXPECT_TRUE(key.setValue("Nested\\Deeper", "v", "x"));
    EXPECT_EQ(pymtest::fileText(keyPath / "Nested" / "Deeper" / "v"), "x");
    EXPECT_FALSE(fs::exists(keyPath.parent_path() / "escape"));
}
#endif

TEST_F(RegistryKeyTest, CloseAndPruneDeletesAKeyWithoutSubKeysOnly) {
    {
        PymRegistryKey key;
        ASSERT_TRUE(key.create());
        ASSERT_TRUE(key.setValue("", "OwnValue", "x"));  // a value of the key itself
        EXPECT_EQ(d_location.storedText("", "OwnValue"), "x");
        key.closeAndPrune();
        EXPECT_FALSE(key.isOpen());
        EXPECT_FALSE(d_location.hasKey());
        EXPECT_TRUE(d_location.hasParentKey());
    }
    PymRegistryKey key;
    ASSERT_TRUE(key.create());
    ASSERT_TRUE(key.setValue(settingsSubKey, "LogLevel", "3"));
    key.closeAndPrune();
    EXPECT_EQ(stored("LogLevel"), "3");
}

TEST_F(RegistryKeyTest, OpenFallsBackToReadAccessWhenWritingIsRefused) {
    d_location.setValue("LogLevel", "4");
    {
#if defined(_WIN32)
        pymtest::WritesRefused refused;
        ASSERT_TRUE(refused.isInForce());
#endif
        pymtest::ChildProcess child = pymtest::spawnSelf("readOnlyKeyUser", {d_location.root()});
        EXPECT_EQ(child.wait(), 0);
    }
    EXPECT_EQ(stored("LogLevel"), "4");
}

// A writer in another process replaces a value over and over while this process reads it: every
// read sees one of the two texts whole.
TEST_F(RegistryKeyTest, ReadersInOtherProcessesNeverSeeHalfAValue) {
    const std::string first(6000, 'a');
    const std::string second(9000, 'b');
    PymRegistryKey key;
    ASSERT_TRUE(key.create());
    ASSERT_TRUE(key.setValue(settingsSubKey, "Big", first.c_str()));

    pymtest::SyncPipe started;
    pymtest::SyncPipe finished;
    pymtest::ChildProcess writer =
        pymtest::spawnSelf("bigValueWriter", {first.size(), second.size(), 300, started, finished});
    ASSERT_EQ(started.receive(), 0);
    for (int reads = 0; reads < 200000; ++reads) {
        Text text(key.getValue(settingsSubKey, "Big"));
        ASSERT_NE(text, nullptr) << "read " << reads;
        const std::string seen = text.get();
        ASSERT_TRUE(seen == first || seen == second) << "a read of " << seen.size() << " bytes";
        if (reads % 20 == 0 && finished.receive(0) != -1)
            break;
    }
    EXPECT_EQ(writer.wait(), 0);
}

// A writer killed at an arbitrary moment leaves the old text or the new one, never a part.
TEST_F(RegistryKeyTest, AWriterKilledMidWriteLosesNothing) {
    const std::string first(200000, 'a');
    const std::string second(300000, 'b');
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        PymRegistryKey key;
        ASSERT_TRUE(key.create());
        ASSERT_TRUE(key.setValue(settingsSubKey, "Big", first.c_str()));
        pymtest::SyncPipe started;
        pymtest::ChildProcess writer =
            pymtest::spawnSelf("bigValueWriter", {first.size(), second.size(), 0, started});
        ASSERT_EQ(started.receive(), 0);
        pym::platform::sleepMs(2 + round * 3);
        writer.kill();
        Text text(key.getValue(settingsSubKey, "Big"));
        ASSERT_NE(text, nullptr);
        const std::string seen = text.get();
        EXPECT_TRUE(seen == first || seen == second) << "a value of " << seen.size() << " bytes";
    }
}

}  // namespace
