// Configuring a trace object from the settings: the parse rules of "LogLevel", "LogFilter" and
// "LogComp", which records the result lets through, the log file's name, header and errors, and
// many processes appending to one file.
#include "diag/oru_trace_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "diag/oru_shared_resource_name.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "registry/pym_registry_key.h"
#include "support/child_process.h"
#include "support/report_capture.h"
#include "support/settings_location.h"

namespace fs = std::filesystem;

namespace {

using pymtest::SyncPipe;

constexpr const char* defaultHeader = "S|------ Date-Time-----|Com|-Function-|-Message--->";
constexpr const char* fullHeader =
    "S|------ Date-Time-----|Com|-PID-|-Thd-|-Function-|-FileName-|-Line#-|-Message--->";

// Tears a configured trace object down the way a process's end would: lock, file, object.
struct TraceCloser {
    void operator()(OruTrace* trace) const {
        releaseOruTraceLock(*trace);
        if (trace->d_pfile)
            std::fclose(trace->d_pfile);
        delete trace;
    }
};
using ConfiguredTrace = std::unique_ptr<OruTrace, TraceCloser>;

// Configures a fresh trace object from the settings, as a process loading the library does.
ConfiguredTrace configureFromSettings() {
    PymRegistryKey key;
    key.open();
    ConfiguredTrace trace(new OruTrace);
    configureOruTrace(*trace, key);
    return trace;
}

std::map<std::string, int> componentsOf(const OruTrace& trace) {
    std::map<std::string, int> levels;
    for (const OruComponent* p = trace.d_pcomponents; p; p = p->d_pnext)
        levels.emplace(p->d_pname, p->d_level);  // the first (newest) entry of a name wins
    return levels;
}

// Writes, as every trace site does, one record per component and level whose message names
// both, e.g. "pym3".
void traceEveryLevel(OruTrace& trace, const std::vector<std::string>& components) {
    for (const std::string& component : components)
        for (int level = 1; level <= 4; ++level)
            if (trace.d_maxLevel >= level)
                oruTraceCall(&trace, level, component.c_str(), "label", "test", __LINE__, 1, "%s%d",
                             component.c_str(), level);
}

// The messages of the records in `path`: each record's last word.
std::set<std::string> messagesIn(const fs::path& path) {
    std::set<std::string> messages;
    for (const std::string& line : pymtest::readLines(path.string()))
        if (line.rfind("S|", 0) != 0)
            messages.insert(line.substr(line.rfind(' ') + 1));
    return messages;
}

// Children of the tests below; each configures its trace from the settings its parent made.

// Writes one record naming its pid; fails when the trace has no file.
PYM_CHILD_ROLE(traceFromSettings) {
    ConfiguredTrace trace = configureFromSettings();
    oruTraceCall(trace.get(), 1, "pym", "label", "test", 1, 1, "from %d",
                 pym::platform::currentProcessId());
    return trace->d_pfile ? 0 : 1;
}

// With the standard error stream going to the file given: configures (which fails to open the
// log file) and writes a record that must go nowhere.
PYM_CHILD_ROLE(unopenableTrace) {
    std::FILE* report = std::freopen(args.text(0).c_str(), "w", stderr);
    if (!report)
        return 2;
    ConfiguredTrace trace = configureFromSettings();
    oruTraceCall(trace.get(), 1, "pym", "label", "test", 1, 1, "lost");
    return trace->d_pfile ? 1 : 0;
}

// Under the Oru shared resource name given (its parent's, which that process fixed at its first
// use): says when it is about to write, then writes one record (waiting for the file lock).
PYM_CHILD_ROLE(lockedTraceWriter) {
    pymtest::setEnvironment("ORUINI", args.text(1).c_str());
    ConfiguredTrace trace = configureFromSettings();
    args.pipe(0).send();
    oruTraceCall(trace.get(), 1, "pym", "label", "test", 1, 1, "after the holder");
    return 0;
}

// Writer `w`: says it is ready, waits for the go, then writes `records` records of a 5000-byte
// body.
PYM_CHILD_ROLE(traceRecordWriter) {
    const int w = static_cast<int>(args.number(0));
    const int recordsEach = static_cast<int>(args.number(1));
    SyncPipe ready = args.pipe(2), go = args.pipe(3);
    const std::string body(5000, 'x');
    ConfiguredTrace trace = configureFromSettings();
    if (!trace->d_pfile)
        return 1;
    ready.send();
    if (go.receive() != 0)
        return 2;
    for (int i = 0; i < recordsEach; ++i)
        oruTraceCall(trace.get(), 1, "pym", "label", "test", 1, 1, "w%d:%s:%d", w, body.c_str(),
                     i);
    return 0;
}

// Loses write access to the settings at the root given, then must still read them whole.
PYM_CHILD_ROLE(readOnlySettingsReader) {
    if (!pymtest::loseWriteAccess(args.text(0)))
        return 10;
    PymRegistryKey probe;
    if (!probe.open() || probe.access() != PymRegistryKey::Access::read)
        return 11;
    ConfiguredTrace trace = configureFromSettings();
    if (!trace->d_pfile)
        return 12;
    if (trace->d_maxLevel != 4 || trace->d_fields != 0x7f)
        return 13;
    if (componentsOf(*trace) != std::map<std::string, int>{{"sem", 2}})
        return 14;
    return 0;
}

class TraceConfigTest : public ::testing::Test {
  protected:
    pymtest::SettingsLocation d_location;
    std::string d_logDirectory = pymtest::makeTempDir("tracelog");
    std::string d_resourceName = pymtest::useOwnResourceName("trace");

