// untrusted_test.cpp - request blocks that no client half sends: none may crash the server or
// change its store.
#include <climits>
#include <string>
#include <vector>

#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

// Sends the server requests whose names, addresses, cursors, sizes and pids are out of range, then
// checks the reply and the store. Each test starts with region "a" held by this process and "b"
// already released. Where a request must be refused, the store's text is taken first and compared
// afterwards. Where it is accepted, later requests follow the region or reservation to see what
// became of it.
class UntrustedBlockTest : public RequestsTest {
  protected:
    void SetUp() override {
        RequestsTest::SetUp();
        d_a = create("a", 100, d_self);
        d_b = create("b", 100, d_self);
        release(PymAllIpcParms::opRelease, d_b, "", d_self);
    }
    // Both are data addresses, not header addresses: a region's header starts headerSize bytes
    // lower.
    PymAddressWord d_a = 0;
    PymAddressWord d_b = 0;
};

TEST_F(UntrustedBlockTest, NameWithoutTerminatorIsReadAsItsFirst259Characters) {
    PymAllIpcParms sent = block(PymAllIpcParms::opAllocate);
    // The whole field is filled, so no zero byte inside it stops a read at its end.
    std::memset(sent.allocate.name, 'x', sizeof sent.allocate.name);
    sent.allocate.sharedMemorySize = 10;
    sent.allocate.pid = d_self;
    PymAllIpcParms b = serve(sent);
    // doesNotExist says that no such region was there before the request; the call itself has made
    // one, as the look-up below shows.
    EXPECT_EQ(b.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(std::memcmp(b.allocate.name, sent.allocate.name, sizeof b.allocate.name), 0);

    const std::string name(259, 'x');
    EXPECT_FALSE(region(name.c_str()).isNull());
    complete(b.allocate.serverSharedMemory);
    EXPECT_EQ(query(name.c_str()).query.status, Pym::exists);
    // The same unterminated field finds the same region.
    sent.header.op = PymAllIpcParms::opAttach;
    EXPECT_EQ(serve(sent).allocate.serverSharedMemory, b.allocate.serverSharedMemory);
}

TEST_F(UntrustedBlockTest, AddressesThatAreNotARegionsDataLeaveTheStoreUnchanged) {
    PymAllocationBlock* pblock = pym::store::blockList().getHead();
    const PymAddressWord base = reinterpret_cast<PymAddressWord>(pblock->getAddress());
    const PymAddressWord freeData = pblock->getFreeChain().dataAddress();
    int onTheStack = 0;
    // The rows near a region need an exact match to be refused, the others a range check. In the
    // last row, adding headerSize wraps to 0, so a check that adds before it compares would be
    // misled.
    const struct {
        const char* what;
        PymAddressWord address;
    } cases[] = {
        {"one", 1},
        {"a region's header", d_a - PymSubAllocation::headerSize},
        {"inside a region's data", d_a + 1},
        {"just before a region's data", d_a - 1},
        {"a free region's data", freeData},
        {"the segment's end", base + pblock->getSize()},
        {"outside every segment", base + 0x40000000u},
        {"the server's stack", reinterpret_cast<PymAddressWord>(&onTheStack)},
        {"the top of the address space", ~PymAddressWord{0}},
        {"the top less a header", ~PymAddressWord{0} - PymSubAllocation::headerSize + 1},
    };
    const std::string before = storeText();
    for (const auto& c : cases) {
        // An address that is not a region's data makes complete fail with -1, while both kinds of
        // release answer 0 and do nothing.
        EXPECT_EQ(complete(c.address).complete.rc, -1) << c.what;
        for (std::int32_t op : {PymAllIpcParms::opRelease, PymAllIpcParms::opReleaseNow})
            EXPECT_EQ(release(op, c.address, "", d_self).release.rc, 0) << c.what;
        EXPECT_EQ(storeText(), before) << c.what;
    }
    EXPECT_EQ(complete(0).complete.rc, -1);
    EXPECT_EQ(storeText(), before);
}

TEST_F(UntrustedBlockTest, AccessCursorIsCheckedAgainstTheTable) {
    const PymHashTable& table = pym::store::hashTable();
    // Bucket 97 holds the element of "a"; most rows below spoil one half of this good pair.
    const PymAddressWord elementOfA = reinterpret_cast<PymAddressWord>(table.getHead(97));
    const struct {
        const char* what;
        std::int32_t hashIndex;
        PymAddressWord hashElement;
        // An index past the table is just the end of the walk (0), whatever the element; a
        // negative index, or an element not in that bucket, is an error (-1).
        std::int32_t rc;
    } cases[] = {
        {"negative index", -1, 0, -1},
        {"very negative index", INT_MIN, 0, -1},
        {"index past the end", 102, 0, 0},
        {"largest index", INT_MAX, elementOfA, 0},
        {"element of another bucket", 5, elementOfA, -1},
        {"element's address plus one", 97, elementOfA + 1, -1},
        {"a region's data as element", 97, d_a, -1},
        {"an address in no table", 97, 0x1000, -1},
        {"the top of the address space", 97, ~PymAddressWord{0}, -1},
    };
    const std::string before = storeText();
    for (const auto& c : cases) {
        PymAllIpcParms b = access("", 4242, c.hashIndex, c.hashElement);
        EXPECT_EQ(b.access.hashIndex, -1) << c.what;
        EXPECT_EQ(b.access.rc, c.rc) << c.what;
        EXPECT_EQ(b.access.sharedMemoryId, 0u) << c.what;
        EXPECT_EQ(storeText(), before) << c.what;
    }
    // The element of the bucket itself is a valid cursor.
    EXPECT_EQ(access("", 4242, 97, elementOfA).access.hashIndex, 98);
}

TEST_F(UntrustedBlockTest, SizeThatOverflowsWithTheHeaderFindsNoRoom) {
    const std::string before = storeText();
    // The smallest size whose sum with the header needs 33 bits, and the largest.
    for (std::uint32_t size : {0xFFFFFFFFu - PymSubAllocation::headerSize + 1, 0xFFFFFFFFu}) {
        // With a 32-byte header the first size is 0xFFFFFFE0, and adding 0x20 gives 0x100000000,
        // which is 0 in 32 bits and would seem to fit.
        PymAllIpcParms b = allocate("huge", size, d_self);
        // A successful new allocation has this status too, so only the zero addresses and id below
        // show the failure.
        EXPECT_EQ(b.allocate.status, Pym::doesNotExist) << size;
        EXPECT_EQ(b.allocate.serverSharedMemory, 0u) << size;
        EXPECT_EQ(b.allocate.serverSharedMemorySegment, 0u) << size;
        EXPECT_EQ(b.allocate.sharedMemoryId, 0u) << size;
    }
    EXPECT_EQ(storeText(), before);
}

TEST_F(UntrustedBlockTest, PidsThatNameNoProcessAreDroppedBySupervision) {
    for (int pid : {0, -1, INT_MIN, INT_MAX}) {
        const std::string name = "pid" + std::to_string(pid);
        // The pid is not refused here: both requests answer as for any new name, and the check of
        // the clients below sorts it out.
        PymAllIpcParms b = allocate(name.c_str(), 10, pid);
        EXPECT_EQ(b.allocate.status, Pym::doesNotExist) << pid;
        EXPECT_EQ(names(PymAllIpcParms::opStartAllocations, name.c_str(), pid).names.status,
                  Pym::doesNotExist)
            << pid;
    }
    EXPECT_EQ(Pym::checkClients(), 1);  // only this process, on the segment of "a"
    for (int pid : {0, -1, INT_MIN, INT_MAX}) {
        const std::string name = "pid" + std::to_string(pid);
        // The region is not freed but stamped as released now, so it can still be found by name;
        // the reservation is gone.
        EXPECT_EQ(timeReleased(name.c_str()), s_now) << pid;
        EXPECT_EQ(pym::store::nameList().find(name.c_str()), nullptr) << pid;
    }
}

}  // namespace
}  // namespace pymtest
