// clean_end_test.cpp - a clean end leaves nothing behind: once the server has been shut down and
// its clients have exited, no file of that shared resource name remains in the object directory.
// The object files are Linux's; on Windows a named object ends with its last handle.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "channel/pym_channel_client.h"
#include "norvanepym/pym.h"
#include "platform/linux/handles.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

// The object files of the shared resource name `name` that are left.
std::vector<std::string> filesOf(const std::string& name) {
    std::string directory;
    std::vector<std::string> found;
    if (!pym::platform::detail::objectDirectory(&directory))
        return {"(no object directory)"};
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("pym-" + name, 0) == 0)
            found.push_back(file);
    }
    return found;
}

// Holds a region until told, then releases it and exits.
PYM_CHILD_ROLE(regionHolder) {
    SyncPipe holding = args.pipe(0);
    SyncPipe done = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("held", 64, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    holding.send(1);
    CHILD_EXPECT(done.receive() == 1);
    Pym::release(region);  // the server has ended: a failed call, and nothing to keep
    std::exit(0);          // as a program ends: the library's teardown runs
}

// As "pymctl shutdown --wait": shuts the server down and waits for its end.
PYM_CHILD_ROLE(shutdownWaiter) {
    CHILD_EXPECT(Pym::initialize() == 0);
    const int server = pym::channel::connectedServerPid();
    CHILD_EXPECT(Pym::shutdown() == 0);
    CHILD_EXPECT(awaitEnd(server, 10000));
    std::exit(0);  // as a program ends: the library's teardown runs
}

using CleanEndTest = ServerTest;

TEST_F(CleanEndTest, AfterShutdownAndTheClientsExitNoFileOfTheNameRemains) {
    // Which process gives the IPC area up last differs: the one that shut the server down, or
    // a client that was still connected.
    for (bool isAnotherClientLast : {false, true}) {
        SCOPED_TRACE(isAnotherClientLast ? "another client exits last" : "the shutdown is last");
        SyncPipe holding;
        SyncPipe done;
        ChildProcess holder = spawnSelf("regionHolder", {holding, done});
        ASSERT_EQ(holding.receive(), 1);
        if (!isAnotherClientLast) {
            done.send(1);
            ASSERT_EQ(holder.wait(), 0);
        }
        ASSERT_EQ(runSelf("shutdownWaiter"), 0);
        if (isAnotherClientLast) {
            done.send(1);
            ASSERT_EQ(holder.wait(), 0);
        }
        EXPECT_TRUE(findServers(d_name).empty());
        EXPECT_EQ(filesOf(d_name), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace pymtest
#endif  // !defined(_WIN32)
