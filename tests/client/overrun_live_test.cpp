// overrun_live_test.cpp - a client writes past its region, over its neighbour's header and the
// free region's header, in a real server's segment; the server goes on answering every client.
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "norvanepym/pym.h"
#include "server_fixture.h"
#include "store/pym_sub_allocation.h"

namespace pymtest {
namespace {

std::string nameOf(const char* kind, long long k) {
    return std::string(kind).append(std::to_string(k));
}

// Allocates its region of 100 bytes, then on the word writes `length` bytes of `fill` (0 zeros,
// 1 ones, 2 noise) from the end of what was carved for it: over the neighbour's header and, when
// long, the neighbour's data, the free region's header and beyond.
PYM_CHILD_ROLE(overrunningWriter) {
    SyncPipe ready = args.pipe(0);
    SyncPipe go = args.pipe(1);
    SyncPipe done = args.pipe(2);
    const long long k = args.number(3);
    const long long length = args.number(4);
    const long long fill = args.number(5);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* region = static_cast<unsigned char*>(Pym::allocate(nameOf("w", k).c_str(), 100, &status));
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    ready.send(1);
    CHILD_EXPECT(go.receive() == 1);
    std::mt19937 noise(static_cast<unsigned>(k));
    unsigned char* end = region + PymSubAllocation::carvedSize(100);
    for (long long i = 0; i < length; ++i)
        end[i] = fill == 0 ? 0x00 : fill == 1 ? 0xFF : static_cast<unsigned char>(noise());
    done.send(1);
    return 0;
}

// The neighbour: a region of 200 bytes right behind the writer's, held until told.
PYM_CHILD_ROLE(overrunNeighbour) {
    SyncPipe ready = args.pipe(0);
    SyncPipe end = args.pipe(1);
    const long long k = args.number(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate(nameOf("n", k).c_str(), 200, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist && Pym::complete(region) == 0);
    ready.send(1);
    CHILD_EXPECT(end.receive() == 1);
    return 0;
}

// Another client afterwards: the neighbour as it was, small and large regions, releases, a dump.
PYM_CHILD_ROLE(overrunChecker) {
    const long long k = args.number(0);
    const std::string dumpPath = args.text(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    std::size_t size = 0;
    int count = 0;
    CHILD_EXPECT(Pym::attach(nameOf("n", k).c_str(), &size, &status) != nullptr);
    CHILD_EXPECT(status == Pym::exists && size == 200);
    CHILD_EXPECT(Pym::query(nameOf("n", k).c_str(), &size, &count, &status) != nullptr);
    CHILD_EXPECT(status == Pym::exists && size == 200);
    auto* small = static_cast<char*>(Pym::allocate(nameOf("s", k).c_str(), 10, &status));
    CHILD_EXPECT(small && status == Pym::doesNotExist && Pym::complete(small) == 0);
    auto* large = static_cast<char*>(Pym::allocate(nameOf("l", k).c_str(), 2 << 20, &status));
    CHILD_EXPECT(large && status == Pym::doesNotExist && Pym::complete(large) == 0);
    std::memset(large, 'x', 2 << 20);
    CHILD_EXPECT(Pym::release(static_cast<void*>(small)) == 0);
    CHILD_EXPECT(Pym::releaseNow(static_cast<void*>(large)) == 0);
    CHILD_EXPECT(Pym::dump(dumpPath.c_str()) == 0);
    std::ifstream in(dumpPath);
    std::stringstream text;
    text << in.rdbuf();
    CHILD_EXPECT(text.str().find(nameOf("n", k)) != std::string::npos);
    CHILD_EXPECT(text.str().find(nameOf("s", k)) != std::string::npos);
    return 0;
}

using OverrunLiveTest = ServerTest;

TEST_F(OverrunLiveTest, TheSameServerAnswersEveryClientAfterEachOverrun) {
    const std::string scratch = makeTempDir("overrun");
    const struct {
        long long length;
        long long fill;
    } cases[] = {{1, 1},   {1, 0},    {7, 2},    {64, 1},           {64, 0},
                 {300, 2}, {4096, 1}, {4096, 0}, {3 * 4096 + 5, 2}, {3 * 4096 + 5, 1}};
    int server = -1;
    long long k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " fill " << c.fill);
        SyncPipe writerReady, go, done, neighbourReady, end;
        ChildProcess writer =
            spawnSelf("overrunningWriter", {writerReady, go, done, std::to_string(k),
                                            std::to_string(c.length), std::to_string(c.fill)});
        ASSERT_EQ(writerReady.receive(), 1);
        ChildProcess neighbour =
            spawnSelf("overrunNeighbour", {neighbourReady, end, std::to_string(k)});
        ASSERT_EQ(neighbourReady.receive(), 1);
        go.send(1);
        ASSERT_EQ(done.receive(), 1);
        EXPECT_EQ(writer.wait(), 0);
        const std::string dump = scratch + "/dump" + std::to_string(k) + ".txt";
        EXPECT_EQ(runSelf("overrunChecker", {std::to_string(k), dump}), 0);
        end.send(1);
        EXPECT_EQ(neighbour.wait(), 0);

        const std::vector<int> servers = findServers(d_name);
        ASSERT_EQ(servers.size(), 1u);
        if (server == -1)
            server = servers[0];
        EXPECT_EQ(servers[0], server) << "a new server answered";
        ++k;
    }
}

}  // namespace
}  // namespace pymtest
