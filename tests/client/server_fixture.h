// server_fixture.h - tests that run clients in child processes against a real server host.
//
// Each test gets a shared resource name of its own (ORUINI) and points the library at the
// output directory that holds norvanepym.exe. Clients run in child processes only, so the test
// process itself never fixes its shared resource name. At the end every server host (or stand-in)
// started under the test's name is killed, so no process outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/child_process.h"

/// In a child: report a failed condition on stderr and end the child's body with status 1.
#define CHILD_EXPECT(condition)                                                         \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                                   \
            return 1;                                                                   \
        }                                                                               \
    } while (0)

namespace pymtest {

/// Points the library's own path at the library file in `directory`, so that the server host
/// is looked for there.
void useLibraryDirectory(const std::string& directory);

/// Pids of the processes started as norvanepym.exe (by path) whose ORUINI is `name`; on
/// Windows, the running server the IPC area of `name` names.
std::vector<int> findServers(const std::string& name);
/// Kills process `pid` (SIGKILL, TerminateProcess); false when that failed.
bool killProcess(int pid);
/// Kills them all with killProcess and waits (bounded) until they are gone; how many there were.
int killServers(const std::string& name);
/// Whether process `pid` exists and has not ended.
bool isRunning(int pid);
/// Waits (bounded) until process `pid` has ended.
bool awaitEnd(int pid, int timeoutMs);

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string d_name;  ///< this test's shared resource name
};

}  // namespace pymtest
