// listing_test.cpp - the listing the server writes for tools: its exact lines, names escaped
// so that none can break them, a file that is new and the account's alone, and the listing
// written in slices: the same lines however it is cut, what it tells of a store that changes
// between slices, and whose listing a slice may go on with.
// Permission bits and symbolic links are looked at the Linux way.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "requests/pym_listing.h"
#include "requests/pym_request.h"
#include "requests/requests_fixture.h"
#include "store/pym_removed_list.h"

namespace pymtest {
namespace {

class ListingTest : public RequestsTest {
  protected:
    /// Asks for a listing into a fresh file; its text, or "rc -1" when the request failed.
    std::string listing() {
        const std::string path = scratchPath("listing" + std::to_string(d_count++));
        PymAllIpcParms b = serve(block(PymAllIpcParms::opListing, path.c_str()));
        if (b.header.rc != 0)
            return "rc " + std::to_string(b.header.rc);
        return readFile(path);
    }
    static std::string serverLine(int memoryTimeout = 0) {
        char line[96];
        std::snprintf(line, sizeof line, "server %d %d -1 1700000000\n",
                      pym::platform::currentProcessId(), memoryTimeout);
        return line;
    }
    static std::string hex(const void* address) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(address));
        return text;
    }
    /// Asks for a listing into a fresh file and for slice after slice while the server answers
    /// that more is to come, calling `between(slice)` before each next one; its text, or "rc N"
    /// for a request that failed. The number of slices goes to *pslices.
    template <class Between>
    std::string slicedListing(Between between, int* pslices = nullptr) {
        const std::string path = scratchPath("listing" + std::to_string(d_count++));
        PymAllIpcParms b = serve(block(PymAllIpcParms::opListing, path.c_str()));
        int slices = 1;
        for (; b.header.rc == 1; ++slices) {
            EXPECT_EQ(b.listing.listingMark, b.listing.listing ^ PymListingParms::continueMark);
            between(slices);
            b = serve(b);
        }
        if (pslices)
            *pslices = slices;
        if (b.header.rc != 0)
            return "rc " + std::to_string(b.header.rc);
        return readFile(path);
    }
    void TearDown() override {
        pym::requests::limitListingSlices(0);
        pym::requests::dropListings();
        pym::requests::noteRequester(0);
        RequestsTest::TearDown();
    }
    int d_count = 0;
};

/// The words of each line of a listing.
std::vector<std::vector<std::string>> recordsOf(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> record;
        for (std::string word; words >> word;)
            record.push_back(word);
        records.push_back(record);
    }
    return records;
}

TEST_F(ListingTest, AFreshServerListsItselfAndNothingElse) {
    EXPECT_EQ(listing(), "norvanepym listing 1\n" + serverLine() + "end 0 0 0\n");
}

TEST_F(ListingTest, EveryRecordInOrder) {
    const int pid = pym::platform::currentProcessId();  // a process that runs, so it stays
    const std::string pidText = std::to_string(pid);
    ASSERT_NE(create("a", 100, pid), 0u);
    serve(names(PymAllIpcParms::opStartAllocations, "job", pid));
    Pym::s_memoryTimeout = 60;
    PymAllocationBlock* pblock = pym::store::blockList().getHead();
    const std::uint32_t header = PymSubAllocation::headerSize;
    const std::uint32_t segment = pblock->getSize();
    // What the region holds: the request, rounded up to the data alignment of this build.
    const auto held = static_cast<std::uint32_t>(PymSubAllocation::carvedSize(100));
    const std::string expected =
        "norvanepym listing 1\n" + serverLine(60) +
        "segment 0 " + hex(pblock->getAddress()) + " " + std::to_string(segment) + " " +
        std::to_string(segment - 2 * header - held) + " " +
        std::to_string(segment - 2 * header - held) + " 1 " + pidText + "\n" + "region 0 " +
        hex(pblock->getAddress()) + " " + std::to_string(held) + " 100 0 " + pidText + " a\n" +
        "reservation " + pidText +
        " job\n" + "end 1 1 1\n";
    EXPECT_EQ(listing(), expected);
}