    void SetUp() override { d_location.setValue("LogPath", d_logDirectory); }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(d_logDirectory, error);
    }
    fs::path logFile() const { return fs::path(d_logDirectory) / "tts.log"; }
};

TEST_F(TraceConfigTest, LogCompIsParsedEntryByEntryAndKeepsWhatCameBeforeAFault) {
    struct Case {
        const char* logComp;
        std::map<std::string, int> components;
        int maxLevel;
    };
    const Case cases[] = {
        {"", {{"sem", 1}}, 1},
        {"pym:4", {{"sem", 1}, {"pym", 4}}, 4},
        {"pym:4, sem:2", {{"sem", 2}, {"pym", 4}}, 4},
        {" pym :3 ,\tsem :2 ", {{"sem", 2}, {"pym", 3}}, 3},
        {"sem:3,sem:0", {{"sem", 0}}, 3},
        {"pym:4, sem:x", {{"sem", 1}, {"pym", 4}}, 4},       // no digits
        {"pym:4; sem:3", {{"sem", 1}, {"pym", 4}}, 4},       // no comma
        {"pym:2, abc, sem:3", {{"sem", 1}, {"pym", 2}}, 2},  // no colon
        {"pym:123456789", {{"sem", 1}, {"pym", 123456789}}, 123456789},
        {"pym:1234567890, sem:3", {{"sem", 1}}, 1},  // ten digits
        {"pym: 2", {{"sem", 1}}, 1},                 // the level follows the colon
        {":2", {{"sem", 1}, {"", 2}}, 2},            // an empty name is a name
        {"p2m:3", {{"sem", 1}}, 1},                  // names are letters only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logComp);
        d_location.setValue("LogComp", c.logComp);
        ConfiguredTrace trace = configureFromSettings();
        EXPECT_EQ(componentsOf(*trace), c.components);
        EXPECT_EQ(trace->d_maxLevel, c.maxLevel);
        EXPECT_EQ(trace->d_defaultLevel, 1);
    }
}

TEST_F(TraceConfigTest, LogLevelSetsTheHighestAndTheDefaultLevel) {
    struct Case {
        const char* logLevel;
        int level;
    };
    const Case cases[] = {{"4", 4},    {" 3", 3}, {"2 and more", 2}, {"-1", -1},
                          {"none", 1}, {"", 1},   {"99999999999", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLevel);
        d_location.setValue("LogLevel", c.logLevel);
        ConfiguredTrace trace = configureFromSettings();
        EXPECT_EQ(trace->d_maxLevel, c.level);
        EXPECT_EQ(trace->d_defaultLevel, c.level);
    }
}

