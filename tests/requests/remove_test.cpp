// remove_test.cpp - the server halves of remove and waitFor on the store: a removed name is gone
// at once, its region freed at once or when its last holder lets go, and a wait is answered at
// once or "later" as the region's state says.
#include <string>

#include "requests/pym_wait.h"
#include "requests_fixture.h"
#include "store/pym_client_ends.h"
#include "store/pym_removed_list.h"

namespace pymtest {
namespace {

// Drives removal through served request blocks and checks each outcome from two sides: how many
// regions stand on the removed list, and how many the first block still counts as allocated. A
// region on the removed list is still allocated, since a holder may be using it; both numbers drop
// only when it is really freed.
class RemoveTest : public RequestsTest {
  protected:
    static PymAllIpcParms remove(const char* name, bool isPrefix = false) {
        PymAllIpcParms b = block(PymAllIpcParms::opRemove, name);
        // The flag is written for false as well, because block() leaves every word it is not told
        // about at 0xA5A5A5A5, which would read as a set flag.
        b.remove.isPrefix = isPrefix ? 1 : 0;
        b.remove.pid = 1;
        return serve(b);
    }
    static std::size_t removedCount() { return pym::store::removedList().size(); }
    static std::uint32_t allocatedInFirstBlock() {
        // Looks at the head block alone and does not test it for null, so a test calls this only
        // after a create; the regions here are at most 100 bytes.
        return static_cast<std::uint32_t>(pym::store::blockList().getHead()->allocatedCount());
    }
};

TEST_F(RemoveTest, AReleasedRegionIsFreedAtOnceAndItsNameAllocatedAnew) {
    const PymAddressWord old = create("table", 100, d_self);
    release(PymAllIpcParms::opRelease, old, "", d_self);
    Pym::s_memoryTimeout = 3600;  // no reclaim would free it
    const PymAllIpcParms answer = remove("table");
    EXPECT_EQ(answer.remove.rc, 0);
    EXPECT_EQ(answer.remove.count, 1);
    EXPECT_FALSE(region("table"));
    EXPECT_EQ(allocatedInFirstBlock(), 0u);
    EXPECT_EQ(removedCount(), 0u);
    // The same status says two things: to attach, that no region bears the name; to allocate, that
    // none did and a new one has been made, as create() also expects.
    EXPECT_EQ(attach("table", d_self).allocate.status, Pym::doesNotExist);
    EXPECT_EQ(allocate("table", 100, d_self).allocate.status, Pym::doesNotExist);
}

TEST_F(RemoveTest, AHeldRegionStaysWithItsHolderUntilItsReleaseFreesIt) {
    OtherClient holder;
    // The reference belongs to the other process, not to this one, so the remove below finds the
    // region held and may only take its name away.
    const PymAddressWord old = create("table", 100, holder.pid());
    EXPECT_EQ(remove("table").remove.rc, 0);
    EXPECT_EQ(removedCount(), 1u);
    EXPECT_EQ(query("table").query.status, Pym::doesNotExist);
    // The old region still occupies its bytes, so the second "table" must lie elsewhere, and the
    // block counts 2 regions although only one can be found by name.
    const PymAddressWord fresh = create("table", 100, d_self);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(allocatedInFirstBlock(), 2u);
    // Complete by its holder works on the old region; a release by another process does not.
    EXPECT_EQ(release(PymAllIpcParms::opRelease, old, "", d_self).release.rc, 0);
    // The release above answers rc 0 although this process holds nothing, so only the unchanged
    // count shows that the holder's reference was left alone.
    EXPECT_EQ(removedCount(), 1u);
    release(PymAllIpcParms::opRelease, old, "", holder.pid());
    EXPECT_EQ(removedCount(), 0u);
    EXPECT_EQ(allocatedInFirstBlock(), 1u);
    // Freeing the old region must not disturb the new bearer of the same name: the lookup still
    // leads to the fresh address.
    EXPECT_EQ(region("table").dataAddress(), fresh);
}

// No release is sent here. Once end() has reaped the process, checkClients() finds it gone and
// drops its reference, which must free the removed region just as a release would.
TEST_F(RemoveTest, AHolderThatEndsFreesIt) {
    OtherClient holder;
    create("table", 100, holder.pid());
    remove("table");
    holder.end();
    Pym::checkClients();
    EXPECT_EQ(removedCount(), 0u);
    EXPECT_EQ(allocatedInFirstBlock(), 0u);
}

// An end is handled in two steps: beginEnd() notes it, and dropEndedRefs() drops the references
// later. A remove that falls between them must not count the dead holder, or the region would go
// to the removed list instead of being freed.
TEST_F(RemoveTest, ARegionHeldOnlyByAnEndStillBeingDroppedIsFreedAtOnce) {
    OtherClient holder;
    create("table", 100, holder.pid());
    holder.end();
    // The end is found but its references wait for their slice.
    pym::store::beginEnd(holder.pid(), static_cast<std::int32_t>(s_now));
    ASSERT_TRUE(pym::store::hasPendingEnds());
    EXPECT_EQ(remove("table").remove.rc, 0);
    EXPECT_EQ(removedCount(), 0u);
    EXPECT_EQ(allocatedInFirstBlock(), 0u);
    EXPECT_FALSE(pym::store::dropEndedRefs(pym::store::WorkBudget::unlimited()));
    // The region was freed before its reference came up for dropping; the count still being 0
    // shows that the late slice neither frees anything twice nor brings anything back.
    EXPECT_EQ(allocatedInFirstBlock(), 0u);
}

// The reverse order of the test above: the remove comes while the holder is alive, so the region
// does go to the removed list, and dropping the last reference is what frees it.
TEST_F(RemoveTest, ARemovedRegionWhoseLastHolderEndsIsFreedByItsSlice) {
    OtherClient holder;
    create("table", 100, holder.pid());
    remove("table");
    holder.end();
    pym::store::beginEnd(holder.pid(), static_cast<std::int32_t>(s_now));
    EXPECT_EQ(removedCount(), 1u) << "still held until the slice drops the reference";
    EXPECT_FALSE(pym::store::dropEndedRefs(pym::store::WorkBudget::unlimited()));
    EXPECT_EQ(removedCount(), 0u);
    EXPECT_EQ(allocatedInFirstBlock(), 0u);
}

TEST_F(RemoveTest, ByPrefixEveryMatchingNameGoesAndAnUnknownNameAnswersMinusOne) {
    for (const char* name : {"a.1", "a.2", "b.1"})
        create(name, 10, d_self);
    // "a." matches "a.1" and "a.2" but not "b.1", hence a count of 2.
    PymAllIpcParms answer = remove("a.", true);
    EXPECT_EQ(answer.remove.rc, 0);
    EXPECT_EQ(answer.remove.count, 2);
    EXPECT_TRUE(region("b.1"));
    // Both regions are still held by this process, yet a second remove finds nothing, because it
    // looks at names and not at the removed list.
    answer = remove("a.", true);
    EXPECT_EQ(answer.remove.rc, -1);
    EXPECT_EQ(answer.remove.count, 0);
    EXPECT_EQ(remove("a.1").remove.rc, -1);
    EXPECT_EQ(remove("b.").remove.rc, -1);  // by name, not by prefix
    // A release by prefix reaches regions by the names they bore.
    EXPECT_EQ(removedCount(), 2u);
    // With address 0 the region is chosen by the prefix in the name field. The names are no longer
    // in the hash table, so the match has to come from the removed entries, and both go at once.
    release(PymAllIpcParms::opRelease, 0, "a.", d_self);
    EXPECT_EQ(removedCount(), 0u);
}

TEST_F(RemoveTest, TheListingAndTheDumpShowARemovedRegionWithItsHolders) {
    OtherClient holder;
    create("gone", 100, holder.pid());
    remove("gone");
    const std::string path = scratchPath("listing");
    // For a listing the block's name field carries the path of the file to write.
    ASSERT_EQ(serve(block(PymAllIpcParms::opListing, path.c_str())).header.rc, 0);
    const std::string listing = readFile(path);
    const std::string pid = std::to_string(holder.pid());
    // The newlines in these patterns tie them to line ends and starts, so a longer name or number
    // cannot match by accident. The listing puts one space between pid and name, the dump further
    // down puts two.
    EXPECT_NE(listing.find(pid + " gone\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nremoved 0 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nend 1 1 0\n"), std::string::npos) << listing;
    const std::string dump = storeText();
    EXPECT_NE(dump.find("Removed Names\nAddress   Clients  Name\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(pid + "  gone\n"), std::string::npos) << dump;
}

// Nothing blocks in these tests: serve() returns at once either with an answer or with a block for
// which isAnsweredLater() is true. The tests then play the waiting side by hand, changing the time
// left and serving the same block again.
class WaitForTest : public RequestsTest {
  protected:
    static PymAllIpcParms waitFor(const char* name, int timeoutMs, std::uint32_t flags = 0) {
        PymAllIpcParms b = block(PymAllIpcParms::opWaitFor, name);
        b.wait.timeout = timeoutMs;
        b.wait.flags = flags;
        b.wait.pid = pym::platform::currentProcessId();
        return serve(b);
    }
};

TEST_F(WaitForTest, AnsweredAtOnceAsAttachWhenTheWaitIsOver) {
    const PymAddressWord address = create("done", 64, d_self);
    PymAllIpcParms answer = waitFor("done", -1);
    EXPECT_FALSE(pym::requests::isAnsweredLater(answer));
    EXPECT_EQ(answer.wait.rc, 0);
    EXPECT_EQ(answer.wait.status, Pym::exists);
    EXPECT_EQ(answer.wait.serverSharedMemory, address);
    EXPECT_EQ(answer.wait.sharedMemorySize, 64u);
    EXPECT_EQ(answer.wait.sharedMemoryId, 0u);  // already on the segment's list

    // Without waitWhileMissing a missing name ends the wait at once, even with 1000 of its time
    // left.
    answer = waitFor("missing", 1000);
    EXPECT_EQ(answer.wait.rc, -1);
    EXPECT_EQ(answer.wait.status, Pym::doesNotExist);
    EXPECT_EQ(answer.wait.serverSharedMemory, 0u);
}

TEST_F(WaitForTest, WhileBeingInitialisedOrMissingItIsAnsweredLaterUntilItsTimeIsUp) {
    OtherClient allocator;
    const PymAddressWord address =
        allocate("half", 64, allocator.pid()).allocate.serverSharedMemory;
    // Its own allocator is answered at once: it would wait for itself.
    PymAllIpcParms own = block(PymAllIpcParms::opWaitFor, "half");
    // The block is filled by hand because waitFor() sends this process's pid, and the case needs
    // the allocator's own.
    own.wait.timeout = -1;
    own.wait.flags = 0;
    own.wait.pid = allocator.pid();
    own = serve(own);
    EXPECT_EQ(own.wait.rc, -1);
    EXPECT_EQ(own.wait.status, Pym::beingInitialized);
    PymAllIpcParms later = waitFor("half", 500, Pym::waitWhileMissing);
    EXPECT_TRUE(pym::requests::isAnsweredLater(later));
    // Seen being initialised: from now on it waits for that initialisation only.
    EXPECT_EQ(later.wait.flags, 0u);
    EXPECT_EQ(later.wait.timeout, 500);
    EXPECT_TRUE(pym::requests::isAnsweredLater(waitFor("missing", 500, Pym::waitWhileMissing)));

    // Its time up, the state as it is.
    pym::requests::setWaitTimeLeft(&later, 0);
    // serve() takes the block by value, so the waiting copy in later stays as it was and can be
    // served again below.
    PymAllIpcParms answer = serve(later);
    EXPECT_EQ(answer.wait.rc, -1);
    EXPECT_EQ(answer.wait.status, Pym::beingInitialized);
    EXPECT_EQ(serve(waitFor("missing", 0, Pym::waitWhileMissing)).wait.status, Pym::doesNotExist);

    // Completed: served again, it attaches.
    const int lane = pym::requests::waitLane(later);
    // The lane's counter is read before the complete, so that the comparison after it shows the
    // change a waiter would notice as its sign to ask again.
    const std::uint32_t changes = pym::requests::waitChanges(lane);
    complete(address, allocator.pid());
    EXPECT_NE(pym::requests::waitChanges(lane), changes);
    // The time left was set to 0 above; it is given back so that the wait is a running one again
    // when the completed region answers it.
    pym::requests::setWaitTimeLeft(&later, 100);
    answer = serve(later);
    EXPECT_EQ(answer.wait.rc, 0);
    EXPECT_EQ(answer.wait.status, Pym::exists);
    EXPECT_EQ(answer.wait.serverSharedMemory, address);
}

TEST_F(WaitForTest, AnInitialisationGivenUpEndsTheWaitWithDoesNotExist) {
    OtherClient allocator;
    allocate("doomed", 64, allocator.pid());
    // The first serving sees the region being initialised and clears waitWhileMissing. That is why
    // the region's disappearance below ends the wait with doesNotExist instead of prolonging it,
    // although the time-out of -1 has not run out.
    PymAllIpcParms later = waitFor("doomed", -1, Pym::waitWhileMissing);
    ASSERT_TRUE(pym::requests::isAnsweredLater(later));
    const int lane = pym::requests::waitLane(later);
    const std::uint32_t changes = pym::requests::waitChanges(lane);
    allocator.end();
    Pym::checkClients();
    EXPECT_NE(pym::requests::waitChanges(lane), changes);
    PymAllIpcParms answer = serve(later);
    EXPECT_EQ(answer.wait.rc, -1);
    EXPECT_EQ(answer.wait.status, Pym::doesNotExist);
    // A client's rc word never makes another op wait.
    PymAllIpcParms settings = block(PymAllIpcParms::opMemoryTimeout);
    settings.timeout.timeout = 5;
    // The memory time-out request does not write rc, so this value comes back as sent.
    // isAnsweredLater() therefore cannot go by rc alone; it has to take the op into account.
    settings.header.rc = pym::requests::answerLaterRc;
    EXPECT_FALSE(pym::requests::isAnsweredLater(serve(settings)));
}

}  // namespace
}  // namespace pymtest
