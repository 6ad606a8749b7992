// What a process that loads the library does with its trace file and debug log: real
// processes (the load probe) in directories of the test's own, with settings of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/handles.h"
#endif

#include "registry/pym_registry_key.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/report_capture.h"
#include "support/settings_location.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* defaultTraceHeader = "S|------ Date-Time-----|Com|-Function-|-Message--->";
constexpr const char* debugStartLine = "CLCK THRD ---------------- START ------------------";

std::set<std::string> entriesOf(const fs::path& directory) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

class LibraryLoadTest : public ::testing::Test {
  protected:
    pymtest::SettingsLocation d_location;
    std::string d_directory = pymtest::makeTempDir("load");
    std::string d_resourceName = pymtest::useOwnResourceName("load");

    void TearDown() override {
        std::error_code error;
        fs::remove_all(d_directory, error);
    }
    // Runs a process that loads the library in `directory` and unloads it at its end.
    int loadLibrary(const std::string& directory, bool isReadOnly = false) {
        pymtest::ProgramRun run;
        run.program = PYM_LOAD_PROBE;
        run.directory = directory;
        if (isReadOnly) {
            pymtest::openToAllAccounts(directory, true);
            run.readOnlySettings = d_location.root();
        }
        return pymtest::runProgram(run);
    }
};

TEST_F(LibraryLoadTest, WithoutConfigurationANewTtsLogGetsOneHeaderAcrossProcesses) {
    ASSERT_EQ(loadLibrary(d_directory), 0);
    EXPECT_EQ(entriesOf(d_directory), std::set<std::string>{"tts.log"});
    EXPECT_EQ(pymtest::readLines(d_directory + "/tts.log"),
              std::vector<std::string>{defaultTraceHeader});

    ASSERT_EQ(loadLibrary(d_directory), 0);
    EXPECT_EQ(pymtest::readLines(d_directory + "/tts.log"),
              std::vector<std::string>{defaultTraceHeader});
}

// The trace file lock is named after the shared resource name; the longest names still give
// a process that loads the library, traces and ends normally.
TEST_F(LibraryLoadTest, TheLongestSharedResourceNamesLoadTheLibrary) {
    for (std::size_t length : {std::size_t{256}, std::size_t{257}, std::size_t{259}}) {
        SCOPED_TRACE(length);
        std::string name = d_resourceName;
        name.resize(length, 'n');
        pymtest::setEnvironment("ORUINI", name.c_str());
        const fs::path directory = fs::path(d_directory) / std::to_string(length);
        fs::create_directories(directory);
        EXPECT_EQ(loadLibrary(directory.string()), 0);
        EXPECT_EQ(pymtest::readLines((directory / "tts.log").string()),
                  std::vector<std::string>{defaultTraceHeader});
    }
    pymtest::setEnvironment("ORUINI", d_resourceName.c_str());
}

TEST_F(LibraryLoadTest, AProcessWithoutWriteAccessToTheSettingsConfiguresItsTrace) {
    d_location.setValue("LogFilter", "PT");
    int rc = loadLibrary(d_directory, true);
    if (rc == pymtest::programUnreachable)
        GTEST_SKIP() << "the unprivileged account cannot reach the test programs here";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(pymtest::readLines(d_directory + "/tts.log"),
              std::vector<std::string>{"S|-PID-|-Thd-|-Message--->"});
}

TEST_F(LibraryLoadTest, TheLogPathSettingMovesTheFile) {
    const std::string logDirectory = d_directory + "/logs";
    const std::string workDirectory = d_directory + "/work";
    fs::create_directories(logDirectory);
    fs::create_directories(workDirectory);
    d_location.setValue("LogPath", logDirectory);
    ASSERT_EQ(loadLibrary(workDirectory), 0);
    EXPECT_TRUE(entriesOf(workDirectory).empty());
    EXPECT_EQ(pymtest::readLines(logDirectory + "/tts.log"),
              std::vector<std::string>{defaultTraceHeader});
}

