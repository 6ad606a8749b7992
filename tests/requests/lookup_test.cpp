// lookup_test.cpp - attach, query and the resumable prefix scan of access.
#include <set>
#include <string>

#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

using LookupTest = RequestsTest;

// Takes one name through three states: absent, allocated but not complete, complete. In the first
// two, attach answers rc -1 with a zero address, size and id, so status is what tells a caller
// whether to allocate or to wait.
TEST_F(LookupTest, AttachAnswersByTheRegionsState) {
    PymAllIpcParms missing = attach("region", d_self);
    EXPECT_EQ(missing.allocate.status, Pym::doesNotExist);
    EXPECT_EQ(missing.allocate.rc, -1);
    EXPECT_EQ(missing.allocate.serverSharedMemory, 0u);
    EXPECT_EQ(missing.allocate.sharedMemorySize, 0u);
    EXPECT_EQ(missing.allocate.serverSharedMemorySegment, 0u);
    EXPECT_EQ(missing.allocate.sharedMemorySegmentSize, 0u);
    EXPECT_EQ(missing.allocate.sharedMemoryId, 0u);

    OtherClient allocator;
    // Allocated under another pid, so that d_self has no tie to the segment yet and its first
    // successful attach can be seen to receive the segment's id.
    PymAllIpcParms first = allocate("region", 100, allocator.pid());
    PymAllIpcParms waiting = attach("region", d_self);
    EXPECT_EQ(waiting.allocate.status, Pym::beingInitialized);
    EXPECT_EQ(waiting.allocate.rc, -1);
    EXPECT_EQ(waiting.allocate.serverSharedMemory, 0u);
    EXPECT_EQ(waiting.allocate.sharedMemorySize, 0u);
    EXPECT_EQ(waiting.allocate.sharedMemoryId, 0u);

    complete(first.allocate.serverSharedMemory, allocator.pid());
    PymAllIpcParms found = attach("region", d_self);
    EXPECT_EQ(found.allocate.status, Pym::exists);
    EXPECT_EQ(found.allocate.rc, 0);
    EXPECT_EQ(found.allocate.serverSharedMemory, first.allocate.serverSharedMemory);
    EXPECT_EQ(found.allocate.sharedMemorySize, 100u);
    EXPECT_EQ(found.allocate.serverSharedMemorySegment, first.allocate.serverSharedMemorySegment);
    EXPECT_EQ(found.allocate.sharedMemorySegmentSize, 1048576u);
    EXPECT_NE(found.allocate.sharedMemoryId, 0u);
    // By now d_self is on the segment's client list, so a repeated attach succeeds with id 0: the
    // id is handed out once per process and segment, not once per attach.
    EXPECT_EQ(attach("region", d_self).allocate.sharedMemoryId, 0u);
    EXPECT_TRUE(region("region").hasClientRef(d_self));
}

TEST_F(LookupTest, AttachOfAReleasedRegionPutsItBackInUseAndQueryDoesNot) {
    const PymAddressWord address = create("region", 100, d_self);
    release(PymAllIpcParms::opRelease, address, "", d_self);

    // Query must come before the attach: it has to find the region while the release stamp is
    // still set, and leave that stamp at s_now.
    PymAllIpcParms looked = query("region");
    EXPECT_EQ(looked.query.status, Pym::exists);
    EXPECT_EQ(timeReleased("region"), s_now);

    PymAllIpcParms found = attach("region", d_self);
    EXPECT_EQ(found.allocate.status, Pym::exists);
    EXPECT_EQ(found.allocate.sharedMemoryId, 0u);  // the releaser stayed on the client list
    EXPECT_EQ(timeReleased("region"), 0);
    // The region was the one released region of its block, so the block's oldest release has to
    // return to 0 together with the region's own stamp.
    EXPECT_EQ(region("region").getBlock()->getOldestReleased(), 0u);
}

