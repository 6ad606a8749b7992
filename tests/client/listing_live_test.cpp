// listing_live_test.cpp - the listing for tools across real processes: while a listing of many
// regions is written, slice by slice, another client's requests are served and change the
// store, and the listing still tells each region at most once and every region that stood
// throughout exactly once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvanepym/pym.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

// The name of held region `i`: long, and of bytes the listing escapes each as three, so that
// each record costs the server microseconds and a listing of a few thousand takes many slices.
std::string heldName(int i) {
    return "held." + std::to_string(i) + std::string(240, ' ');
}
std::string heldNameListed(int i) {
    std::string name = "held." + std::to_string(i);
    for (int k = 0; k < 240; ++k)
        name += "%20";
    return name;
}

// Allocates heldName(i) for the count given, says so, and holds them until told.
PYM_CHILD_ROLE(listedHolder) {
    const int count = static_cast<int>(args.number(0));
    SyncPipe ready = args.pipe(1);
    SyncPipe stop = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    CHILD_EXPECT(Pym::memoryTimeout(3600) >= 0);  // no reclaim frees anything meanwhile
    Pym::Status status;
    for (int i = 0; i < count; ++i) {
        void* p = Pym::allocate(heldName(i).c_str(), 32, &status);
        CHILD_EXPECT(p && status == Pym::doesNotExist && Pym::complete(p) == 0);
    }
    ready.send(1);
    CHILD_EXPECT(stop.receive() == 1);
    return 0;
}

// Changes the store back to back until told, one request a change: a new region
// "churn.<k>" for k = 0, 1, ... (left being initialised), at most `limit` of them. Once the
// allocate of churn.<k> is answered it writes k + 1 into the region "churned", so a reader of
// that word knows that no churn.<k> above it has been asked for yet but the next.
PYM_CHILD_ROLE(listedChurner) {
    const std::uint32_t limit = static_cast<std::uint32_t>(args.number(0));
    SyncPipe ready = args.pipe(1);
    SyncPipe stop = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* churned = static_cast<std::uint32_t*>(Pym::allocate("churned", 4, &status));
    CHILD_EXPECT(churned && Pym::complete(churned) == 0);
    for (std::uint32_t k = 0; k < limit; ++k) {
        CHILD_EXPECT(Pym::allocate(("churn." + std::to_string(k)).c_str(), 16, &status));
        std::atomic_ref<std::uint32_t>(*churned).store(k + 1);
        if (k == 16)
            ready.send(1);
        if (stop.receive(0) == 1)
            return 0;
    }
    return stop.receive() == 1 ? 0 : 1;
}

// Lists the store until one listing shows that the churner was served while it was written,
// twenty tries at most: a churner's name listed that was asked for only after the listing had
// begun (a thread of this process reads the churner's count once the listing's file is there,
// which the server creates as it begins), or one missing below a listed one, which no one
// instant's store shows. Each listing is checked: every held region exactly once, no region
// twice, segments in range, the end line's counts right.
PYM_CHILD_ROLE(listingReader) {
    const int held = static_cast<int>(args.number(0));
    const std::string dir = args.text(1);
    CHILD_EXPECT(Pym::initialize() == 0);
    std::size_t size = 0;
    Pym::Status status;
    auto* churned = static_cast<std::uint32_t*>(Pym::attach("churned", &size, &status));
    CHILD_EXPECT(churned);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string path = dir + "/listing" + std::to_string(attempt);
        // Once the file is there, churn.<counted> (answered, maybe not yet counted) may be
        // listed by a listing that serves nobody meanwhile, no later one.
        std::atomic<long> counted{-1};
        std::atomic<bool> isListed{false};
        std::thread watcher([&] {
            std::error_code ignored;
            while (!isListed.load() && !std::filesystem::exists(path, ignored))
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (!isListed.load())
                counted.store(std::atomic_ref<std::uint32_t>(*churned).load());
        });
        const int rc = Pym::listing(path.c_str());
        isListed.store(true);
        watcher.join();
        CHILD_EXPECT(rc == 0);
        std::ifstream in(path);
        int segments = 0, regions = 0;
        std::set<long> rounds;
        std::map<std::string, int> named;
        std::set<std::pair<std::string, std::string>> seen;
        std::vector<std::string> end;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> r;
            for (std::string word; words >> word;)
                r.push_back(word);
            if (r.empty())
                continue;
            if (r[0] == "segment") {
                ++segments;
            } else if (r[0] == "region" || r[0] == "removed") {
                CHILD_EXPECT(r.size() == 8);
                ++regions;
                CHILD_EXPECT(std::stoi(r[1]) >= -1 && std::stoi(r[1]) < segments);
                CHILD_EXPECT(seen.insert({r[7], r[2]}).second);
                if (r[0] != "region")
                    continue;
                CHILD_EXPECT(++named[r[7]] == 1);
                if (r[7].rfind("churn.", 0) == 0)
                    rounds.insert(std::stol(r[7].substr(6)));
            } else if (r[0] == "end") {
                end = r;
            }
        }
        CHILD_EXPECT(end.size() == 4);
        CHILD_EXPECT(end[1] == std::to_string(segments) && end[2] == std::to_string(regions));
        for (int i = 0; i < held; ++i)
            CHILD_EXPECT(named[heldNameListed(i)] == 1);
        std::remove(path.c_str());
        const long last = rounds.empty() ? -1 : *rounds.rbegin();
        const long missing = last + 1 - static_cast<long>(rounds.size());
        std::fprintf(stderr,
                     "listing %d: %d records, the churner's names to %ld (%ld counted as the "
                     "listing began), %ld missing\n",
                     attempt, regions, last, counted.load(), missing);
        if ((counted.load() >= 0 && last > counted.load()) || missing > 0)
            return 0;
    }
    std::fprintf(stderr, "no listing saw another client served while it was written\n");
    return 1;
}

using ListingLiveTest = ServerTest;

TEST_F(ListingLiveTest, AListingInSlicesLetsOthersChangeTheStoreAndListsEachRegionAtMostOnce) {
    constexpr int held = 3000;
    SyncPipe holderReady, holderStop, churnerReady, churnerStop;
    ChildProcess holder = spawnSelf("listedHolder", {held, holderReady, holderStop});
    ASSERT_EQ(holderReady.receive(60000), 1);
    ChildProcess churner = spawnSelf("listedChurner", {100000, churnerReady, churnerStop});
    ASSERT_EQ(churnerReady.receive(), 1);
    EXPECT_EQ(runSelf("listingReader", {held, makeTempDir("listing")}, 60000), 0);
    churnerStop.send(1);
    holderStop.send(1);
    EXPECT_EQ(churner.wait(), 0);
    EXPECT_EQ(holder.wait(), 0);
}

}  // namespace
}  // namespace pymtest
