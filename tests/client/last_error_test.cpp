// last_error_test.cpp - the reason a failed call leaves for Pym::lastError and
// Pym::lastErrorText: a code and words for each way a client half fails, per thread, and
// forgotten by the next call that succeeds.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norvanepym/pym.h"
#include "server_fixture.h"
#include "support/settings_location.h"

namespace pymtest {
namespace {

/// A failing call, the code it must leave and the words its reason must hold.
struct FailureCase {
    const char* what;
    std::function<bool()> fails;  ///< true when the call answered its failure value
    Pym::Error code;
    const char* reason;
};

// Runs each case in the calling child; 0 when every call failed with its reason.
int expectReasons(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        if (!c.fails()) {
            std::fprintf(stderr, "%s: the call did not fail\n", c.what);
            return 1;
        }
        if (Pym::lastError() != c.code) {
            std::fprintf(stderr, "%s: code %s, not %s\n", c.what, Pym::errorName(Pym::lastError()),
                         Pym::errorName(c.code));
            return 1;
        }
        if (!std::strstr(Pym::lastErrorText(), c.reason)) {
            std::fprintf(stderr, "%s: reason '%s' lacks '%s'\n", c.what, Pym::lastErrorText(),
                         c.reason);
            return 1;
        }
    }
    return 0;
}

const std::string tooLong(260, 'n');

using LastErrorTest = ServerTest;

// Every client half before initialize names why it failed.
PYM_CHILD_ROLE(reasonsBeforeInitialize) {
    Pym::Status status;
    std::size_t size;
    char local[8];
    return expectReasons({
        {"allocate", [&] { return !Pym::allocate("a", 8, &status); }, Pym::Error::notConnected, "not connected"},
        {"attach", [&] { return !Pym::attach("a", &size, &status); }, Pym::Error::notConnected, "not connected"},
        {"complete", [&] { return Pym::complete(local) == -1; }, Pym::Error::notConnected, "not connected"},
        {"shutdown", [] { return Pym::shutdown() == -1; }, Pym::Error::notConnected, "not connected"},
    });
}

TEST_F(LastErrorTest, CallsBeforeInitializeSayThatNothingIsConnected) {
    ASSERT_EQ(runSelf("reasonsBeforeInitialize"), 0);
}

// Each failed call names its reason.
PYM_CHILD_ROLE(reasonsOfFailedCalls) {
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(*Pym::lastErrorText() == '\0');
    Pym::Status status;
    std::size_t size;
    int count;
    char local[8];
    void* pending = Pym::allocate("pending", 64, &status);
    CHILD_EXPECT(pending && status == Pym::doesNotExist);
    std::vector<FailureCase> cases = {
        {"long name", [&] { return !Pym::attach(tooLong.c_str(), &size, &status); },
         Pym::Error::nameTooLong, "name longer than 259 bytes"},
        {"null name", [] { return Pym::release(static_cast<const char*>(nullptr)) == -1; },
         Pym::Error::badArgument, "no name given"},
        {"attach missing", [&] { return !Pym::attach("missing", &size, &status); },
         Pym::Error::doesNotExist, "no region named 'missing'"},
        {"query missing", [&] { return !Pym::query("missing", &size, &count, &status); },
         Pym::Error::doesNotExist, "no region named 'missing'"},
        {"attach pending", [&] { return !Pym::attach("pending", &size, &status); },
         Pym::Error::beingInitialized, "region 'pending' is being initialized"},
        {"allocate pending", [&] { return !Pym::allocate("pending", 64, &status); },
         Pym::Error::beingInitialized, "region 'pending' is being initialized"},
        {"access pending", [&] { return Pym::access("pend", &status) == -1; },
         Pym::Error::beingInitialized, "under prefix 'pend' is being initialized"},
        {"complete foreign", [&] { return Pym::complete(local) == -1; },
         Pym::Error::badAddress, "lies in no region of this process"},
        {"release foreign", [&] { return Pym::releaseNow(static_cast<void*>(local)) == -1; },
         Pym::Error::badAddress, "lies in no region of this process"},
        {"finish unreserved", [] { return Pym::finishAllocations("free") == -1; },
         Pym::Error::notReserved, "'free' is not reserved by this process"},
        {"dump unwritable", [] { return Pym::dump("/nonexistent-dir/d.txt") == -1; },
         Pym::Error::fileFailed, "could not append to '/nonexistent-dir/d.txt'"},
    };
    // Only where a size_t can hold more than 32 bits.
    if (sizeof(std::size_t) > 4)
        cases.push_back({"huge size", [&] { return !Pym::allocate("h", ~std::size_t{0}, &status); },
                         Pym::Error::badArgument, "size larger than 4294967295 bytes"});
    return expectReasons(cases);
}

TEST_F(LastErrorTest, EachRefusalAndNegativeAnswerLeavesItsReason) {
    ASSERT_EQ(runSelf("reasonsOfFailedCalls"), 0);
}

// Under a ceiling of one segment: a second segment passes the ceiling, a size no segment can
// hold finds no room; the two are told apart by code.
PYM_CHILD_ROLE(reasonsOfNoRoom) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* first = Pym::allocate("first", 1000, &status);
    CHILD_EXPECT(first && status == Pym::doesNotExist && Pym::complete(first) == 0);
    return expectReasons({
        {"past the ceiling", [&] { return !Pym::allocate("big", 2 << 20, &status); },
         Pym::Error::memoryCeiling, "the memory ceiling is reached"},
        {"no segment holds it", [&] { return !Pym::allocate("huge", 0xFFFFFFFFu, &status); },
         Pym::Error::noRoom, "no room for a region of 4294967295 bytes"},
    });
}

