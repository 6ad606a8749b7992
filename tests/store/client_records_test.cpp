// client_records_test.cpp - client entries per segment, references per region, reservations.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "store_fixture.h"
#include "support/child_process.h"

namespace pymtest {
namespace {

// Checks the records that tie processes to the store. Each segment has one client entry per
// process, holding its process handle and access count, and each region has a chain of references
// that point to those entries. The fixture's helpers read both sides by pid, so a test can see
// whether they still agree after an add, a removal or a failed allocation. The name list's tests
// need no segment: they use a list of their own.
class ClientRecords : public StoreTest {
  protected:
    static std::vector<int> refPids(PymSubAllocation r) {
        std::vector<int> pids;
        for (PymClientRef* p = r.getNextClientRef(nullptr); p; p = r.getNextClientRef(p))
            pids.push_back(p->getPid());
        return pids;
    }
    static int accessCount(PymSubAllocation r, int pid) {
        PymClient* c = r.getBlock()->d_clientList.getClient(pid);
        // -1 means that the process has no entry in this segment, which differs from an entry with
        // a count of 0.
        return c ? c->getAccessCount() : -1;
    }
    const int d_self = pym::platform::currentProcessId();
};

TEST_F(ClientRecords, ReferencesAndAccessCountsOfOneProcess) {
    PymSubAllocation r = allocateNamed("r", 100);
    PymSubAllocation s = allocateNamed("s", 100);
    ASSERT_EQ(r.getBlock(), s.getBlock());
    PymClientList& clients = r.getBlock()->d_clientList;

    EXPECT_EQ(r.addClientRef(d_self), 0);
    EXPECT_EQ(clients.count(), 1);
    EXPECT_NE(clients.getClient(d_self)->getProcessHandle(), pym::platform::noHandle);
    EXPECT_EQ(accessCount(r, d_self), 1);
    EXPECT_EQ(r.addClientRef(d_self), 0) << "a second allocate of the same region";
    EXPECT_EQ(refPids(r), std::vector<int>{d_self});
    // The count follows the calls, not the references: adding r twice and s once gives 3, with one
    // reference on each region.
    EXPECT_EQ(accessCount(r, d_self), 2);
    EXPECT_EQ(s.addClientRef(d_self), 0);
    EXPECT_EQ(clients.count(), 1) << "one entry per process and segment";
    EXPECT_EQ(accessCount(r, d_self), 3);

    r.removeClientRef(d_self);
    EXPECT_TRUE(refPids(r).empty());
    EXPECT_EQ(accessCount(r, d_self), 2);
    // Removing a reference takes one from the count but leaves the entry, which belongs to the
    // segment and not to the region.
    EXPECT_EQ(clients.count(), 1) << "the process still maps the segment";

    r.removeClientRef(12345678);  // unknown pid: nothing changes
    clients.remove(12345678);
    EXPECT_EQ(refPids(s), std::vector<int>{d_self});
    EXPECT_EQ(clients.count(), 1);
}

TEST_F(ClientRecords, TwoProcessesNewestFirstAndUnopenableProcessKeptWithoutHandle) {
    SyncPipe go;
    ChildProcess child = spawnSelf(untilToldRole, {go});
    ChildProcess gone = spawnSelf(exitAtOnceRole);
    // The wait makes sure that the process has ended before its pid is used below.
    ASSERT_EQ(gone.wait(), 0);

    PymSubAllocation r = allocateNamed("r", 100);
    ASSERT_EQ(r.addClientRef(d_self), 0);
    ASSERT_EQ(r.addClientRef(child.pid()), 0);
    // A new reference goes to the head of the chain, so the child added last comes first.
    EXPECT_EQ(refPids(r), (std::vector<int>{child.pid(), d_self}));
    for (PymClientRef* p = r.getNextClientRef(nullptr); p; p = r.getNextClientRef(p))
        EXPECT_EQ(p->getClient(), r.getBlock()->d_clientList.getClient(p->getPid()));

    // The capture must start before the add, since the message is written while the client entry
    // is made.
    TraceCapture trace(storeTraceFields);
    // A process that cannot be opened is no error to the caller: the reference is recorded and its
    // entry has no handle.
    ASSERT_EQ(r.addClientRef(gone.pid()), 0);
    PymClient* entry = r.getBlock()->d_clientList.getClient(gone.pid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getProcessHandle(), pym::platform::noHandle);
    EXPECT_TRUE(trace.has("PymClient::PymClient(int) pymshm OpenProcess failed.  Error = "));
    // The child is held until here, because its process had to be alive when its reference was
    // added.
    go.send(1);
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ClientRecords, HeapExhaustionRecordsNothing) {
    PymSubAllocation r = allocateNamed("r", 100);
    // The allowance is the number of heap allocations that still succeed. With 1 the entry is made
    // and the reference fails, so the entry has to be taken back for the count to be 0.
    for (int allowance : {0, 1}) {  // the client entry fails, or the reference does
        SCOPED_TRACE(allowance);
        pym::store::s_heapAllowance = allowance;
        EXPECT_EQ(r.addClientRef(d_self), -1);
        // -1 lifts the limit again.
        pym::store::s_heapAllowance = -1;
        EXPECT_TRUE(refPids(r).empty());
        EXPECT_EQ(r.getBlock()->d_clientList.count(), 0);
    }
}

TEST(NameList, ReservationsNewestFirstRemovedByNameOrPid) {
    PymNameList list;
    ASSERT_NE(list.add("x", 5), nullptr);
    ASSERT_NE(list.add("y", 6), nullptr);
    ASSERT_NE(list.add("z", 5), nullptr);
    EXPECT_EQ(list.getHead()->getName(), std::string("z"));
    EXPECT_EQ(list.find("y")->getPid(), 6);
    EXPECT_EQ(list.find("Y"), nullptr);
    EXPECT_EQ(list.remove("w"), -1);

    // One call removes one reservation, the first match from the head: "z" goes and "x", also of
    // pid 5, stays.
    EXPECT_EQ(list.removePid(5), 0);  // the newer of pid 5's two
    EXPECT_EQ(list.find("z"), nullptr);
    EXPECT_NE(list.find("x"), nullptr);
    EXPECT_EQ(list.remove("y"), 0);
    EXPECT_EQ(list.removePid(6), -1);
    EXPECT_EQ(list.getHead()->getName(), std::string("x"));

    pym::store::s_heapAllowance = 0;
    EXPECT_EQ(list.add("v", 7), nullptr);
    // One add needs more than one allocation, so it fails with 1 allowed too, and must not leave a
    // half-made entry at the head.
    pym::store::s_heapAllowance = 1;
    EXPECT_EQ(list.add("v", 7), nullptr);
    pym::store::s_heapAllowance = -1;
    EXPECT_EQ(list.getHead()->getName(), std::string("x"));
    EXPECT_EQ(list.getHead()->getNext(), nullptr);
}

// A walk's cursor that the list knows of moves off an entry removed by name or by pid, to its
// successor; clear() sets it to null; once untracked it is left alone.
TEST(NameList, ATrackedCursorMovesOffARemovedReservationAndClearEndsIt) {
    PymNameList list;
    for (const char* name : {"x", "y", "z"})  // the list: z, y, x
        ASSERT_NE(list.add(name, 5), nullptr);
    const PymName* cursor = list.find("y");
    const PymName* x = list.find("x");
    // The list is given the address of the variable, not its value, so it can move the cursor
    // itself and still does so after the test assigns a new entry.
    list.track(&cursor);
    EXPECT_EQ(list.remove("z"), 0);
    EXPECT_EQ(cursor, list.find("y")) << "another entry's removal leaves it";
    EXPECT_EQ(list.remove("y"), 0);
    EXPECT_EQ(cursor, x);
    // "x" is the last entry and has no successor, so the cursor becomes null, which ends a walk.
    EXPECT_EQ(list.removePid(5), 0);  // x
    EXPECT_EQ(cursor, nullptr);
    ASSERT_NE(list.add("w", 6), nullptr);
    cursor = list.getHead();
    list.clear();
    EXPECT_EQ(cursor, nullptr);
    list.untrack(&cursor);
    ASSERT_NE(list.add("v", 7), nullptr);
    cursor = list.getHead();
    const PymName* v = cursor;
    EXPECT_EQ(list.remove("v"), 0);
    // Only the pointer values are compared; the entry has been removed and must not be read
    // through either of them.
    EXPECT_EQ(cursor, v) << "no longer tracked";
}

}  // namespace
}  // namespace pymtest
