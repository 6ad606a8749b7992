// operations_test.cpp - the client halves across real processes: first initialisation, mapping
// and address conversion, releases and reclaim, ended clients, names, and many clients at once.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/pym_client_access.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

// The size of a region that fills a default segment (1048576 bytes) whole, with its header.
constexpr std::size_t wholeSegmentRegion = 1048576 - 32;

int mappedSegments() {
    int n = 0;
    for (PymClientAccess* p = PymClientAccessList::s_phead; p; p = p->d_pnext)
        ++n;
    return n;
}

unsigned long long asValue(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

using FirstInitialisationTest = ServerTest;

// Allocates "config", tells its address, and completes it once the other has asked.
PYM_CHILD_ROLE(firstAllocator) {
    SyncPipe allocated = args.pipe(0);
    SyncPipe asked = args.pipe(1);
    SyncPipe completed = args.pipe(2);
    SyncPipe written = args.pipe(3);
    ValuePipe allocatorAddress(args.pipe(4));
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    auto* region = static_cast<char*>(Pym::allocate("config", 256, &status));
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    // Until complete, the allocator itself is told "being initialised" too.
    CHILD_EXPECT(Pym::allocate("config", 256, &status) == nullptr);
    CHILD_EXPECT(status == Pym::beingInitialized);
    std::strcpy(region, "written by the allocator");
    allocatorAddress.send(asValue(region));
    allocated.send(1);
    CHILD_EXPECT(asked.receive() == 1);
    CHILD_EXPECT(Pym::complete(region) == 0);
    completed.send(1);
    CHILD_EXPECT(written.receive() == 1);
    CHILD_EXPECT(std::strcmp(region + 128, "written by the other") == 0);
    return 0;
}

// Asks for "config" while it is being initialised, then attaches it at an address of its own.
PYM_CHILD_ROLE(otherOfTheFirstAllocator) {
    ValuePipe allocatorAddress(args.pipe(0));
    SyncPipe allocated = args.pipe(1);
    SyncPipe asked = args.pipe(2);
    SyncPipe completed = args.pipe(3);
    SyncPipe written = args.pipe(4);
    CHILD_EXPECT(Pym::initialize() == 0);
    // Two runs of one program may map the segment at the same address: occupy the page of the
    // allocator's address here, so the segment lands elsewhere.
    const unsigned long long theirs = allocatorAddress.receive();
    void* page = reinterpret_cast<void*>(theirs & ~0xFFFull);
#if defined(_WIN32)
    ::VirtualAlloc(page, 4096, MEM_RESERVE, PAGE_NOACCESS);
#else
    ::mmap(page, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
#endif
    CHILD_EXPECT(allocated.receive() == 1);
    Pym::Status status = Pym::callFailed;
    std::size_t size = 99;
    CHILD_EXPECT(Pym::attach("config", &size, &status) == nullptr);
    CHILD_EXPECT(status == Pym::beingInitialized);
    CHILD_EXPECT(Pym::allocate("config", 256, &status) == nullptr);
    CHILD_EXPECT(status == Pym::beingInitialized);
    int count = -1;
    CHILD_EXPECT(Pym::query("config", &size, &count, &status) == nullptr);
    CHILD_EXPECT(status == Pym::beingInitialized && count == 1);
    asked.send(1);
    CHILD_EXPECT(completed.receive() == 1);
    auto* region = static_cast<char*>(Pym::attach("config", &size, &status));
    CHILD_EXPECT(region && status == Pym::exists && size == 256);
    CHILD_EXPECT(asValue(region) != theirs);
    CHILD_EXPECT(std::strcmp(region, "written by the allocator") == 0);
    std::strcpy(region + 128, "written by the other");
    written.send(1);
    // A third look by allocate: the same memory, status exists.
    CHILD_EXPECT(Pym::allocate("config", 16, &status) == region);
    CHILD_EXPECT(status == Pym::exists);
    return 0;
}

TEST_F(FirstInitialisationTest, OthersHearBeingInitialisedThenShareTheBytesAtTheirOwnAddresses) {
    SyncPipe allocated, asked, completed, written;
    ValuePipe allocatorAddress;
    ChildProcess allocator =
        spawnSelf("firstAllocator", {allocated, asked, completed, written, allocatorAddress});
    ChildProcess other = spawnSelf("otherOfTheFirstAllocator",
                                   {allocatorAddress, allocated, asked, completed, written});
    EXPECT_EQ(allocator.wait(), 0);
    EXPECT_EQ(other.wait(), 0);
}

using MappingTest = ServerTest;

// Allocates and completes two regions that need a segment each, and keeps them until told.
PYM_CHILD_ROLE(segmentOwner) {
    SyncPipe ready = args.pipe(0);
    SyncPipe done = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    // Too large for one segment together: they land in two.
    for (const char* name : {"map.a", "map.b"}) {
        auto* region = static_cast<char*>(Pym::allocate(name, 600000, &status));
        CHILD_EXPECT(region && status == Pym::doesNotExist);
        std::strcpy(region, name);
        CHILD_EXPECT(Pym::complete(region) == 0);
    }
    CHILD_EXPECT(mappedSegments() == 2);
    ready.send(1);
    CHILD_EXPECT(done.receive() == 1);
    return 0;
}

// Queries the owner's regions (mapping nothing), then reaches both through access and attach.
PYM_CHILD_ROLE(queryThenAccess) {
    CHILD_EXPECT(Pym::initialize() == 0);
    std::size_t size = 0;
    int count = 0;
    Pym::Status status = Pym::callFailed;
    CHILD_EXPECT(Pym::query("map.a", &size, &count, &status) == nullptr);
    CHILD_EXPECT(status == Pym::exists && size == 600000 && count == 1);
    CHILD_EXPECT(mappedSegments() == 0);

    CHILD_EXPECT(Pym::access("map.", &status) == 0);
    CHILD_EXPECT(status == Pym::exists);
    CHILD_EXPECT(mappedSegments() == 2);
    for (const char* name : {"map.a", "map.b"}) {
        auto* region = static_cast<char*>(Pym::query(name, &size, &count, &status));
        CHILD_EXPECT(region && std::strcmp(region, name) == 0 && count == 2);
        CHILD_EXPECT(Pym::attach(name, &size, &status) == region);
    }
    CHILD_EXPECT(mappedSegments() == 2);
    // A prefix that matches nothing: 0, and the status the client cleared.
    CHILD_EXPECT(Pym::access("none.", &status) == 0);
    CHILD_EXPECT(status == Pym::doesNotExist);
    return 0;
}

TEST_F(MappingTest, QueryMapsNothingAccessMapsEveryMatchingSegmentAttachThenMapsNothingNew) {
    SyncPipe ready, done;
    ChildProcess owner = spawnSelf("segmentOwner", {ready, done});
    ASSERT_EQ(ready.receive(), 1);
    EXPECT_EQ(runSelf("queryThenAccess"), 0);
    done.send(1);
    EXPECT_EQ(owner.wait(), 0);
}

// Allocates two small regions: one segment mapped.
PYM_CHILD_ROLE(twoRegionsOfOneSegment) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* a = Pym::allocate("one", 100, &status);
    void* b = Pym::allocate("two", 100, &status);
    CHILD_EXPECT(a && b && a != b);
    CHILD_EXPECT(mappedSegments() == 1);
    return 0;
}

TEST_F(MappingTest, TwoRegionsOfOneSegmentMapItOnce) {
    EXPECT_EQ(runSelf("twoRegionsOfOneSegment"), 0);
}

using ReleaseTest = ServerTest;

// Allocates, completes and releases "kept" under a memory time-out of an hour.
PYM_CHILD_ROLE(releaserOfKept) {
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::memoryTimeout(3600) == 0);
    Pym::Status status;
    auto* region = static_cast<char*>(Pym::allocate("kept", 64, &status));
    CHILD_EXPECT(region);
    std::strcpy(region, "old contents");
    CHILD_EXPECT(Pym::complete(region) == 0);
    CHILD_EXPECT(Pym::release(static_cast<void*>(region)) == 0);
    return 0;
}