TEST_F(ListingTest, NamesAreEscapedSoThatEachRecordStaysOneLineOfWords) {
    struct Case {
        const char* name;
        const char* written;
    };
    const Case cases[] = {
        {"evil\nClient Pids: 1 2 3", "evil%0AClient%20Pids:%201%202%203"},
        {"tab\there", "tab%09here"},
        {"100%", "100%25"},
        {"\xff\xfe", "%FF%FE"},
        {"gr\xc3\xb6\xc3\x9f" "e", "gr%C3%B6%C3%9Fe"},
        {"~!", "~!"},
        {"\x7f\x01", "%7F%01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        pym::store::reset();
        pym::store::setClock(&fakeClock);
        // The region's client lives through the test on every system: this process.
        const int client = pym::platform::currentProcessId();
        ASSERT_NE(create(c.name, 8, client), 0u);
        serve(names(PymAllIpcParms::opStartAllocations, c.name, 2));
        const std::string text = listing();
        std::string written = c.written;
        written.append("\n");
        const std::string record = std::string(" ").append(std::to_string(client)).append(" ");
        EXPECT_NE(text.find(record + written), std::string::npos) << text;
        EXPECT_NE(text.find("reservation 2 " + written), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    }
}

TEST_F(ListingTest, ANameOf259BytesComesWhole) {
    const std::string name(259, 'n');
    ASSERT_NE(create(name.c_str(), 1, 1), 0u);
    EXPECT_NE(listing().find(" " + name + "\nend"), std::string::npos);
}

#if !defined(_WIN32)
TEST_F(ListingTest, TheFileIsNewAndTheAccountsAlone) {
    const std::string path = scratchPath("private");
    PymAllIpcParms b = serve(block(PymAllIpcParms::opListing, path.c_str()));
    ASSERT_EQ(b.header.rc, 0);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Nothing that stands at the path is written over or followed.
    const std::string target = scratchPath("target");
    std::ofstream(target) << "keep";
    const std::string link = scratchPath("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const std::string& taken : {path, target, link}) {
        EXPECT_EQ(serve(block(PymAllIpcParms::opListing, taken.c_str())).header.rc, -1) << taken;
    }
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_EQ(serve(block(PymAllIpcParms::opListing, (path + "/missing/x").c_str())).header.rc,
              -1);
}
#endif

TEST_F(ListingTest, HeadersAClientWritesOverChangeNothingListed) {
    const PymAddressWord first = create("a", 16, 1);
    ASSERT_NE(create("b", 16, 1), 0u);
    const std::string before = listing();
    // A client scribbles over both headers: chains, sizes, times and reference words.
    PymAllocationBlock* pblock = pym::store::blockList().getHead();
    unsigned char* header = reinterpret_cast<unsigned char*>(first) - PymSubAllocation::headerSize;
    std::memset(header, 0xA5, PymSubAllocation::headerSize);
    std::memset(reinterpret_cast<unsigned char*>(first) + 16, 0x5A, PymSubAllocation::headerSize);
    ASSERT_TRUE(pblock->contains(first));
    EXPECT_EQ(listing(), before);
}

// A store of several segments, named regions in every bucket, removed regions still held and
// reservations, listed in slices cut after every number of records from one to all: the lines
// are the same each time, those of a listing written in one go.
TEST_F(ListingTest, TheListingIsTheSameHoweverItIsCutIntoSlices) {
    PymAllocationBlockList::s_defaultSegmentSize = 64 * 1024;
    for (int i = 0; i < 3000; ++i)
        ASSERT_NE(create(("n." + std::to_string(i)).c_str(), 40 + i % 50, d_self), 0u);
    for (int i = 0; i < 3000; i += 150) {
        PymAllIpcParms b = block(PymAllIpcParms::opRemove, ("n." + std::to_string(i)).c_str());
        b.remove.isPrefix = 0;
        b.remove.pid = d_self;
        ASSERT_EQ(serve(b).remove.rc, 0);
    }
    for (int i = 0; i < 100; ++i)
        names(PymAllIpcParms::opStartAllocations, ("job." + std::to_string(i)).c_str(), d_self);
    ASSERT_GT(pym::store::removedList().size(), 10u);

    pym::requests::limitListingSlices(1u << 30);  // time alone ends a slice
    int slices = 0;
    const std::string whole = slicedListing([](int) {}, &slices);
    const std::vector<std::string> end = recordsOf(whole).back();
    ASSERT_EQ(end.size(), 4u) << whole.substr(whole.size() - 200);
    EXPECT_EQ(end[0], "end");
    EXPECT_GE(std::stoi(end[1]), 3);  // segments
    EXPECT_EQ(end[2], "3000");        // 2980 named, 20 removed
    EXPECT_EQ(end[3], "100");
    for (std::size_t records : {1u, 31u, 32u, 33u, 1000u, 2999u, 5000u}) {
        SCOPED_TRACE(records);
        pym::requests::limitListingSlices(records);
        EXPECT_EQ(slicedListing([](int) {}, &slices), whole);
        // A slice ends after a batch of 32 named records.
        const std::size_t perSlice = (records + 31) / 32 * 32;
        EXPECT_GE(slices, static_cast<int>(3000 / perSlice));
    }
    EXPECT_EQ(pym::requests::listingsInProgress(), 0u);
}

// Between the slices of a listing the store changes under it: names removed (among them those
// a slice would have gone on from), removed while held, freed, made anew, added, and a segment
// made. Every region that stands throughout is listed exactly once, a removed one still held
// as removed; no region twice, by its name or as removed too; none of a segment not listed.
TEST_F(ListingTest, AStoreChangedBetweenSlicesListsEachRegionAtMostOnceAndTheUnchangedOnesOnce) {
    PymAllocationBlockList::s_defaultSegmentSize = 64 * 1024;
    const auto nameOf = [](int i) { return "n." + std::to_string(i); };
    const auto removeName = [&](const std::string& name) {
        PymAllIpcParms b = block(PymAllIpcParms::opRemove, name.c_str());
        b.remove.isPrefix = 0;
        b.remove.pid = d_self;
        return serve(b).remove.rc;
    };
    std::map<std::string, PymAddressWord> addresses;
    for (int i = 0; i < 3000; ++i)
        addresses[nameOf(i)] = create(nameOf(i).c_str(), 48, d_self);
    std::set<std::string> removedBefore, unchanged;
    std::vector<std::string> toChange;
    for (int i = 0; i < 3000; ++i) {
        if (i % 100 == 7) {
            ASSERT_EQ(removeName(nameOf(i)), 0);  // held: removed, not freed
            removedBefore.insert(nameOf(i));
        } else if (i % 3 == 0) {
            toChange.push_back(nameOf(i));
        } else {
            unchanged.insert(nameOf(i));
        }
    }
    std::shuffle(toChange.begin(), toChange.end(), std::mt19937(7));
    // Reservations: every other one is given up while the listing is written, more are made.
    std::set<std::string> keptReservations;
    std::vector<std::string> givenUp;
    for (int i = 0; i < 240; ++i) {
        const std::string name = "r." + std::to_string(i);
        names(PymAllIpcParms::opStartAllocations, name.c_str(), d_self);
        (i % 2 == 0 ? givenUp.push_back(name) : static_cast<void>(keptReservations.insert(name)));
    }
    std::shuffle(givenUp.begin(), givenUp.end(), std::mt19937(11));

    pym::requests::limitListingSlices(32);
    std::size_t next = 0;
    int added = 0, slices = 0;
    const std::string text = slicedListing(
        [&](int slice) {
            for (int k = 0; k < 12 && next < toChange.size(); ++k, ++next) {
                const std::string& name = toChange[next];
                const PymAddressWord address = addresses[name];
                switch (next % 4) {
                    case 0:  // removed while held
                        EXPECT_EQ(removeName(name), 0);
                        break;
                    case 1:  // released, then removed: freed
                        release(PymAllIpcParms::opRelease, address, "", d_self);
                        EXPECT_EQ(removeName(name), 0);
                        break;
                    case 2:  // removed while held, then let go: freed from the removed ones
                        EXPECT_EQ(removeName(name), 0);
                        release(PymAllIpcParms::opRelease, address, "", d_self);
                        break;
                    case 3:  // removed, and a new region of the name
                        release(PymAllIpcParms::opRelease, address, "", d_self);
                        EXPECT_EQ(removeName(name), 0);
                        EXPECT_NE(create(name.c_str(), 48, d_self), 0u);
                        break;
                }
            }
            for (int k = 0; k < 4; ++k)
                EXPECT_NE(create(("added." + std::to_string(added++)).c_str(), 48, d_self), 0u);
            if (!givenUp.empty()) {  // one given up and one made at each slice
                EXPECT_EQ(names(PymAllIpcParms::opFinishAllocations, givenUp.back().c_str(),
                                d_self)
                              .names.rc,
                          0);
                givenUp.pop_back();
                names(PymAllIpcParms::opStartAllocations,
                      ("r.new." + std::to_string(slice)).c_str(), d_self);
            }
            if (slice == 5) {  // a segment of its own, made after the segment records
                EXPECT_NE(create("big", 256 * 1024, d_self), 0u);
            }
        },
        &slices);
    EXPECT_EQ(next, toChange.size()) << "the listing ended before the changes did";
    EXPECT_GT(slices, 20);

    const auto records = recordsOf(text);
    ASSERT_FALSE(records.empty());
    const std::vector<std::string>& end = records.back();
    ASSERT_EQ(end.size(), 4u);
    ASSERT_EQ(end[0], "end");
    int segments = 0, regions = 0, reservations = 0;
    std::map<std::string, int> named, removed, reserved;
    std::set<std::pair<std::string, std::string>> seen;  // name and header address
    for (const auto& r : records) {
        if (r[0] == "segment") {
            EXPECT_EQ(r[1], std::to_string(segments++));
            continue;
        }
        if (r[0] == "reservation") {
            ++reservations;
            ASSERT_EQ(r.size(), 3u);
            ++reserved[r[2]];
            continue;
        }
        if (r[0] != "region" && r[0] != "removed")
            continue;
        ++regions;
        ASSERT_EQ(r.size(), 8u);
        EXPECT_GE(std::stoi(r[1]), -1);
        EXPECT_LT(std::stoi(r[1]), segments) << r[7];
        EXPECT_TRUE(seen.insert({r[7], r[2]}).second) << r[7] << " at " << r[2] << " twice";
        ++(r[0] == "region" ? named : removed)[r[7]];
    }
    EXPECT_EQ(end[1], std::to_string(segments));
    EXPECT_EQ(end[2], std::to_string(regions));
    EXPECT_EQ(end[3], std::to_string(reservations));
    for (const auto& [name, count] : reserved)
        EXPECT_EQ(count, 1) << name;
    for (const std::string& name : keptReservations)
        EXPECT_EQ(reserved[name], 1) << name;
    for (const auto& [name, count] : named)
        EXPECT_EQ(count, 1) << name;
    for (const std::string& name : unchanged)
        EXPECT_EQ(named[name], 1) << name;
    for (const std::string& name : removedBefore) {
        EXPECT_EQ(removed[name], 1) << name;
        EXPECT_EQ(named.count(name), 0u) << name;
    }
    EXPECT_EQ(named.count("big"), 0u);
    // A name removed after its record was written is not listed again as removed.
    for (const auto& [name, count] : removed)
        EXPECT_TRUE(removedBefore.count(name)) << name;
}

// A slice goes on with a listing only for the process that began it, under its number and
// path; anything else is refused and leaves the listing as it was. Past maxListings at once the
// one served longest ago is ended.
TEST_F(ListingTest, ASliceGoesOnOnlyWithTheListingOfItsOwnProcessNumberAndPath) {
    for (int i = 0; i < 400; ++i)
        ASSERT_NE(create(("n." + std::to_string(i)).c_str(), 16, d_self), 0u);
    pym::requests::limitListingSlices(32);
    const int self = d_self;
    pym::requests::noteRequester(self);
    const std::string path = scratchPath("own");
    PymAllIpcParms first = serve(block(PymAllIpcParms::opListing, path.c_str()));
    ASSERT_EQ(first.header.rc, 1);
    ASSERT_EQ(pym::requests::listingsInProgress(), 1u);

    struct Case {
        const char* what;
        int requester;
        std::uint32_t numberChange;
        const char* path;  ///< null: the listing's own
        bool isMarked;
    };
    const std::string otherPath = scratchPath("other");
    const Case cases[] = {
        {"another process", self + 1, 0, nullptr, true},
        {"another number", self, 1, nullptr, true},
        {"another path", self, 0, otherPath.c_str(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pym::requests::noteRequester(c.requester);
        PymAllIpcParms b = first;
        b.listing.listing += c.numberChange;
        b.listing.listingMark = b.listing.listing ^ PymListingParms::continueMark;
        if (c.path) {
            std::memset(b.listing.name, 0, sizeof b.listing.name);
            std::memcpy(b.listing.name, c.path, std::strlen(c.path));
        }
        EXPECT_EQ(serve(b).header.rc, -1);
        EXPECT_EQ(pym::requests::listingsInProgress(), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(otherPath));

    // The listing's own process goes on with it to its end.
    pym::requests::noteRequester(self);
    PymAllIpcParms b = first;
    while (b.header.rc == 1)
        b = serve(b);
    EXPECT_EQ(b.header.rc, 0);
    EXPECT_EQ(recordsOf(readFile(path)).back()[2], "400");
    EXPECT_EQ(serve(b).header.rc, -1) << "a listing that has ended goes on no more";

    // One more than maxListings at once: the first, served longest ago, is ended.
    std::vector<PymAllIpcParms> begun;
    for (std::size_t i = 0; i <= pym::requests::maxListings; ++i) {
        begun.push_back(serve(block(PymAllIpcParms::opListing,
                                    scratchPath("many" + std::to_string(i)).c_str())));
        ASSERT_EQ(begun.back().header.rc, 1);
    }
    EXPECT_EQ(pym::requests::listingsInProgress(), pym::requests::maxListings);
    EXPECT_EQ(serve(begun[0]).header.rc, -1);
    for (std::size_t i = 1; i < begun.size(); ++i) {
        PymAllIpcParms more = begun[i];
        while (more.header.rc == 1)
            more = serve(more);
        EXPECT_EQ(more.header.rc, 0) << i;
    }
}
}  // namespace
}  // namespace pymtest