// The debug log writes a start line at load and an end line at unload, to "Path_Trace" when
// "TraceLevel" is above "0", else to an existing "oru.dbg"; otherwise nothing at all.
TEST_F(LibraryLoadTest, DebugLogWritesStartAndEndLinesOnlyWhenItIsOn) {
    struct Case {
        const char* name;
        bool hasOruDbg;
        const char* traceLevel;    // with "Path_Trace" set; nullptr: neither value
        const char* expectedFile;  // the file with the two lines, or nullptr for none
    };
    const Case cases[] = {
        {"nothing configured", false, nullptr, nullptr},
        {"oru.dbg exists", true, nullptr, "oru.dbg"},
        {"Path_Trace on", false, "1", "debug.txt"},
        {"Path_Trace on beats oru.dbg", true, "3", "debug.txt"},
        {"TraceLevel 0 falls back to oru.dbg", true, "0", "oru.dbg"},
        {"TraceLevel 0 without oru.dbg", false, "0", nullptr},
    };
    const std::regex endLine("[0-9]+ [0-9]+ ----------------  END  ------------------");
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path directory = fs::path(d_directory) / std::to_string(round++);
        fs::create_directories(directory);
        if (c.hasOruDbg)
            std::ofstream(directory / "oru.dbg");
        d_location.removeValue("Path_Trace");
        if (c.traceLevel) {
            d_location.setValue("Path_Trace", (directory / "debug.txt").string());
            d_location.setValue("TraceLevel", c.traceLevel);
        }
        ASSERT_EQ(loadLibrary(directory.string()), 0);

        for (const char* file : {"oru.dbg", "debug.txt"}) {
            SCOPED_TRACE(file);
            std::vector<std::string> lines = pymtest::readLines((directory / file).string());
            if (c.expectedFile && std::string(c.expectedFile) == file) {
                ASSERT_EQ(lines.size(), 2u);
                EXPECT_EQ(lines[0], debugStartLine);
                EXPECT_TRUE(std::regex_match(lines[1], endLine)) << lines[1];
            } else {
                EXPECT_TRUE(lines.empty());
            }
        }
        if (!c.hasOruDbg) {
            EXPECT_FALSE(fs::exists(directory / "oru.dbg"));
        }
    }
}

#if !defined(_WIN32)  // the name lock of a named object is a Linux file lock
// Holds the trace file lock's object of the name given, and its name lock (as a process that
// creates or opens that object holds it for a moment), says so and stays until killed.
PYM_CHILD_ROLE(traceLockNameHolder) {
    OruMutexSemaphore lock(args.text(0).c_str(), "log", OruSemUnowned);
    std::string directory;
    if (!pym::platform::detail::objectDirectory(&directory))
        return 2;
    const int fd = ::open((directory + "/pym-" + args.text(0) + "log").c_str(), O_RDWR | O_CLOEXEC);
    struct flock nameLock {};
    nameLock.l_type = F_WRLCK;
    nameLock.l_whence = SEEK_SET;
    nameLock.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &nameLock) != 0)
        return 3;
    args.pipe(1).send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// A process stopped inside the creation of the trace file lock keeps the name busy: a process
// that loads the library waits for it within the bound, then traces without the lock, and
// does not end.
TEST_F(LibraryLoadTest, AProcessStoppedCreatingTheTraceFileLockEndsNoOtherProcess) {
    pymtest::SyncPipe holding;
    pymtest::ChildProcess holder = pymtest::spawnSelf("traceLockNameHolder", {d_resourceName, holding});
    ASSERT_EQ(holding.receive(), 1);
    ASSERT_TRUE(holder.stop());
    EXPECT_EQ(loadLibrary(d_directory), 0);
    EXPECT_EQ(pymtest::readLines(d_directory + "/tts.log"),
              std::vector<std::string>{defaultTraceHeader});
    holder.kill();
}
#endif

}  // namespace