// The cases of the settings, and which records they let through: component and level.
TEST_F(TraceConfigTest, LevelsAndComponentLevelsDecideWhichRecordsAreWritten) {
    struct Case {
        const char* name;
        const char* logLevel;
        const char* logComp;
        std::set<std::string> written;
    };
    const Case cases[] = {
        {"defaults", nullptr, nullptr, {"pym1", "sem1", "abc1"}},
        {"level 4, sem:1",
         "4",
         "sem:1",
         {"pym1", "pym2", "pym3", "pym4", "sem1", "abc1", "abc2", "abc3", "abc4"}},
        {"pym:4 alone", nullptr, "pym:4", {"pym1", "pym2", "pym3", "pym4", "sem1", "abc1"}},
        {"level 2, pym:1", "2", "pym:1", {"pym1", "sem1", "abc1", "abc2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logFile());
        d_location.removeValue("LogLevel");
        d_location.removeValue("LogComp");
        if (c.logLevel)
            d_location.setValue("LogLevel", c.logLevel);
        if (c.logComp)
            d_location.setValue("LogComp", c.logComp);
        {
            ConfiguredTrace trace = configureFromSettings();
            ASSERT_NE(trace->d_pfile, nullptr);
            traceEveryLevel(*trace, {"pym", "sem", "abc"});
        }
        EXPECT_EQ(messagesIn(logFile()), c.written);
    }
}

TEST_F(TraceConfigTest, LogFilterChoosesTheFieldsAndTheHeaderOfANewFile) {
    struct Case {
        const char* logFilter;
        std::uint32_t fields;
        const char* header;
    };
    const Case cases[] = {
        {nullptr, OruTrace::defaultFields, defaultHeader},
        {"DPTCFIL", 0x7f, fullHeader},
        {"lifctpd", 0x7f, fullHeader},
        {"xyz 9!", 0, "S|-Message--->"},
        {"", 0, "S|-Message--->"},
        {"p-l", OruTrace::fieldProcessId | OruTrace::fieldLine, "S|-PID-|-Line#-|-Message--->"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logFilter ? c.logFilter : "(absent)");
        fs::remove(logFile());
        if (c.logFilter)
            d_location.setValue("LogFilter", c.logFilter);
        ConfiguredTrace trace = configureFromSettings();
        EXPECT_EQ(trace->d_fields, c.fields);
        std::vector<std::string> lines = pymtest::readLines(logFile().string());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.header);
    }
}

TEST_F(TraceConfigTest, AnExistingFileIsAppendedToWithoutASecondHeader) {
    for (int i = 0; i < 2; ++i) {
        pymtest::ChildProcess child = pymtest::spawnSelf("traceFromSettings");
        ASSERT_EQ(child.wait(), 0);
    }
    std::vector<std::string> lines = pymtest::readLines(logFile().string());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], defaultHeader);
    EXPECT_NE(lines[1].find("from "), std::string::npos);
    EXPECT_NE(lines[2].find("from "), std::string::npos);
}

TEST_F(TraceConfigTest, FileNameIsTheLogPathAndTtsLogAndNeverOverrunsItsBuffer) {
    char name[oruTraceFileNameCapacity];
    EXPECT_TRUE(buildOruTraceFileName(nullptr, name));
    EXPECT_STREQ(name, "tts.log");
    EXPECT_TRUE(buildOruTraceFileName("", name));
    EXPECT_STREQ(name, "tts.log");
    EXPECT_TRUE(buildOruTraceFileName("/var/log/pym", name));
    EXPECT_STREQ(name, "/var/log/pym/tts.log");

    const std::string fits(oruTraceFileNameCapacity - 1 - sizeof "/tts.log" + 1, 'a');
    EXPECT_TRUE(buildOruTraceFileName(fits.c_str(), name));
    EXPECT_EQ(std::string(name), fits + "/tts.log");
    const std::string tooLong = fits + "a";
    EXPECT_FALSE(buildOruTraceFileName(tooLong.c_str(), name));
    EXPECT_STREQ(name, "");
}

#if !defined(_WIN32)  // the reports carry the C library's texts of Linux's error numbers
// A file that cannot be opened is reported on the standard error stream and leaves the trace
// without a file; nothing is written anywhere.
TEST_F(TraceConfigTest, AFileThatCannotBeOpenedIsReportedAndTracesNothing) {
    const std::string plainFile = d_logDirectory + "/plain";
    std::ofstream(plainFile) << "x";
    const std::string directoryAsLog = d_logDirectory + "/dir";
    fs::create_directories(directoryAsLog + "/tts.log");
    const std::string overlong = d_logDirectory + "/" + std::string(300, 'x');
    struct Case {
        std::string logPath;
        std::string report;
    };
    const Case cases[] = {
        {d_logDirectory + "/missing",
         "Error.  Unable to open log file: No such file or directory\nLog file name: " +
             d_logDirectory + "/missing/tts.log\n"},
        {plainFile, "Error.  Unable to open log file read only: Not a directory\nLog file name: " +
                        plainFile + "/tts.log\n"},
        {directoryAsLog, "Error.  Unable to open log file: Is a directory\nLog file name: " +
                             directoryAsLog + "/tts.log\n"},
        {overlong, "Error.  Unable to open log file: File name too long\nLog file name: " +
                       overlong + "/tts.log\n"},
    };
    const std::string reportFile = pymtest::makeTempDir("report") + "/stderr";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logPath);
        d_location.setValue("LogPath", c.logPath);
        pymtest::ChildProcess child = pymtest::spawnSelf("unopenableTrace", {reportFile});
        EXPECT_EQ(child.wait(), 0);
        std::ifstream in(reportFile);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.report);
    }
    EXPECT_FALSE(fs::exists(d_logDirectory + "/missing"));
    EXPECT_FALSE(fs::exists(logFile()));
    fs::remove_all(fs::path(reportFile).parent_path());
}