// Needs a whole segment, then finds "kept" with its old contents.
PYM_CHILD_ROLE(finderOfKept) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    // Needs a whole segment: the released region is not reclaimed for it.
    CHILD_EXPECT(Pym::allocate("large", wholeSegmentRegion, &status) != nullptr);
    auto* region = static_cast<char*>(Pym::allocate("kept", 64, &status));
    CHILD_EXPECT(region && status == Pym::exists);
    CHILD_EXPECT(std::strcmp(region, "old contents") == 0);
    return 0;
}

TEST_F(ReleaseTest, ReleasedRegionComesBackWithItsContentsWhileTheTimeOutHolds) {
    EXPECT_EQ(runSelf("releaserOfKept"), 0);
    EXPECT_EQ(runSelf("finderOfKept"), 0);
}

// Allocates, completes and releases "old".
PYM_CHILD_ROLE(releaserOfOld) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("old", 64, &status);
    CHILD_EXPECT(region && Pym::complete(region) == 0);
    CHILD_EXPECT(Pym::release("old") == 0);
    return 0;
}

// Needs a whole segment: "old", released longer ago than the time-out, is gone.
PYM_CHILD_ROLE(reclaimerOfOld) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    CHILD_EXPECT(Pym::allocate("large", wholeSegmentRegion, &status) != nullptr);
    std::size_t size;
    int count;
    CHILD_EXPECT(Pym::query("old", &size, &count, &status) == nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    return 0;
}

