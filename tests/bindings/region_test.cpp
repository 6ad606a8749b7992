// region_test.cpp - Region<T> across real processes: one constructor among racers, bounded
// waits, refusals with their reasons, and the reference given back by the destructor.
#include "norvanepym/region.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

using norvanepym::Region;
using norvanepym::RegionError;
using namespace std::chrono_literals;

struct Board {
    int creatorPid;
    int constructed;  // set by the constructor, before init runs
    char note[1024 - 2 * sizeof(int)];
    Board() : creatorPid(0), constructed(1), note{} {}
};
static_assert(sizeof(Board) == 1024);
static_assert(!std::is_copy_constructible_v<Region<Board>>);
static_assert(std::is_nothrow_move_constructible_v<Region<Board>>);

// The lines of a dump that show a region of `size` bytes, as the server writes them.
// The server appends to the file it is given, so the directory must be a fresh one.
std::vector<std::string> dumpLinesOfSize(int size) {
    const std::string directory = makeTempDir("dump");
    const std::string path = directory + "/dump.txt";
    std::vector<std::string> lines;
    if (Pym::dump(path.c_str()) == 0) {
        std::ifstream in(path);
        std::string column = " ";
        column.append(std::to_string(size)).append(" ");
        for (std::string line; std::getline(in, line);)
            if (line.find(column) != std::string::npos)
                lines.push_back(line);
    }
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    return lines;
}

// The pids a dump line of an allocated region names as its clients: the words after the
// address, previous, next, size and release time. A search of the whole line for the pid's
// digits would also find them in the addresses, the size or the release time.
std::vector<int> clientsOfLine(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    for (int column = 0; column < 5 && words >> word; ++column) {
    }
    std::vector<int> pids;
    while (words >> word)
        pids.push_back(std::stoi(word));
    return pids;
}

using RegionTest = ServerTest;

// Waits for the start (pipe 0), finds or builds the board, reports 1 when it built it, 2 when
// it found it (pipe 1).
PYM_CHILD_ROLE(boardRacer) {
    SyncPipe go = args.pipe(0), report = args.pipe(1);
    CHILD_EXPECT(go.receive() == 1);
    const int self = pym::platform::currentProcessId();
    auto board = Region<Board>::findOrConstruct("board", [self](Board& b) {
        std::this_thread::sleep_for(100ms);  // the others ask meanwhile
        b.creatorPid = self;
        std::strcpy(b.note, "filled");
    });
    CHILD_EXPECT(board->constructed == 1 && std::strcmp(board->note, "filled") == 0);
    CHILD_EXPECT(board.size() >= sizeof(Board));
    CHILD_EXPECT(board.isNew() == (board->creatorPid == self));
    report.send(board.isNew() ? 1 : 2);
    return 0;
}

TEST_F(RegionTest, OneOfManyRacersConstructsAndEveryOtherSeesItsObject) {
    SyncPipe go;
    std::vector<SyncPipe> reports(4);
    std::vector<ChildProcess> racers;
    for (int i = 0; i < 4; ++i)
        racers.push_back(spawnSelf("boardRacer", {go, reports[i]}));
    for (int i = 0; i < 4; ++i)
        go.send(1);
    int constructors = 0;
    for (auto& report : reports)
        constructors += report.receive() == 1;
    for (auto& racer : racers)
        EXPECT_EQ(racer.wait(), 0);
    EXPECT_EQ(constructors, 1);
}

// Allocates "pending" (never completed) and a completed 16-byte "small"; holds them until told
// (pipes: allocated, done).
PYM_CHILD_ROLE(smallAndPendingAllocator) {
    SyncPipe allocated = args.pipe(0), done = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    CHILD_EXPECT(Pym::allocate("pending", sizeof(Board), &status));
    void* small = Pym::allocate("small", 16, &status);
    CHILD_EXPECT(small && Pym::complete(small) == 0);
    allocated.send(1);
    CHILD_EXPECT(done.receive() == 1);
    return 0;
}

