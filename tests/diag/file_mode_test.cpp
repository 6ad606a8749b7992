// file_mode_test.cpp - the files the diagnostics write ("tts.log", "pym.log", the debug log and
// dump files) are the writing account's alone when they are new, whatever the file-creation
// mask, and a file that exists keeps its mode.
// Permission bits and the file-creation mask are Linux's; Windows files carry access lists.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "diag/oru_debug_log.h"
#include "diag/oru_trace_config.h"
#include "norvanepym/pym_server.h"
#include "registry/pym_registry_key.h"
#include "support/child_process.h"
#include "support/settings_location.h"

namespace fs = std::filesystem;

namespace {

struct Writer {
    const char* file;
    std::function<void()> write;  // runs in a child whose current directory holds `file`
};

const Writer writers[] = {
    {"tts.log",
     [] {
         OruTrace trace;
         PymRegistryKey key;  // not open: every default, "tts.log" in the current directory
         configureOruTrace(trace, key);
         oruTraceCall(&trace, 1, "pym", "label", "test", __LINE__, 1, "record");
         releaseOruTraceLock(trace);
     }},
    {"pym.log", [] { log(1, "label", "test", __LINE__, "line"); }},
    {"debug.txt", [] { OruDebugLog debugLog; }},  // the settings name it, see below
    {"dump.txt",
     [] {
         PymAllIpcParms parms{};
         parms.header.op = PymAllIpcParms::opDump;
         std::strcpy(parms.header.name, "dump.txt");
         Pym::dump(&parms);
     }},
};

// With the file-creation mask and in the directory given, runs the writer of that index.
PYM_CHILD_ROLE(maskedWriter) {
    ::umask(static_cast<mode_t>(args.number(0)));
    if (::chdir(args.text(1).c_str()) != 0)
        return 2;
    writers[args.number(2)].write();
    return 0;
}

// The mode of `file` after a child with file-creation mask `mask` wrote it in `directory`.
unsigned modeAfterWriting(const Writer& writer, const std::string& directory, mode_t mask) {
    const auto index = static_cast<int>(&writer - writers);
    EXPECT_EQ(pymtest::runSelf("maskedWriter", {mask, directory, index}), 0);
    struct stat status {};
    if (::stat((fs::path(directory) / writer.file).c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

class DiagFileModeTest : public ::testing::Test {
  protected:
    pymtest::SettingsLocation d_location;
    std::string d_directory = pymtest::makeTempDir("modes");
    std::string d_resourceName = pymtest::useOwnResourceName("modes");

    void SetUp() override {
        d_location.setValue("Path_Trace", d_directory + "/debug.txt");
        d_location.setValue("TraceLevel", "1");
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(d_directory, error);
    }
};

TEST_F(DiagFileModeTest, ANewFileIsTheAccountsOwnWhateverTheCreationMask) {
    for (const Writer& writer : writers) {
        for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
            SCOPED_TRACE(std::string(writer.file) + " with mask 0" + std::to_string(mask));
            EXPECT_EQ(modeAfterWriting(writer, d_directory, mask), 0600u);
            fs::remove(fs::path(d_directory) / writer.file);
        }
    }
}

TEST_F(DiagFileModeTest, AFileThatExistsKeepsItsModeAndIsAppendedTo) {
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.file);
        const fs::path path = fs::path(d_directory) / writer.file;
        std::ofstream(path) << "earlier\n";
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        EXPECT_EQ(modeAfterWriting(writer, d_directory, 077), 0644u);
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "earlier");
        EXPECT_GT(fs::file_size(path), std::strlen("earlier\n"));
    }
}

}  // namespace

#endif  // !_WIN32
