// accounts_test.cpp - a client of one account on a machine where another account got there
// first: it took every name and directory the first account's objects could be given in the
// shared memory directory. Switching accounts needs root; elsewhere the test is skipped.
// Accounts to switch to and the shared memory directory are Linux's.
#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diag/oru_trace_config.h"
#include "norvanepym/pym.h"
#include "registry/pym_registry_key.h"
#include "server_fixture.h"
#include "support/report_capture.h"

namespace fs = std::filesystem;

namespace pymtest {
namespace {

constexpr uid_t squatterId = 65534;  // "nobody"

// Where a test records that it uses an account id: test processes run side by side, and two
// that switched to one account would take each other's directories.
std::string accountClaim(uid_t id) {
    return "/tmp/pym-test-account-" + std::to_string(id);
}

// An account id no entry of the account database names, that no file of ours uses yet, claimed
// for this test alone (making the claim's directory is atomic). releaseAccountId gives it back.
uid_t claimUnusedAccountId() {
    for (uid_t id = 64000; id < 65000; ++id)
        if (!::getpwuid(id) && !fs::exists("/dev/shm/norvanepym-" + std::to_string(id)) &&
            ::mkdir(accountClaim(id).c_str(), 0700) == 0)
            return id;
    return 0;
}

void releaseAccountId(uid_t id) {
    ::rmdir(accountClaim(id).c_str());
}

bool becomeAccount(uid_t id) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0;
}

// Copies the server host and the library into a directory every account may read and run
// from: the build tree may lie where an unprivileged account cannot reach.
std::string reachableProgramCopy() {
    const fs::path directory = makeTempDir("programs");
    for (const char* file : {"norvanepym.exe", "libnorvanepym.so", "libnorvanepym.so.0"})
        fs::copy_file(fs::path(PYM_LIBRARY_DIR) / file, directory / file,
                      fs::copy_options::overwrite_existing);
    fs::permissions(directory, fs::perms(0755));
    return directory.string();
}

// Takes, as the other account, the directory the victim's objects would be given now and, when
// `everyName` is 1, every name its objects were once given in the shared directory.
PYM_CHILD_ROLE(squatter) {
    const std::string victim = args.text(0);
    const std::string& name = args.text(1);
    CHILD_EXPECT(becomeAccount(squatterId));
    if (args.number(2) == 1) {
        for (const char* suffix : {"mem", "init", "sem", "log"})
            CHILD_EXPECT(std::ofstream("/dev/shm/pym-" + victim + "-" + name + suffix).good());
        CHILD_EXPECT(std::ofstream("/dev/shm/pym-" + victim + "-pym.sem").good());
    }
    CHILD_EXPECT(::mkdir(("/dev/shm/norvanepym-" + victim).c_str(), 0755) == 0);
    return 0;
}

// How many level-1 records of `capture` hold `text`.
int recordsHolding(const TraceCapture& capture, const std::string& text) {
    int count = 0;
    for (const std::string& record : capture.errors())
        count += record.find(text) != std::string::npos;
    return count;
}

// The victim's client, with the home it is given: starts, allocates, logs and shuts the server
// down; says once that another account took its usual directory.
PYM_CHILD_ROLE(victimClient) {
    const uid_t victim = static_cast<uid_t>(args.number(0));
    const std::string& home = args.text(1);
    useLibraryDirectory(args.text(2));
    CHILD_EXPECT(becomeAccount(victim));
    CHILD_EXPECT(::setenv("HOME", home.c_str(), 1) == 0);
    CHILD_EXPECT(::chdir(home.c_str()) == 0);
    TraceCapture capture(OruTrace::defaultFields, 1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("shared", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::complete(region) == 0);
    log(1, "label", "test", __LINE__, "the log's lock works too");
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::shutdown() == 0);
    CHILD_EXPECT(recordsHolding(capture, "/dev/shm/norvanepym-" + std::to_string(victim) +
                                             " belongs to another account") == 1);
    return 0;
}

// The victim's client without a home: refused with a reason, and the process lives on, its
// log and trace going on without their locks.
PYM_CHILD_ROLE(homelessVictimClient) {
    const uid_t victim = static_cast<uid_t>(args.number(0));
    const std::string& workDirectory = args.text(1);
    useLibraryDirectory(args.text(2));
    CHILD_EXPECT(becomeAccount(victim));
    CHILD_EXPECT(::unsetenv("HOME") == 0);  // and no entry in the account database
    CHILD_EXPECT(::chdir(workDirectory.c_str()) == 0);
    TraceCapture capture(OruTrace::defaultFields, 1);
    CHILD_EXPECT(Pym::initialize() == -1);
    CHILD_EXPECT(std::string(Pym::lastErrorText()).find("no place") != std::string::npos);
    CHILD_EXPECT(Pym::initialize() == -1);
    CHILD_EXPECT(recordsHolding(capture, "no place for named objects: /dev/shm/norvanepym-" +
                                             std::to_string(victim) +
                                             " belongs to another account") == 1);
    log(1, "label", "test", __LINE__, "still written");
    CHILD_EXPECT(readLines(workDirectory + "/pym.log").size() == 1);
    OruTrace trace;
    PymRegistryKey settings;  // not open: "tts.log" in the current directory
    configureOruTrace(trace, settings);
    CHILD_EXPECT(trace.d_pfile && !trace.d_plock);
    oruTraceCall(&trace, 1, "pym", "label", "test", __LINE__, 1, "still traced");
    releaseOruTraceLock(trace);
    CHILD_EXPECT(readLines(workDirectory + "/tts.log").size() == 2);  // header, record
    return 0;
}

class AccountsTest : public ServerTest {
  protected:
    uid_t d_victim = 0;
    std::string d_programs;
    std::string d_home;

