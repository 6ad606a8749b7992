// forged_area_test.cpp - a segment that carries an IPC area's name but not its size is no area:
// a client maps none that is too small for its request slots, whatever its words say.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/pym_ipc_layout.h"
#include "diag/oru_shared_resource_name.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "primitives/pym_shared_memory.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

namespace channel = pym::channel;
namespace platform = pym::platform;

constexpr std::uint32_t shortAreaBytes = 4096;

PYM_CHILD_ROLE(serverOfTheRealArea) {
    CHILD_EXPECT(Pym::initialize() == 0);
    return 0;
}

// Makes a segment of one page under the shared resource name given, holding the first page of
// the live server's area: its head and tail name that server and its objects. Every slot whose
// owner word lies in the page is owned by this running process, so a client that took it for
// an area would look for a free slot past its end. Stays until killed.
PYM_CHILD_ROLE(shortAreaForger) {
    const std::string forgedName = args.text(0);
    SyncPipe made = args.pipe(1);
    auto* preal = static_cast<const unsigned char*>(
        PymSharedMemory::openNamed(getOruSharedResourceName(), "mem", 0));
    CHILD_EXPECT(preal != nullptr);
    PymSharedMemory forged(forgedName.c_str(), "mem", shortAreaBytes);
    auto* pshort = static_cast<unsigned char*>(forged.getAddress());
    CHILD_EXPECT(pshort != nullptr && forged.getSize() == shortAreaBytes);
    std::memcpy(pshort, preal, shortAreaBytes);
    channel::ChannelTail* ptail = channel::tailOf(reinterpret_cast<PymIpcMemory*>(pshort));
    for (channel::ChannelSlot& slot : ptail->d_slots) {
        auto* powner = reinterpret_cast<unsigned char*>(&slot.d_ownerPid);
        if (powner + sizeof slot.d_ownerPid > pshort + shortAreaBytes)
            break;
        slot.d_ownerPid = platform::currentProcessId();
    }
    made.send(1);
    for (;;)
        platform::sleepMs(1000);
}

// Under the forged name: no server is reached, the call fails with a reason, and the process
// lives on.
PYM_CHILD_ROLE(clientOfTheShortArea) {
    CHILD_EXPECT(Pym::initialize() == -1);
    CHILD_EXPECT(std::strlen(Pym::lastErrorText()) > 0);
    std::fprintf(stderr, "initialize: %s\n", Pym::lastErrorText());
    return 0;
}

using ForgedAreaTest = ServerTest;

TEST_F(ForgedAreaTest, ASegmentTooSmallForTheSlotsIsNoAreaEvenWhenItNamesALiveServer) {
    ASSERT_EQ(runSelf("serverOfTheRealArea"), 0);
    const std::string forgedName = d_name + "f";
    SyncPipe made;
    ChildProcess forger = spawnSelf("shortAreaForger", {forgedName, made});
    ASSERT_EQ(made.receive(), 1);
    setEnvironment("ORUINI", forgedName.c_str());
    const int status = runSelf("clientOfTheShortArea", {}, 30000);
    setEnvironment("ORUINI", d_name.c_str());
    EXPECT_EQ(status, 0);
    forger.kill();
    killServers(forgedName);
}

}  // namespace
}  // namespace pymtest