#endif

#if !defined(_WIN32)  // losing write access needs another account or permission bits
TEST_F(TraceConfigTest, AProcessWithoutWriteAccessToTheSettingsStillReadsThem) {
    d_location.setValue("LogLevel", "4");
    d_location.setValue("LogFilter", "DPTCFIL");
    d_location.setValue("LogComp", "sem:2");
    pymtest::openToAllAccounts(d_logDirectory, true);
    pymtest::ChildProcess child = pymtest::spawnSelf("readOnlySettingsReader", {d_location.root()});
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::string> lines = pymtest::readLines(logFile().string());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], fullHeader);
}
#endif

// The file lock is the machine-wide mutex named after the Oru shared resource name and "log":
// while another process holds that mutex, a record waits.
TEST_F(TraceConfigTest, TheFileLockIsTheMutexNamedAfterTheOruSharedResourceName) {
    configureFromSettings();  // the file exists, so the writer needs the lock for its record only
    OruMutexSemaphore holder(getOruSharedResourceName(), "log", OruSemOwned);
    ASSERT_NE(holder.getSema4Id(), 0u);
    pymtest::SyncPipe writing;
    pymtest::ChildProcess child = pymtest::spawnSelf("lockedTraceWriter", {writing, getOruSharedResourceName()});
    ASSERT_EQ(writing.receive(), 0);
    pym::platform::sleepMs(200);  // time enough for a write that did not wait
    EXPECT_EQ(pymtest::readLines(logFile().string()), std::vector<std::string>{defaultHeader});
    ASSERT_EQ(holder.release(), 0);
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::string> lines = pymtest::readLines(logFile().string());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("after the holder"), std::string::npos);
}

// Writers in several processes append long records at once; under the file lock every record
// arrives as one whole line.
TEST_F(TraceConfigTest, RecordsOfSeveralProcessesAtOnceAreWholeLines) {
    constexpr int writers = 4;
    constexpr int recordsEach = 150;
    const std::string body(5000, 'x');  // as the writers write it
    pymtest::SyncPipe ready;
    pymtest::SyncPipe go[writers];
    std::vector<pymtest::ChildProcess> children;
    children.reserve(writers);
    for (int w = 0; w < writers; ++w) {
        children.push_back(
            pymtest::spawnSelf("traceRecordWriter", {w, recordsEach, ready, go[w]}));
    }
    for (int w = 0; w < writers; ++w)
        ASSERT_EQ(ready.receive(), 0);
    for (int w = 0; w < writers; ++w)
        go[w].send(0);
    for (pymtest::ChildProcess& child : children)
        EXPECT_EQ(child.wait(), 0);

    std::vector<std::string> lines = pymtest::readLines(logFile().string());
    ASSERT_EQ(lines.size(), 1u + writers * recordsEach);
    EXPECT_EQ(lines[0], defaultHeader);
    const std::regex prefix("E [0-9/]{8}-[0-9:.]{12} pym label w[0-9]:");
    constexpr std::size_t prefixLength = sizeof "E 12/22/26-15:20:00.000 pym label w0:" - 1;
    std::set<std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const bool isWhole = line.size() > prefixLength + body.size() + 1 &&
                             std::regex_match(line.substr(0, prefixLength), prefix) &&
                             line.compare(prefixLength, body.size(), body) == 0 &&
                             line[prefixLength + body.size()] == ':' &&
                             line.find_first_not_of("0123456789", prefixLength + body.size() + 1) ==
                                 std::string::npos;
        ASSERT_TRUE(isWhole) << "line " << i << " is not one whole record: " << line.substr(0, 120);
        seen.insert(line.substr(prefixLength - 3, 2) + line.substr(prefixLength + body.size()));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(writers * recordsEach));
}

}  // namespace
