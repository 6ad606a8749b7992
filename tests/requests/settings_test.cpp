// settings_test.cpp - the two time-outs, the requests that identify and end the server, and the
// dispatch by op.
#include <climits>

#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

using SettingsTest = RequestsTest;
constexpr auto opMemoryTimeout = PymAllIpcParms::opMemoryTimeout;
constexpr auto opServerTimeout = PymAllIpcParms::opServerTimeout;

// Each answer is the value the request before it set: SetUp leaves 0, then 60, -5 and 0 are sent
// and 0, 60 and -5 come back. Negative values and zero are stored like others.
TEST_F(SettingsTest, MemoryTimeoutAnswersThePreviousValueAndTakesEveryValue) {
    PymAllIpcParms first = timeout(opMemoryTimeout, 60);
    EXPECT_EQ(first.timeout.timeout, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(first.timeout.rc), untouchedWord);  // rc is not written
    EXPECT_EQ(Pym::getMemoryTimeout(), 60);
    EXPECT_EQ(timeout(opMemoryTimeout, -5).timeout.timeout, 60);
    EXPECT_EQ(timeout(opMemoryTimeout, 0).timeout.timeout, -5);
    EXPECT_EQ(Pym::getMemoryTimeout(), 0);
}

// Unlike the memory time-out, 0 is a question here: it answers 5000 and leaves 5000 in place. A
// negative value is still stored, as the last request shows.
TEST_F(SettingsTest, ServerTimeoutAnswersThePreviousValueAndZeroOnlyReads) {
    PymAllIpcParms first = timeout(opServerTimeout, 5000);
    EXPECT_EQ(first.timeout.timeout, -1);
    EXPECT_EQ(first.timeout.rc, 0);
    EXPECT_EQ(Pym::s_serverTimeout, 5000);
    PymAllIpcParms read = timeout(opServerTimeout, 0);
    EXPECT_EQ(read.timeout.timeout, 5000);
    EXPECT_EQ(Pym::s_serverTimeout, 5000);
    EXPECT_EQ(timeout(opServerTimeout, -1).timeout.timeout, 5000);
    EXPECT_EQ(Pym::s_serverTimeout, -1);
}

TEST_F(SettingsTest, InitializeAndWaitForTerminationAnswerTheServersPid) {
    for (std::int32_t op : {PymAllIpcParms::opInitialize, PymAllIpcParms::opWaitForTermination}) {
        PymAllIpcParms b = serve(block(op));
        EXPECT_EQ(b.serverPid.rc, 0) << op;
        // The requests are served inside the test process, so the server's pid is this one.
        EXPECT_EQ(b.serverPid.serverPid, d_self) << op;
    }
}

TEST_F(SettingsTest, ShutdownAnswersRcZeroAndChangesNothingElse) {
    PymAllIpcParms sent = block(PymAllIpcParms::opShutdown, "name");
    PymAllIpcParms b = serve(sent);
    EXPECT_EQ(b.header.rc, 0);
    // With rc put back, one comparison covers the whole block, including the words still holding
    // the 0xA5 filling.
    b.header.rc = sent.header.rc;
    EXPECT_EQ(std::memcmp(&b, &sent, sizeof b), 0);
}

TEST_F(SettingsTest, UnassignedOpsAnswerRcMinusOneAndNothingElse) {
    const std::string before = storeText();
    // Takes in a gap among the ops, the first number past opWaitFor, a negative one and both ends
    // of the range, so a dispatch that used op as an unchecked index would show.
    for (std::int32_t op : {12, PymAllIpcParms::opWaitFor + 1, 100, -1, INT_MIN, INT_MAX}) {
        PymAllIpcParms sent = block(op, "name");
        PymAllIpcParms b = serve(sent);
        EXPECT_EQ(b.header.rc, -1) << op;
        b.header.rc = sent.header.rc;
        EXPECT_EQ(std::memcmp(&b, &sent, sizeof b), 0) << op;
    }
    // The dump taken before and the one taken now go to separate files, so equal text means the
    // refused ops left the store alone.
    EXPECT_EQ(storeText(), before);
}

TEST(BlockLayoutTest, FieldsKeepTheirOrderAndShareTheHeader) {
    // The 32-bit layout is checked at compile time; wider builds keep the order.
    EXPECT_EQ(offsetof(PymAllocateParms, name), 8u);
    // Two 32-bit header words come first, so what follows starts at byte 8 whatever the width of
    // an address.
    EXPECT_EQ(offsetof(PymReleaseParms, name), 8u);
    EXPECT_EQ(offsetof(PymTimeoutParms, timeout), 8u);
    EXPECT_EQ(offsetof(PymCompleteParms, serverSharedMemory) % sizeof(PymAddressWord), 0u);
    EXPECT_LT(offsetof(PymAccessParms, pid), offsetof(PymAccessParms, hashElement));
    EXPECT_LT(offsetof(PymAllocateParms, sharedMemoryId), offsetof(PymAllocateParms, pid));
    EXPECT_EQ(sizeof(PymAllIpcParms), PymAllIpcParms::words * 4);
}

}  // namespace
}  // namespace pymtest