TEST_F(ReleaseTest, TimedReclaimFreesARegionReleasedLongerAgoThanTheTimeOut) {
    EXPECT_EQ(runSelf("releaserOfOld"), 0);
    pym::platform::sleepMs(1100);  // the memory time-out is 0 seconds: now it has passed
    EXPECT_EQ(runSelf("reclaimerOfOld"), 0);
}

// Holds "keep" and tries releases and completions of addresses in no mapped segment.
PYM_CHILD_ROLE(holderOfKeep) {
    SyncPipe tried = args.pipe(0);
    SyncPipe checked = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* region = static_cast<char*>(Pym::allocate("keep", 64, &status));
    CHILD_EXPECT(region);
    std::strcpy(region, "still here");
    CHILD_EXPECT(Pym::complete(region) == 0);
    char local[4];
    CHILD_EXPECT(Pym::releaseNow(static_cast<void*>(nullptr)) == -1);
    CHILD_EXPECT(Pym::releaseNow(static_cast<void*>(local)) == -1);
    CHILD_EXPECT(Pym::release(static_cast<void*>(local)) == -1);
    CHILD_EXPECT(Pym::complete(static_cast<void*>(nullptr)) == -1);
    CHILD_EXPECT(Pym::complete(local) == -1);
    tried.send(1);
    CHILD_EXPECT(checked.receive() == 1);
    return 0;
}

// Needs a whole segment, then still finds "keep" whole.
PYM_CHILD_ROLE(finderOfKeep) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    CHILD_EXPECT(Pym::allocate("large", wholeSegmentRegion, &status) != nullptr);
    std::size_t size;
    auto* region = static_cast<char*>(Pym::attach("keep", &size, &status));
    CHILD_EXPECT(region && std::strcmp(region, "still here") == 0);
    return 0;
}

TEST_F(ReleaseTest, AddressesInNoMappedSegmentReleaseAndCompleteNothing) {
    SyncPipe tried, checked;
    ChildProcess holder = spawnSelf("holderOfKeep", {tried, checked});
    ASSERT_EQ(tried.receive(), 1);
    // Had "keep" been released at once (the server reads a 0 address as the empty prefix), this
    // would reclaim it.
    EXPECT_EQ(runSelf("finderOfKeep"), 0);
    checked.send(1);
    EXPECT_EQ(holder.wait(), 0);
}