TEST_F(LookupTest, QueryReportsWithoutChangingAnything) {
    PymAllIpcParms missing = query("region");
    EXPECT_EQ(missing.query.status, Pym::doesNotExist);
    EXPECT_EQ(missing.query.rc, -1);
    EXPECT_EQ(missing.query.serverSharedMemory, 0u);
    EXPECT_EQ(missing.query.sharedMemorySize, 0u);
    EXPECT_EQ(missing.query.clientCount, 0);
    // Query leaves the segment address as it was on a failed lookup, where attach writes 0. A
    // caller must look at status before using this field.
    EXPECT_EQ(missing.query.serverSharedMemorySegment, untouchedAddress);

    PymAllIpcParms first = allocate("region", 100, d_self);
    PymAllIpcParms waiting = query("region");
    EXPECT_EQ(waiting.query.status, Pym::beingInitialized);
    EXPECT_EQ(waiting.query.rc, -1);
    EXPECT_EQ(waiting.query.serverSharedMemory, 0u);
    EXPECT_EQ(waiting.query.sharedMemorySize, 0u);
    // The allocator counts as a client of the segment from allocate on, even though complete has
    // not been called.
    EXPECT_EQ(waiting.query.clientCount, 1);
    EXPECT_EQ(waiting.query.serverSharedMemorySegment, untouchedAddress);

    complete(first.allocate.serverSharedMemory);
    create("neighbour", 10, 4242);  // a second process on the same segment, another region
    // Taken after the neighbour exists and just before the query, so that a reference, client
    // entry or stamp changed by the query would show as a difference in the dump.
    const std::string before = storeText();
    PymAllIpcParms found = query("region");
    EXPECT_EQ(found.query.status, Pym::exists);
    EXPECT_EQ(found.query.rc, 0);
    EXPECT_EQ(found.query.serverSharedMemory, first.allocate.serverSharedMemory);
    EXPECT_EQ(found.query.sharedMemorySize, 100u);
    EXPECT_EQ(found.query.serverSharedMemorySegment, first.allocate.serverSharedMemorySegment);
    EXPECT_EQ(found.query.clientCount, 2);  // processes on the segment, not references
    EXPECT_EQ(storeText(), before);
}

// Names in known buckets: a byte sum modulo 101.
constexpr const char* lastBucketName = "d";  // 100

TEST_F(LookupTest, AccessWithTheEmptyPrefixVisitsEveryNameOnce) {
    // The names are chosen by bucket: "ab" and "ba" both sum to 195, and 195 - 101 = 94, so they
    // share a chain; "d" lies in the last bucket, 100. The scan thus has to resume inside a chain
    // and also reach the table's end.
    const std::set<std::string> all = {"a", "ab", "ba", "b", "zzz", lastBucketName};
    // Created by another pid, so that a reference held by d_self can only come from an access
    // answer.
    for (const std::string& name : all)
        create(name.c_str(), 10, 4242);
    auto attachedNames = [&] {
        std::set<std::string> names;
        for (const std::string& name : all)
            if (region(name.c_str()).hasClientRef(d_self))
                names.insert(name);
        return names;
    };
    std::int32_t index = 0;
    PymAddressWord element = 0;
    std::size_t answers = 0;
    // The bound allows one call more than there are names. With six names the seventh call must
    // answer -1, leaving answers at 6; a cursor that repeats names ends the loop at 7 and fails
    // the count below instead of looping forever.
    for (; answers <= all.size(); ++answers) {
        PymAllIpcParms b = access("", d_self, index, element);
        if (b.access.hashIndex == -1)
            break;
        EXPECT_EQ(b.access.rc, 0);
        EXPECT_EQ(b.access.status, Pym::exists);
        EXPECT_EQ(b.access.sharedMemorySegmentSize, 1048576u);
        // Only the first answer hands out the segment's handle.
        EXPECT_EQ(b.access.sharedMemoryId,
                  answers == 0 ? pym::store::blockList().getHead()->getMemoryId() : 0u);
        EXPECT_EQ(attachedNames().size(), answers + 1);  // one new name per answer
        index = b.access.hashIndex;
        // Both halves of the cursor go back to the server. The index alone would restart a shared
        // bucket at its head and find the same name again.
        element = b.access.hashElement;
    }
    EXPECT_EQ(answers, all.size());
    EXPECT_EQ(attachedNames(), all);
}