// Each refusal of attach and findOrConstruct, with its status and reason.
PYM_CHILD_ROLE(regionRefusals) {
    struct Case {
        const char* what;
        std::function<void()> call;
        Pym::Status status;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"attach missing", [] { Region<Board>::attach("missing"); }, Pym::doesNotExist,
         "attach 'missing': no region named 'missing'"},
        {"attach pending", [] { Region<Board>::attach("pending"); }, Pym::beingInitialized,
         "region 'pending' is being initialized"},
        {"find pending", [] { Region<Board>::findOrConstruct("pending", 200ms); },
         Pym::beingInitialized, "still being initialized after 200 ms"},
        {"attach small", [] { Region<Board>::attach("small"); }, Pym::exists,
         "holds 16 bytes, fewer than the 1024 of its type"},
        {"find small", [] { Region<Board>::findOrConstruct("small"); }, Pym::exists,
         "region 'small' is smaller than the 1024 bytes asked for"},
        {"long name", [] { Region<Board>::attach(std::string(260, 'n')); }, Pym::callFailed,
         "name longer than 259 bytes"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            std::fprintf(stderr, "%s: no error\n", c.what);
            return 1;
        } catch (const RegionError& e) {
            if (e.status() != c.status || !std::strstr(e.what(), c.words)) {
                std::fprintf(stderr, "%s: %d %s\n", c.what, e.status(), e.what());
                return 1;
            }
        }
    }
    try {
        Region<Board>::attach(std::string("a\0b", 3));
        return 1;
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

TEST_F(RegionTest, AttachAndFindRefuseWhatTheyCannotHandOutWithTheReason) {
    SyncPipe allocated, done;
    ChildProcess allocator = spawnSelf("smallAndPendingAllocator", {allocated, done});
    ASSERT_EQ(allocated.receive(), 1);
    EXPECT_EQ(runSelf("regionRefusals"), 0);
    done.send(1);
    EXPECT_EQ(allocator.wait(), 0);
}

// One reference, given back once by the destructor of the region it was moved to; a throwing
// init passes on, and the region is given back for good.
PYM_CHILD_ROLE(regionLifetime) {
    const std::vector<int> self{pym::platform::currentProcessId()};
    {
        auto board = Region<Board>::findOrConstruct("board", [](Board&) {});
        auto moved = std::move(board);  // one reference, given back once
        CHILD_EXPECT(!board && moved);
        auto lines = dumpLinesOfSize(sizeof(Board));
        CHILD_EXPECT(lines.size() == 1 && clientsOfLine(lines[0]) == self);
    }
    auto lines = dumpLinesOfSize(sizeof(Board));
    CHILD_EXPECT(lines.size() == 1 && clientsOfLine(lines[0]).empty());
    bool passedOn = false;
    try {
        Region<Board>::findOrConstruct("other", [](Board&) { throw std::runtime_error("x"); });
    } catch (const std::runtime_error& e) {
        passedOn = std::strcmp(e.what(), "x") == 0;
    }
    CHILD_EXPECT(passedOn);
    // Given back for good: the next process that asks builds it anew.
    auto other = Region<Board>::findOrConstruct("other", [](Board&) {});
    CHILD_EXPECT(other.isNew() && other->constructed == 1);
    return 0;
}

TEST_F(RegionTest, TheDestructorGivesTheReferenceBackAndAThrowingInitPassesOn) {
    EXPECT_EQ(runSelf("regionLifetime"), 0);
}

// One thread constructs the board slowly; another thread of the same process finds it once it
// is complete. Its wait must not hold back the constructor's complete, which goes through the
// same process's calls.
PYM_CHILD_ROLE(twoThreadsOfOneProcess) {
    CHILD_EXPECT(Pym::initialize() == 0);
    std::atomic<bool> constructing{false}, constructed{false};
    std::thread constructor([&] {
        auto board = Region<Board>::findOrConstruct("threads", [&](Board& b) {
            constructing = true;
            std::this_thread::sleep_for(200ms);
            b.creatorPid = 42;
        });
        constructed = board.isNew();
    });
    while (!constructing)
        std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    auto found = Region<Board>::findOrConstruct("threads", 5000ms);
    CHILD_EXPECT(!found.isNew() && found->creatorPid == 42);
    CHILD_EXPECT(std::chrono::steady_clock::now() - start < 4000ms);
    constructor.join();
    CHILD_EXPECT(constructed);
    return 0;
}

TEST_F(RegionTest, AnotherThreadOfTheConstructingProcessFindsTheBoardOnceComplete) {
    EXPECT_EQ(runSelf("twoThreadsOfOneProcess"), 0);
}

}  // namespace
}  // namespace pymtest