using EndedClientTest = ServerTest;

// Holds a completed region and one never completed, until killed.
PYM_CHILD_ROLE(victimWithRegions) {
    SyncPipe ready = args.pipe(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* shared = Pym::allocate("shared", 64, &status);
    CHILD_EXPECT(shared && Pym::complete(shared) == 0);
    // Allocated and never completed: must not stay "being initialised" after the end.
    CHILD_EXPECT(Pym::allocate("unfinished", 64, &status) != nullptr);
    ready.send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// True once the server has found the victim's end: its share of "shared" counts for nothing
// and "unfinished", which it held alone, has been released. The end is found by the server's
// watch of its clients and the regions held alone are released in slices between requests, so
// neither need have happened by the first request after the kill; this asks again, up to a
// generous bound.
static bool victimIsDropped(void* shared) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::size_t size;
        int count = 0;
        Pym::Status status;
        const bool sharedHasOne = Pym::query("shared", &size, &count, &status) == shared &&
                                  status == Pym::exists && count == 1;
        const bool unfinishedIsGone = Pym::query("unfinished", &size, &count, &status) == nullptr &&
                                      status == Pym::doesNotExist;
        if (sharedHasOne && unfinishedIsGone)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pym::platform::sleepMs(5);
    }
}

// Shares the victim's region and sees the victim dropped once the server has found its end.
PYM_CHILD_ROLE(survivorOfTheVictim) {
    SyncPipe attached = args.pipe(0);
    SyncPipe killed = args.pipe(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    std::size_t size;
    Pym::Status status;
    auto* shared = static_cast<char*>(Pym::attach("shared", &size, &status));
    CHILD_EXPECT(shared && status == Pym::exists);
    int count = 0;
    CHILD_EXPECT(Pym::query("shared", &size, &count, &status) == shared && count == 2);
    attached.send(1);
    CHILD_EXPECT(killed.receive() == 1);
    CHILD_EXPECT(victimIsDropped(shared));
    // The victim's end leaves the survivor's share whole.
    CHILD_EXPECT(Pym::query("shared", &size, &count, &status) == shared);
    CHILD_EXPECT(status == Pym::exists && count == 1);
    // Never initialised: nobody is handed its bytes, and the next allocator initialises it.
    CHILD_EXPECT(Pym::attach("unfinished", &size, &status) == nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::query("unfinished", &size, &count, &status) == nullptr);
    CHILD_EXPECT(status == Pym::doesNotExist);
    auto* unfinished = static_cast<char*>(Pym::allocate("unfinished", 64, &status));
    CHILD_EXPECT(unfinished && status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::complete(unfinished) == 0);
    CHILD_EXPECT(Pym::attach("unfinished", &size, &status) == unfinished);
    CHILD_EXPECT(status == Pym::exists);
    return 0;
}

TEST_F(EndedClientTest, AKilledClientsRegionsAreReleasedAndOthersKeepTheirs) {
    SyncPipe ready;
    ChildProcess victim = spawnSelf("victimWithRegions", {ready});
    ASSERT_EQ(ready.receive(), 1);
    SyncPipe attached, killed;
    ChildProcess survivor = spawnSelf("survivorOfTheVictim", {attached, killed});
    ASSERT_EQ(attached.receive(), 1);
    victim.kill();
    killed.send(1);
    EXPECT_EQ(survivor.wait(), 0);
}

// Reserves "batch" and stays until killed.
PYM_CHILD_ROLE(victimWithReservation) {
    SyncPipe reserved = args.pipe(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    CHILD_EXPECT(Pym::startAllocations("batch", &status) == 0 && status == Pym::doesNotExist);
    reserved.send(1);
    for (;;)
        pym::platform::sleepMs(1000);
}

// Finds "batch" reserved by another.
PYM_CHILD_ROLE(reserverWhileHeld) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    CHILD_EXPECT(Pym::startAllocations("batch", &status) == 0);
    CHILD_EXPECT(status == Pym::beingInitialized);
    CHILD_EXPECT(Pym::finishAllocations("batch") == -1);
    return 0;
}

// Finds "batch" free once its holder was killed.
PYM_CHILD_ROLE(reserverAfterTheEnd) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status = Pym::callFailed;
    CHILD_EXPECT(Pym::startAllocations("batch", &status) == 0);
    CHILD_EXPECT(status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::finishAllocations("batch") == 0);
    return 0;
}

