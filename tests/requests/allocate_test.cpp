// allocate_test.cpp - allocate and complete: the first-initialisation protocol, existing and
// released regions, no room; startAllocations and finishAllocations.
#include <string>

#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

using AllocateTest = RequestsTest;

// Drives allocate requests through the server and checks both the answer block and the stored
// region behind it. A region's release time carries its state: -1 from the first allocate until
// complete, 0 while in use, and a stamp once released. The first allocator gets an address and
// must call complete with it, and until then others get a status but no address. Later requests
// reuse the region if it is large enough. The reservation tests follow the same idea with bare
// names, which a process holds from startAllocations to finishAllocations without any region.
TEST_F(AllocateTest, FirstAllocatorIsToldSoAndOthersWaitUntilComplete) {
    OtherClient other;
    PymAllIpcParms first = allocate("region", 100, d_self);
    EXPECT_EQ(first.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(first.allocate.rc, 0);
    // The request made the first segment, so the head of the block list is the one it was carved
    // from.
    PymAllocationBlock* pblock = pym::store::blockList().getHead();
    ASSERT_NE(pblock, nullptr);
    const PymAddressWord base = reinterpret_cast<PymAddressWord>(pblock->getAddress());
    EXPECT_EQ(first.allocate.serverSharedMemorySegment, base);
    // The address handed out is that of the data, one header past the segment's start, because
    // this is the segment's first region.
    EXPECT_EQ(first.allocate.serverSharedMemory, base + PymSubAllocation::headerSize);
    EXPECT_EQ(first.allocate.sharedMemorySegmentSize, 1048576u);
    EXPECT_EQ(first.allocate.sharedMemoryId, pblock->getMemoryId());
    EXPECT_NE(first.allocate.sharedMemoryId, 0u);
    EXPECT_EQ(first.allocate.sharedMemorySize, 100u);  // an input, returned as sent
    // -1 marks a region that is allocated but not yet completed.
    EXPECT_EQ(timeReleased("region"), -1);

    // Everybody, the allocator included, hears "being initialised" and gets no address.
    for (int pid : {other.pid(), d_self}) {
        PymAllIpcParms waiting = allocate("region", 100, pid);
        EXPECT_EQ(waiting.allocate.status, Pym::beingInitialized);
        EXPECT_EQ(waiting.allocate.rc, -1);
        EXPECT_EQ(waiting.allocate.serverSharedMemory, 0u);
        EXPECT_EQ(waiting.allocate.serverSharedMemorySegment, 0u);
        EXPECT_EQ(waiting.allocate.sharedMemorySegmentSize, 0u);
        EXPECT_EQ(waiting.allocate.sharedMemoryId, 0u);
    }
    // Still one client: the refused request of the other process left no entry on the segment's
    // list.
    EXPECT_EQ(region("region").getBlock()->d_clientList.count(), 1);

    // Completing takes the data address, not the name, and moves the release time from -1 to 0.
    PymAllIpcParms done = complete(first.allocate.serverSharedMemory);
    EXPECT_EQ(done.complete.rc, 0);
    EXPECT_EQ(timeReleased("region"), 0);

    PymAllIpcParms second = allocate("region", 100, other.pid());
    EXPECT_EQ(second.allocate.status, Pym::exists);
    EXPECT_EQ(second.allocate.rc, 0);
    EXPECT_EQ(second.allocate.serverSharedMemory, first.allocate.serverSharedMemory);
    EXPECT_EQ(second.allocate.serverSharedMemorySegment, base);
    // A process new to the segment needs its memory id to reach it, so the id is sent with its
    // first reference; a process already listed gets 0, as below.
    EXPECT_EQ(second.allocate.sharedMemoryId, pblock->getMemoryId());  // not yet on the list
    PymAllIpcParms again = allocate("region", 100, d_self);
    EXPECT_EQ(again.allocate.status, Pym::exists);
    EXPECT_EQ(again.allocate.sharedMemoryId, 0u);  // already on the segment's client list
    // Two accesses are the first allocate and the one just made. The request answered with "being
    // initialised" in between was not counted.
    EXPECT_EQ(pblock->d_clientList.getClient(d_self)->getAccessCount(), 2);
}

TEST_F(AllocateTest, ExistingNameIsHandedOutOnlyToRequestsItCanHold) {
    const PymAddressWord address = create("region", 100, d_self);
    release(PymAllIpcParms::opRelease, address, "", d_self);
    OtherClient other;
    // The limit is the 100 bytes first asked for, not the carved size: a 64-bit build carves 112
    // bytes, which could hold 101, yet 101 is refused. The refusals come first, while the region
    // is still released, so that an unwanted change of its time stamp would show.
    const struct {
        std::uint32_t size;
        bool isHandedOut;
    } cases[] = {{101, false}, {5000, false}, {0xFFFFFFFFu, false}, {100, true}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Taken anew for each case, since a granted request changes the store for the cases after
        // it.
        const std::string before = storeText();
        PymAllIpcParms b = allocate("region", c.size, other.pid());
        // Both answers say the region exists; only one that can hold the request has an address.
        EXPECT_EQ(b.allocate.status, Pym::exists);
        if (c.isHandedOut) {
            EXPECT_EQ(b.allocate.rc, 0);
            EXPECT_EQ(b.allocate.serverSharedMemory, address);
            EXPECT_TRUE(region("region").hasClientRef(other.pid()));
            EXPECT_EQ(timeReleased("region"), 0);
        } else {
            EXPECT_EQ(b.allocate.rc, -1);
            EXPECT_EQ(b.allocate.serverSharedMemory, 0u);
            EXPECT_EQ(b.allocate.serverSharedMemorySegment, 0u);
            EXPECT_EQ(b.allocate.sharedMemorySegmentSize, 0u);
            EXPECT_EQ(b.allocate.sharedMemoryId, 0u);
            EXPECT_EQ(storeText(), before);  // no reference, no time stamp, no client entry
        }
    }
    // Handing the region out for 1 byte does not shrink it: the size recorded and answered stays
    // that of the first request.
    EXPECT_EQ(region("region").getRequestedSize(), 100u);
    EXPECT_EQ(attach("region", d_self).allocate.sharedMemorySize, 100u);
}

TEST_F(AllocateTest, ReleasedRegionIsPutBackInUse) {
    const PymAddressWord address = create("region", 100, d_self);
    release(PymAllIpcParms::opRelease, address, "", d_self);
    ASSERT_EQ(timeReleased("region"), s_now);
    // The segment keeps the oldest release time among its regions, and with a single region that
    // is the region's own.
    EXPECT_EQ(region("region").getBlock()->getOldestReleased(), static_cast<std::uint32_t>(s_now));

    PymAllIpcParms b = allocate("region", 100, d_self);
    EXPECT_EQ(b.allocate.status, Pym::exists);
    EXPECT_EQ(b.allocate.serverSharedMemory, address);
    EXPECT_EQ(timeReleased("region"), 0);
    // 0 means that the segment has no released region left, so the reuse must clear this value
    // along with the region's own.
    EXPECT_EQ(region("region").getBlock()->getOldestReleased(), 0u);
}

TEST_F(AllocateTest, RequestLargerThanADefaultSegmentGetsASegmentOfItsOwn) {
    // The largest request a default segment can hold: its whole size less the one header.
    const std::uint32_t fits =
        PymAllocationBlockList::initialDefaultSegmentSize - PymSubAllocation::headerSize;
    PymAllIpcParms exact = allocate("exact", fits, d_self);
    EXPECT_EQ(exact.allocate.sharedMemorySegmentSize, 1048576u);
    PymAllIpcParms over = allocate("over", fits + 1, d_self);
    EXPECT_EQ(over.allocate.status, Pym::doesNotExist);
    // One byte more no longer fits, and the new segment is sized for this region alone. On a
    // 64-bit build fits + 1 is carved as fits + 16, which gives 1048592 bytes; on a 32-bit build
    // it is 1048577.
    EXPECT_EQ(over.allocate.sharedMemorySegmentSize,
              carved(fits + 1) + PymSubAllocation::headerSize);
    EXPECT_NE(over.allocate.serverSharedMemorySegment, exact.allocate.serverSharedMemorySegment);
}

TEST_F(AllocateTest, RegionsFollowOneAnotherAtTheirHeaderAndCarvedSize) {
    // Odd sizes one after another: on a 64-bit build every data address is 16-byte aligned, as
    // malloc's are; the 32-bit build carves exactly what is asked.
    const std::uint32_t sizes[] = {1, 7, 100, 333, 16, 15};
    // Zero until the first answer supplies the segment's address; from then on the loop predicts
    // each address itself.
    PymAddressWord expected = 0;
    for (std::uint32_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = std::string("r").append(std::to_string(size));
        PymAllIpcParms b = allocate(name.c_str(), size, d_self);
        ASSERT_EQ(b.allocate.status, Pym::doesNotExist);
        if (expected == 0)
            expected = b.allocate.serverSharedMemorySegment + PymSubAllocation::headerSize;
        EXPECT_EQ(b.allocate.serverSharedMemory, expected);
#if UINTPTR_MAX == 0xFFFFFFFFu
        EXPECT_EQ(carved(size), size);
#else
        EXPECT_EQ(b.allocate.serverSharedMemory % 16, 0u);
        EXPECT_EQ(carved(size) % 16, 0u);
        EXPECT_LT(carved(size) - size, 16u);
#endif
        // The region's size is the carved one, while attach below answers the size asked for. For
        // 333 bytes on a 64-bit build these are 336 and 333.
        EXPECT_EQ(region(name.c_str()).getSize(), carved(size));
        // Attach answers the size asked for, never less than that.
        complete(b.allocate.serverSharedMemory);
        EXPECT_EQ(attach(name.c_str(), d_self).allocate.sharedMemorySize, size);
        // The next data address lies past this region's data and the next region's header. On a
        // 64-bit build the data of r7 therefore starts 16 bytes and one header after that of r1.
        expected += carved(size) + PymSubAllocation::headerSize;
    }
}

TEST_F(AllocateTest, NoRoomAnswersStatusZeroWithoutAddressAndLeavesRcAlone) {
    // A size that cannot be a segment together with its header finds no room.
    PymAllIpcParms b = allocate("huge", 0xFFFFFFFFu, d_self);
    // The status is the same as for a successful first allocation, so a caller can tell the two
    // apart only by the zero address.
    EXPECT_EQ(b.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(b.allocate.serverSharedMemory, 0u);
    EXPECT_EQ(b.allocate.serverSharedMemorySegment, 0u);
    EXPECT_EQ(b.allocate.sharedMemorySegmentSize, 0u);
    EXPECT_EQ(b.allocate.sharedMemoryId, 0u);
    // The word still holds what the request was filled with, so rc says nothing about success
    // here.
    EXPECT_EQ(static_cast<std::uint32_t>(b.allocate.rc), untouchedWord);
    EXPECT_TRUE(region("huge").isNull());
    // The failure comes before a segment is made: neither a name nor an empty block stays behind.
    EXPECT_EQ(pym::store::blockList().getHead(), nullptr);
}

TEST_F(AllocateTest, RegionWhoseAllocatorEndedBeforeCompleteIsNeverAnsweredAsExisting) {
    OtherClient allocator;
    PymAllIpcParms first = allocate("region", 100, allocator.pid());
    ASSERT_EQ(first.allocate.status, Pym::doesNotExist);
    // A completed region of a living process, which must come through the cleanup unharmed; the
    // last line checks it.
    create("neighbour", 10, d_self);
    // The allocator goes without complete or release, leaving the region at -1 until checkClients
    // finds the process gone.
    allocator.kill();
    EXPECT_EQ(Pym::checkClients(), 1);
    EXPECT_EQ(timeReleased("region"), s_now);  // released like any region, for the reclaim

    // Until somebody initialises it, the name is answered as one that does not exist.
    PymAllIpcParms attached = attach("region", d_self);
    EXPECT_EQ(attached.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(attached.allocate.rc, -1);
    EXPECT_EQ(attached.allocate.serverSharedMemory, 0u);
    PymAllIpcParms queried = query("region");
    EXPECT_EQ(queried.query.status, Pym::doesNotExist);
    EXPECT_EQ(queried.query.rc, -1);
    EXPECT_EQ(queried.query.serverSharedMemory, 0u);
    PymAllIpcParms scanned = access("region", d_self, 0, 0);
    EXPECT_EQ(scanned.access.hashIndex, -1);  // a prefix scan does not match it
    // Knowing the old address is not enough: neither a stranger nor the ended allocator holds a
    // reference any more, so the contents cannot be declared ready.
    EXPECT_EQ(complete(first.allocate.serverSharedMemory, d_self).complete.rc, -1);
    EXPECT_EQ(complete(first.allocate.serverSharedMemory, allocator.pid()).complete.rc, -1);
    EXPECT_EQ(query("region").query.status, Pym::doesNotExist);

    // The next allocator is told to initialise, at the size it asks for.
    PymAllIpcParms b = allocate("region", 300, d_self);
    // Unlike a completed region, which refuses a request above its size, the abandoned one does
    // not stand in the way: 300 bytes are granted where 100 were asked before.
    EXPECT_EQ(b.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(b.allocate.rc, 0);
    EXPECT_NE(b.allocate.serverSharedMemory, 0u);
    EXPECT_EQ(timeReleased("region"), -1);
    EXPECT_EQ(region("region").getRequestedSize(), 300u);
    // With an allocator at work again, the answer changes from "does not exist" to "being
    // initialised".
    EXPECT_EQ(attach("region", d_self).allocate.status, Pym::beingInitialized);
    EXPECT_EQ(complete(b.allocate.serverSharedMemory, d_self).complete.rc, 0);
    EXPECT_EQ(attach("region", d_self).allocate.status, Pym::exists);
    EXPECT_EQ(attach("neighbour", d_self).allocate.status, Pym::exists);
}

TEST_F(AllocateTest, OnlyAProcessUsingTheRegionCompletesIt) {
    OtherClient other;
    const PymAddressWord address = create("region", 100, d_self);
    const PymAddressWord released = create("released", 100, d_self);
    // This kind of release stamps the region with 1 instead of the current time, making it older
    // than a region released by the clock.
    release(PymAllIpcParms::opReleaseNow, released, "", d_self);
    ASSERT_EQ(timeReleased("released"), 1);
    const struct {
        const char* what;
        PymAddressWord address;
        int pid;
        std::int32_t rc;
        std::int32_t timeAfter;
    } cases[] = {
        {"released, by its former user", released, d_self, -1, 1},
        {"released, by a stranger", released, other.pid(), -1, 1},
        {"in use, by a stranger", address, other.pid(), -1, 0},
        {"in use, by its user", address, d_self, 0, 0},
    };
    for (const auto& c : cases) {
        // The text must stay the same even in the case that succeeds: completing a region already
        // in use answers 0 and changes nothing.
        const std::string before = storeText();
        const char* name = c.address == address ? "region" : "released";
        EXPECT_EQ(complete(c.address, c.pid).complete.rc, c.rc) << c.what;
        EXPECT_EQ(timeReleased(name), c.timeAfter) << c.what;
        EXPECT_EQ(storeText(), before) << c.what;
    }
    EXPECT_EQ(region("released").getBlock()->getOldestReleased(), 1u);
    // A released region is still found by name and put back in use by it.
    EXPECT_EQ(attach("released", other.pid()).allocate.status, Pym::exists);
    // The same process was refused above; the reference it gained by attaching is what lets it
    // complete now.
    EXPECT_EQ(complete(released, other.pid()).complete.rc, 0);
    EXPECT_EQ(timeReleased("released"), 0);
    EXPECT_EQ(region("released").getBlock()->getOldestReleased(), 0u);
}

// ---- reservations ----

using ReservationTest = RequestsTest;

TEST_F(ReservationTest, NameIsReservedOnceUntilItsOwnerGivesItUp) {
    OtherClient other;
    constexpr auto start = PymAllIpcParms::opStartAllocations;
    constexpr auto finish = PymAllIpcParms::opFinishAllocations;

    PymAllIpcParms b = names(start, "job", d_self);
    EXPECT_EQ(b.names.status, Pym::doesNotExist);
    EXPECT_EQ(static_cast<std::uint32_t>(b.names.rc), untouchedWord);  // rc is not written
    // A reservation does not nest: its own holder is told to wait just like any other process.
    EXPECT_EQ(names(start, "job", d_self).names.status, Pym::beingInitialized);
    EXPECT_EQ(names(start, "job", other.pid()).names.status, Pym::beingInitialized);

    // Only the holder can finish a reservation, and a refused attempt leaves it in place.
    EXPECT_EQ(names(finish, "job", other.pid()).names.rc, -1);
    EXPECT_NE(pym::store::nameList().find("job"), nullptr);
    EXPECT_EQ(names(finish, "other", d_self).names.rc, -1);
    EXPECT_EQ(names(finish, "job", d_self).names.rc, 0);
    EXPECT_EQ(pym::store::nameList().find("job"), nullptr);
    EXPECT_EQ(names(finish, "job", d_self).names.rc, -1);

    EXPECT_EQ(names(start, "job", other.pid()).names.status, Pym::doesNotExist);
    int reservations = 0;
    // Counts the whole list, so that neither a finished reservation nor a refused start can have
    // left an entry behind.
    for (PymName* p = pym::store::nameList().getHead(); p; p = p->getNext())
        ++reservations;
    EXPECT_EQ(reservations, 1);
}

TEST_F(ReservationTest, ReservationOfAnEndedProcessIsDropped) {
    OtherClient reserver;
    ASSERT_EQ(names(PymAllIpcParms::opStartAllocations, "job", reserver.pid()).names.status,
              Pym::doesNotExist);
    reserver.end();
    // No checkClients call comes before this: the start request itself finds that the holder has
    // ended and gives the name to the new process.
    PymAllIpcParms b = names(PymAllIpcParms::opStartAllocations, "job", d_self);
    EXPECT_EQ(b.names.status, Pym::doesNotExist);
    PymName* preservation = pym::store::nameList().find("job");
    ASSERT_NE(preservation, nullptr);
    EXPECT_EQ(preservation->getPid(), d_self);
    // No entry follows it, so the old one was replaced and not merely hidden behind the new one.
    EXPECT_EQ(preservation->getNext(), nullptr);
}

TEST_F(ReservationTest, ReservationsAreIndependentOfRegions) {
    create("job", 10, d_self);
    // A region of this name exists, yet the name can still be reserved, because the two are kept
    // in separate tables.
    EXPECT_EQ(names(PymAllIpcParms::opStartAllocations, "job", d_self).names.status,
              Pym::doesNotExist);
    EXPECT_EQ(allocate("free", 10, d_self).allocate.status, Pym::doesNotExist);
}

}  // namespace
}  // namespace pymtest