    void SetUp() override {
        ServerTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching accounts needs root";
        d_victim = claimUnusedAccountId();
        ASSERT_NE(d_victim, 0u);
        d_programs = reachableProgramCopy();
        d_home = makeTempDir("home");
        ASSERT_EQ(::chown(d_home.c_str(), d_victim, d_victim), 0);
        ASSERT_EQ(::chmod(d_home.c_str(), 0700), 0);
    }
    void TearDown() override {
        if (::geteuid() == 0) {
            killServers(d_name);
            std::error_code ignored;
            // The squatter's files, and the directory the victim's objects went to instead.
            const std::string prefix = "pym-" + std::to_string(d_victim) + "-";
            for (const fs::directory_entry& entry : fs::directory_iterator("/dev/shm", ignored))
                if (entry.path().filename().string().rfind(prefix, 0) == 0)
                    fs::remove(entry.path(), ignored);
            fs::remove_all("/dev/shm/norvanepym-" + std::to_string(d_victim), ignored);
            std::string recorded;
            std::ifstream(d_home + "/.norvanepym-objects") >> recorded;
            if (recorded.rfind("/dev/shm/norvanepym-", 0) == 0)
                fs::remove_all(recorded, ignored);
            if (!d_home.empty())
                fs::remove_all(d_home, ignored);
            if (!d_programs.empty())
                fs::remove_all(d_programs, ignored);
            if (d_victim != 0)
                releaseAccountId(d_victim);
        }
        ServerTest::TearDown();
    }
};

TEST_F(AccountsTest, AClientStartsAndWorksAfterAnotherAccountTookEveryNameItWouldUse) {
    const std::string victim = std::to_string(d_victim);
    ASSERT_EQ(runSelf("squatter", {victim, d_name, 1}), 0);
    ASSERT_EQ(runSelf("victimClient", {d_victim, d_home, d_programs}), 0);

    // The other account's files are untouched; the victim's objects went elsewhere.
    EXPECT_TRUE(fs::exists("/dev/shm/pym-" + victim + "-" + d_name + "mem"));
    std::string recorded;
    std::ifstream(d_home + "/.norvanepym-objects") >> recorded;
    EXPECT_EQ(recorded.rfind("/dev/shm/norvanepym-" + victim + "-", 0), 0u) << recorded;
    struct stat status {};
    ASSERT_EQ(::lstat(recorded.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, d_victim);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// With the usual directory taken and no home to record another in, there is no place at all:
// initialize answers -1 and says why, and nothing ends the process.
TEST_F(AccountsTest, WithoutAnyPlaceForItsObjectsAClientIsRefusedAndLivesOn) {
    ASSERT_EQ(runSelf("squatter", {std::to_string(d_victim), d_name, 0}), 0);
    ASSERT_EQ(runSelf("homelessVictimClient", {d_victim, d_home, d_programs}), 0);
    EXPECT_TRUE(findServers(d_name).empty());
}

}  // namespace
}  // namespace pymtest

#endif  // !_WIN32
