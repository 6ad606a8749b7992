// quiet_calls_test.cpp - calls that succeed, or answer a status as they should, leave no error
// or warning record in the trace of the client or of the server: records are for faults.
#include <string>
#include <vector>

#include "norvanepym/pym.h"
#include "norvanepym/region.h"
#include "server_fixture.h"
#include "support/report_capture.h"
#include "support/settings_location.h"

namespace pymtest {
namespace {

using QuietCallsTest = ServerTest;

struct Board {
    int version;
    char text[60];
};

// Every kind of answer a client half gives without a fault.
PYM_CHILD_ROLE(normalCalls) {
    TraceCapture capture(args.text(0));  // this process's records go to the parent's file
    // Region<T> connects this process itself.
    auto board = norvanepym::Region<Board>::findOrConstruct("quiet.board",
                                                            [](Board& b) { b.version = 1; });
    CHILD_EXPECT(board.isNew());
    Pym::Status status;
    std::size_t size;
    int count;
    void* region = Pym::allocate("quiet.region", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    CHILD_EXPECT(Pym::allocate("quiet.region", 64, &status) == region && status == Pym::exists);
    CHILD_EXPECT(Pym::allocate("quiet.pending", 64, &status) && status == Pym::doesNotExist);
    CHILD_EXPECT(!Pym::attach("quiet.missing", &size, &status) && status == Pym::doesNotExist);
    CHILD_EXPECT(!Pym::attach("quiet.pending", &size, &status) &&
                 status == Pym::beingInitialized);
    CHILD_EXPECT(!Pym::query("quiet.missing", &size, &count, &status) &&
                 status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::query("quiet.region", &size, &count, &status) == region);
    CHILD_EXPECT(Pym::access("quiet.r", &status) == 0);
    CHILD_EXPECT(Pym::startAllocations("quiet.reserved", &status) == 0 &&
                 status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::startAllocations("quiet.reserved", &status) == 0 &&
                 status == Pym::beingInitialized);
    CHILD_EXPECT(Pym::finishAllocations("quiet.reserved") == 0);
    CHILD_EXPECT(Pym::memoryTimeout(0) == 0);
    Pym::serverTimeout(0);  // -1 is the initial server time-out, no failure
    CHILD_EXPECT(Pym::lastError() == Pym::Error::none);
    CHILD_EXPECT(Pym::release(region) == 0 && Pym::releaseNow("quiet.b") == 0);
    return 0;
}

// A process that has mapped nothing asks about regions others hold.
PYM_CHILD_ROLE(lookerOn) {
    TraceCapture capture(args.text(0));
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    std::size_t size;
    int count;
    CHILD_EXPECT(!Pym::query("quiet.region", &size, &count, &status) && status == Pym::exists &&
                 size == 64);
    // And one fault, so that the test sees the records reach the file at all.
    char local[8];
    CHILD_EXPECT(Pym::complete(local) == -1);
    return 0;
}

// The lines of `lines` at level 1 (E) or 2 (W).
std::vector<std::string> faultsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> faults;
    for (const std::string& line : lines)
        if (line.rfind("E ", 0) == 0 || line.rfind("W ", 0) == 0)
            faults.push_back(line);
    return faults;
}

TEST_F(QuietCallsTest, NormalAnswersLeaveNoErrorOrWarningRecord) {
    // The clients' records go to a capture of the test's own, the server's to the trace file
    // its settings name.
    SettingsLocation settings;
    const std::string serverDirectory = makeTempDir("quiet");
    settings.setValue("LogPath", serverDirectory);
    settings.setValue("LogLevel", "2");
    TraceCapture clients(OruTrace::fieldComponent | OruTrace::fieldFunction, 2);
    ASSERT_EQ(runSelf("normalCalls", {clients.describe()}), 0);
    ASSERT_EQ(runSelf("lookerOn", {clients.describe()}), 0);
    const std::vector<std::string> clientFaults = faultsOf(clients.lines());
    ASSERT_EQ(clientFaults.size(), 1u) << "records beside the one fault:\n"
                                       << ::testing::PrintToString(clientFaults);
    EXPECT_NE(clientFaults[0].find("Client segment not found"), std::string::npos)
        << clientFaults[0];
    EXPECT_EQ(faultsOf(readLines(serverDirectory + "/tts.log")), std::vector<std::string>{});
}

}  // namespace
}  // namespace pymtest
