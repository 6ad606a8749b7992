// server_fixture.h - tests that run clients in child processes against a real server host.
//
// Each test gets a shared resource name of its own (ORUINI) and points the library at the
// output directory that holds norvanepym.exe. Clients run in forked children only, so the test
// process itself never fixes its shared resource name. At the end every server host (or stand-in)
// started under the test's name is killed, so no process outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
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

/// Points the library's own path at `directory`/libnorvanepym.so, so that the server host is
/// looked for there.
void useLibraryDirectory(const std::string& directory);

/// Pids of the processes started as norvanepym.exe (by path) whose ORUINI is `name`.
std::vector<int> findServers(const std::string& name);
/// Kills them all with SIGKILL and waits (bounded) until they are gone; how many there were.
int killServers(const std::string& name);
/// Whether process `pid` exists and has not ended.
bool isRunning(int pid);
/// Waits (bounded) until process `pid` has ended.
bool awaitEnd(int pid, int timeoutMs);

/// Runs `body` in a child and waits for it: its exit status, or -1 when it overran.
int runChild(const std::function<int()>& body, int timeoutMs = ChildProcess::defaultTimeoutMs);

/// A pipe carrying 64-bit values (addresses, pids) from one process to another.
class ValuePipe {
  public:
    void send(unsigned long long value);
    /// The value, or ~0 on time-out.
    unsigned long long receive(int timeoutMs = ChildProcess::defaultTimeoutMs);

  private:
    SyncPipe d_low;
    SyncPipe d_high;
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string d_name;  ///< this test's shared resource name
};

}  // namespace pymtest
