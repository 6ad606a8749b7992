// object_directory_test.cpp - where the account's named object files live: the runtime
// directory when it is the account's own, private and in memory, else a private directory of
// the account's own in /dev/shm; and what is found in it that is not ours.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // the object files are Linux's
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/handles.h"
#include "support/platform_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace pym::platform;
using pymtest::ScopedHandle;

std::string fallbackDirectory() {
    return "/dev/shm/norvanepym-" + std::to_string(::geteuid());
}

bool isOnMemoryFileSystem(const std::string& path) {
    struct statfs fileSystem {};
    return ::statfs(path.c_str(), &fileSystem) == 0 &&
           (static_cast<unsigned long>(fileSystem.f_type) & 0xffffffffUL) == 0x01021994UL;
}

// The directory a fresh choice in a child with XDG_RUNTIME_DIR set to `runtime` makes, and
// whether a named object made there is a file in it.
struct Outcome {
    int status;
    std::string directory;
};

// Chooses with XDG_RUNTIME_DIR set to argument 0, makes a named object there and writes the
// directory to the file argument 1 names.
PYM_CHILD_ROLE(directoryChooser) {
    if (::setenv("XDG_RUNTIME_DIR", args.text(0).c_str(), 1) != 0)
        return 2;
    std::string directory;
    if (!detail::objectDirectory(&directory))
        return 3;
    const std::string name = pymtest::uniqueName("where");
    ScopedHandle event(createEvent(nullptr, true, name.c_str()));
    if (!event || !fs::exists(directory + "/pym-" + name))
        return 4;
    std::ofstream(args.text(1)) << directory;
    return 0;
}

Outcome chosenWith(const std::string& runtime) {
    const std::string report = pymtest::makeTempDir("choice") + "/directory";
    Outcome outcome{pymtest::runSelf("directoryChooser", {runtime, report}), std::string()};
    std::ifstream(report) >> outcome.directory;
    fs::remove_all(fs::path(report).parent_path());
    return outcome;
}

class ObjectDirectoryTest : public ::testing::Test {
  protected:
    // A runtime directory as a login manager makes it: ours, 0700, in memory.
    std::string d_runtime = "/dev/shm/" + pymtest::uniqueName("runtime");
    void SetUp() override {
        ASSERT_EQ(::mkdir(d_runtime.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(d_runtime.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(d_runtime, ignored);
        fs::remove(d_runtime + "-link", ignored);
    }
};

TEST_F(ObjectDirectoryTest, TheRuntimeDirectoryServesOnlyWhenItIsOursPrivateAndInMemory) {
    const std::string onDisk = pymtest::makeTempDir("disk");
    ASSERT_EQ(::chmod(onDisk.c_str(), 0700), 0);
    fs::create_directory_symlink(d_runtime, d_runtime + "-link");
    struct Case {
        const char* name;
        std::string runtime;
        std::string expected;
    };
    const Case cases[] = {
        {"ours, 0700, in memory", d_runtime, d_runtime + "/norvanepym"},
        {"a link to it", d_runtime + "-link", fallbackDirectory()},
        {"a relative path", "relative/dir", fallbackDirectory()},
        {"missing", d_runtime + "/missing", fallbackDirectory()},
        {"on a disk", onDisk, isOnMemoryFileSystem(onDisk) ? onDisk + "/norvanepym"
                                                           : fallbackDirectory()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = chosenWith(c.runtime);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.directory, c.expected);
        struct stat status {};
        ASSERT_EQ(::lstat(outcome.directory.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
    // Opened up: not private, so not used.
    ASSERT_EQ(::chmod(d_runtime.c_str(), 0755), 0);
    EXPECT_EQ(chosenWith(d_runtime).directory, fallbackDirectory());
    fs::remove_all(onDisk);
}

TEST_F(ObjectDirectoryTest, ARuntimeDirectoryOfAnotherAccountIsNotUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another account needs root";
    ASSERT_EQ(::chown(d_runtime.c_str(), 65534, 65534), 0);
    EXPECT_EQ(chosenWith(d_runtime).directory, fallbackDirectory());
}

// A file in our directory that is not ours (only the administrator could have put it there)
// does not keep us from the name.
TEST_F(ObjectDirectoryTest, AFileOfAnotherAccountInOurDirectoryGivesWayToOurObject) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    std::string directory;
    ASSERT_TRUE(detail::objectDirectory(&directory));
    const std::string name = pymtest::uniqueName("planted");
    const std::string path = directory + "/pym-" + name;
    std::ofstream(path) << "not an object";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    bool existed = true;
    ScopedHandle event(createEvent(nullptr, false, name.c_str(), &existed));
    ASSERT_TRUE(event);
    EXPECT_FALSE(existed);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(waitFor(event.get(), 0), WaitResult::timedOut);
}

}  // namespace

#endif  // !_WIN32