TEST_F(EndedClientTest, AKilledClientsReservationIsDropped) {
    SyncPipe reserved;
    ChildProcess victim = spawnSelf("victimWithReservation", {reserved});
    ASSERT_EQ(reserved.receive(), 1);
    EXPECT_EQ(runSelf("reserverWhileHeld"), 0);
    victim.kill();
    EXPECT_EQ(runSelf("reserverAfterTheEnd"), 0);
}

using NameTest = ServerTest;

// A 259-character name travels whole; a longer one is refused without a request.
PYM_CHILD_ROLE(longNameClient) {
    CHILD_EXPECT(Pym::initialize() == 0);
    const std::string longest(259, 'n');
    const std::string tooLong(260, 'n');
    Pym::Status status = Pym::exists;
    void* region = Pym::allocate(longest.c_str(), 16, &status);
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    CHILD_EXPECT(Pym::complete(region) == 0);
    std::size_t size = 1;
    CHILD_EXPECT(Pym::attach(longest.c_str(), &size, &status) == region);

    CHILD_EXPECT(Pym::allocate(tooLong.c_str(), 16, &status) == nullptr);
    CHILD_EXPECT(status == Pym::callFailed);
    CHILD_EXPECT(Pym::attach(tooLong.c_str(), &size, &status) == nullptr);
    CHILD_EXPECT(status == Pym::callFailed && size == 0);
    CHILD_EXPECT(Pym::release(tooLong.c_str()) == -1);
    CHILD_EXPECT(Pym::startAllocations(tooLong.c_str(), &status) == -1);
    CHILD_EXPECT(Pym::dump(tooLong.c_str()) == -1);
    // Had it been cut to 259 characters, it would have reached the region above.
    int count = 0;
    CHILD_EXPECT(Pym::query(longest.c_str(), &size, &count, &status) == region);
    CHILD_EXPECT(count == 1 && status == Pym::exists);
    return 0;
}

TEST_F(NameTest, A259CharacterNameTravelsWholeALongerOneIsRefusedAndNothingSent) {
    EXPECT_EQ(runSelf("longNameClient"), 0);
}

using ManyClientsTest = ServerTest;

// Client `p`: attaches or allocates overlapping counters `cycles` times, adding one each time.
PYM_CHILD_ROLE(counterCycler) {
    const int p = static_cast<int>(args.number(0));
    const int cycles = static_cast<int>(args.number(1));
    const int names = static_cast<int>(args.number(2));
    CHILD_EXPECT(Pym::initialize() == 0);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::string name = "counter." + std::to_string((p + cycle) % names);
        Pym::Status status = Pym::callFailed;
        void* region = nullptr;
        for (int attempt = 0; !region && attempt < 10000; ++attempt) {
            region = (cycle % 2) ? Pym::allocate(name.c_str(), 64, &status)
                                 : Pym::attach(name.c_str(), nullptr, &status);
            if (region && status == Pym::doesNotExist) {
                std::memset(region, 0, 64);
                CHILD_EXPECT(Pym::complete(region) == 0);
            } else if (!region) {
                CHILD_EXPECT(status == Pym::beingInitialized || status == Pym::doesNotExist);
                if (status == Pym::doesNotExist) {
                    region = Pym::allocate(name.c_str(), 64, &status);
                    if (region && status == Pym::doesNotExist) {
                        std::memset(region, 0, 64);
                        CHILD_EXPECT(Pym::complete(region) == 0);
                    }
                }
                if (!region)
                    pym::platform::sleepMs(1);
            }
        }
        CHILD_EXPECT(region);
        std::atomic_ref<int>(*static_cast<int*>(region)).fetch_add(1);
        CHILD_EXPECT(Pym::release(region) == 0);
    }
    return 0;
}