TEST_F(LookupTest, AccessCursorFollowsTheBucketChains) {
    create("ab", 10, d_self);  // bucket 94
    create("ba", 10, d_self);  // bucket 94, newer: first in the chain
    create(lastBucketName, 10, d_self);
    const PymHashTable& table = pym::store::hashTable();

    PymAllIpcParms first = access("", d_self, 0, 0);
    EXPECT_EQ(first.access.hashIndex, 94);
    // "ba" was answered from the head of the chain, and "ab" is still to come, so the index stays
    // at 94 and the element points to the chain's next region.
    EXPECT_EQ(first.access.hashElement,
              reinterpret_cast<PymAddressWord>(table.getHead(94)->getNext()));
    PymAllIpcParms second = access("", d_self, first.access.hashIndex, first.access.hashElement);
    // "ab" ends its chain, so the cursor moves on to bucket 95 with element 0, which means start
    // at that bucket's head.
    EXPECT_EQ(second.access.hashIndex, 95);
    EXPECT_EQ(second.access.hashElement, 0u);
    PymAllIpcParms last = access("", d_self, second.access.hashIndex, 0);
    // "d" was found in bucket 100, so the next index is 101, one past the table. This answer is
    // still a hit; the end is told by the following call.
    EXPECT_EQ(last.access.hashIndex, 101);
    EXPECT_EQ(last.access.hashElement, 0u);
    EXPECT_EQ(last.access.rc, 0);

    PymAllIpcParms end = access("", d_self, last.access.hashIndex, 0);
    EXPECT_EQ(end.access.hashIndex, -1);
    EXPECT_EQ(end.access.rc, 0);
    EXPECT_EQ(end.access.serverSharedMemorySegment, 0u);
    EXPECT_EQ(end.access.sharedMemorySegmentSize, 0u);
    EXPECT_EQ(end.access.sharedMemoryId, 0u);
    // At the end of the scan rc is 0 and status is left unwritten, so hashIndex -1 is the one sign
    // a caller can rely on.
    EXPECT_EQ(static_cast<std::uint32_t>(end.access.status), untouchedWord);
}

TEST_F(LookupTest, AccessMatchesByPrefix) {
    create("abc", 10, 4242);
    // A prefix longer than the name, or differing in case, never matches.
    for (const char* prefix : {"abcd", "B", "A"}) {
        // A prefix without a match is not an error: it gives the same answer as the end of a scan,
        // rc 0 and index -1.
        PymAllIpcParms none = access(prefix, d_self, 0, 0);
        EXPECT_EQ(none.access.hashIndex, -1) << prefix;
        EXPECT_EQ(none.access.rc, 0) << prefix;
    }
    for (const char* prefix : {"", "a", "ab", "abc"}) {
        PymAllIpcParms hit = access(prefix, d_self, 0, 0);
        // The bytes of "abc" sum to 294, and 294 - 202 = 92, so the cursor stands at 93. From the
        // second prefix on, d_self already holds a reference, which does not hide the region from
        // a new scan.
        EXPECT_EQ(hit.access.hashIndex, PymHashTable::bucketOf("abc") + 1) << prefix;
        EXPECT_EQ(hit.access.status, Pym::exists) << prefix;
    }
}

// Here rc -1 does not mean the scan is over. "ab" is in bucket 94 and the cursor still advances to
// 95, so a caller can go on to later names instead of meeting the unfinished region again. No
// reference is taken on it.
TEST_F(LookupTest, AccessOfARegionBeingInitialisedMovesTheCursorPastIt) {
    allocate("ab", 10, 4242);
    PymAllIpcParms b = access("a", d_self, 0, 0);
    EXPECT_EQ(b.access.rc, -1);
    EXPECT_EQ(b.access.status, Pym::beingInitialized);
    EXPECT_EQ(b.access.hashIndex, 95);
    EXPECT_EQ(b.access.serverSharedMemorySegment, 0u);
    EXPECT_EQ(b.access.sharedMemoryId, 0u);
    EXPECT_FALSE(region("ab").hasClientRef(d_self));
}

}  // namespace
}  // namespace pymtest