TEST_F(LastErrorTest, NoRoomAndTheMemoryCeilingAreToldApart) {
    SettingsLocation settings;
    settings.setValue("MemoryCeiling", "1048576");
    ASSERT_EQ(runSelf("reasonsOfNoRoom"), 0);
}

// A call that succeeds forgets the reason; each thread keeps its own.
PYM_CHILD_ROLE(reasonsPerThread) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    std::size_t size;
    CHILD_EXPECT(!Pym::attach("missing", &size, &status));
    std::string otherThreadsText = "unset";
    std::thread other([&] {
        Pym::finishAllocations("not-mine");
        otherThreadsText = Pym::lastErrorText();
    });
    other.join();
    CHILD_EXPECT(otherThreadsText.find("'not-mine' is not reserved") != std::string::npos);
    CHILD_EXPECT(std::strstr(Pym::lastErrorText(), "no region named 'missing'"));
    CHILD_EXPECT(Pym::lastError() == Pym::Error::doesNotExist);
    CHILD_EXPECT(Pym::memoryTimeout(0) >= 0);
    CHILD_EXPECT(*Pym::lastErrorText() == '\0' && Pym::lastError() == Pym::Error::none);
    return 0;
}

TEST_F(LastErrorTest, ACallThatSucceedsForgetsTheReasonAndThreadsKeepTheirOwn) {
    ASSERT_EQ(runSelf("reasonsPerThread"), 0);
}

// Initializes with no host beside the library in the directory given.
PYM_CHILD_ROLE(reasonOfAMissingHost) {
    const std::string emptyDirectory = args.text(0);
    useLibraryDirectory(emptyDirectory);
    CHILD_EXPECT(Pym::initialize() == -1);
    CHILD_EXPECT(std::strcmp(Pym::lastErrorText(),
                             "no server could be started: norvanepym.exe not "
                             "found beside the library") == 0);
    CHILD_EXPECT(Pym::lastError() == Pym::Error::noServer);
    return 0;
}

TEST_F(LastErrorTest, AMissingHostIsNamed) {
    const std::string emptyDirectory = makeTempDir("nohost");
    ASSERT_EQ(runSelf("reasonOfAMissingHost", {emptyDirectory}), 0);
}

}  // namespace
}  // namespace pymtest