// Adds the counters up: every update of every cycler must be there.
PYM_CHILD_ROLE(counterSummer) {
    const int names = static_cast<int>(args.number(0));
    const int expectedTotal = static_cast<int>(args.number(1));
    CHILD_EXPECT(Pym::initialize() == 0);
    int total = 0;
    for (int n = 0; n < names; ++n) {
        Pym::Status status;
        std::string name = "counter." + std::to_string(n);
        void* region = Pym::attach(name.c_str(), nullptr, &status);
        CHILD_EXPECT(region && status == Pym::exists);
        total += *static_cast<int*>(region);
    }
    CHILD_EXPECT(total == expectedTotal);
    return 0;
}

TEST_F(ManyClientsTest, EightProcessesCyclingOnOverlappingNamesLoseNoUpdate) {
    constexpr int processes = 8;
    constexpr int cycles = 300;
    constexpr int names = 5;
    std::vector<ChildProcess> children;
    for (int p = 0; p < processes; ++p)
        children.push_back(spawnSelf("counterCycler", {p, cycles, names}));
    for (auto& child : children)
        EXPECT_EQ(child.wait(60000), 0);
    EXPECT_EQ(runSelf("counterSummer", {names, processes * cycles}), 0);
}

}  // namespace
}  // namespace pymtest

namespace pymtest {
namespace {

using TraceTest = ServerTest;

// Calls client halves with a trace of its own at full level, into the file given.
PYM_CHILD_ROLE(tracingClient) {
    const std::string file = args.text(0);
    CHILD_EXPECT(Pym::initialize() == 0);
    OruTrace trace;
    trace.d_pfile = std::fopen(file.c_str(), "w");
    trace.d_maxLevel = 4;
    trace.d_defaultLevel = 4;
    setOruTrace(&trace);
    std::size_t size;
    Pym::Status status;
    Pym::attach("missing", &size, &status);
    Pym::memoryTimeout(0);
    Pym::serverTimeout(0);
    Pym::release("gone.");
    setOruTrace(nullptr);
    std::fclose(trace.d_pfile);
    return 0;
}

TEST_F(TraceTest, ClientHalvesTraceEntryAndResultUnderTheirOwnLabels) {
    const std::string file = makeTempDir("trace") + "/trace.log";
    ASSERT_EQ(runSelf("tracingClient", {file}), 0);
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    struct Expected {
        const char* label;
        const char* message;
    };
    const Expected expected[] = {
        {"Pym::attach(char*,size_t*,Pym::Status*)", "client: entering: name = 'missing'"},
        {"Pym::attach(char*,size_t*,Pym::Status*)", "client: returning NULL"},
        {"Pym::memoryTimeout(int)", "client: entering: timeout = 0"},
        {"Pym::memoryTimeout(int)", "client: returning rc = 0"},
        {"Pym::serverTimeout(int)", "entering (client side)"},
        {"Pym::serverTimeout(int)", "returning rc = -1"},
        {"Pym::release(char*)", "client: entering: prefix = 'gone.'"},
        {"Pym::release(char*)", "client: returning rc = 0"},
    };
    for (const Expected& e : expected) {
        bool isFound = false;
        for (const std::string& line : lines)
            isFound = isFound || (line.find(std::string(" pym ") + e.label + " " + e.message) !=
                                  std::string::npos);
        EXPECT_TRUE(isFound) << e.label << " " << e.message;
    }
}

}  // namespace
}  // namespace pymtest
