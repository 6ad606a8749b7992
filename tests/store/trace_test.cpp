// trace_test.cpp - the store reports its decisions under its labels, levels and sources.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace pymtest {
namespace {

// Drives the store through allocation, release, reclaiming and supervision while a TraceCapture
// collects what it reports, then searches the captured text for the expected records. Each record
// is looked up on its own as a substring, so neither the order of the records nor additional
// output matters. A record that ends in a value which changes from run to run is cut off before
// that value. Changing the wording, level or source label of a listed trace breaks these tests.
class StoreTraces : public StoreTest {};

TEST_F(StoreTraces, AllocateReleaseAndReclaimAreTraced) {
    // Room for a single region of 100 bytes, so the second allocation can succeed only by
    // reclaiming the first.
    PymAllocationBlockList::s_defaultSegmentSize = H + 100;
    TraceCapture trace(storeTraceFields);
    PymSubAllocation a = allocateNamed("a", 100);
    // Stamped one second in the past; with a memory timeout of 0 the region is old enough to be
    // reclaimed at once.
    a.getBlock()->release(a, now() - 1);
    // The result is not needed: the call is made for the search, reclaim and allocate steps it
    // traces.
    allocateNamed("b", 100);
    const char* records[] = {
        "D PymAllocationBlockList::findFree(size_t) pymshm not enough free space",
        "D PymAllocationBlockList::findFree(size_t) pymshm Pym::getMemoryTimeout() = 0",
        "D PymAllocationBlockList::findFree(size_t) pymshm try to free enough released memory",
        "D PymAllocationBlockList::findFree(size_t) pymshm after freeing memory, found enough "
        "free space",
        "D PymAllocationBlock::findFree(size_t) pymshm maxFreeCount = 1",
        "D PymAllocationBlock::findFree(size_t) pymshm nextLargestFreeSpace = 0",
        "D PymAllocationBlock::findFree(size_t) pymshm getMaxFree() = 0",
        "D PymAllocationBlock::allocate(size_t) pymshm size = 100",
        "D PymAllocationBlock::allocate(size_t) pymshm no room for a free space block",
        "D PymAllocationBlock::release(PymSubAllocation*, time_t) pymshm returning",
        "D PymAllocationBlock::freeEnoughReleasedMemory(time_t,size_t) pymshm freed enough memory",
        "D PymAllocationBlock::freeEnoughReleasedMemory(time_t,size_t) pymshm notEnough = 0",
        "D PymAllocationBlock::updateOldestReleased() pymshm before searching oldestTime = "
        "4294967294",
        "D PymHashTable::removeHashElement(PymHashElement*) pymshm phashElement = ",
        "D PymAllocationBlock::free(PymSubAllocation*) pymshm returning",
    };
    std::string text = trace.text();
    for (const char* record : records)
        EXPECT_NE(text.find(record), std::string::npos) << record;
}

TEST_F(StoreTraces, SupervisionIsTracedUnderItsOwnSource) {
    PymSubAllocation r = allocateNamed("r", 100);
    ASSERT_EQ(r.addClientRef(pym::platform::currentProcessId()), 0);
    pym::store::nameList().add("n", -7);  // no such process
    // Capture starts after the set-up, so the text holds the records of the check itself.
    TraceCapture trace(storeTraceFields);
    // This process counts once through its reference to r; the reservation of -7 is removed and
    // adds nothing.
    EXPECT_EQ(Pym::checkClients(), 1);
    const char* records[] = {
        "D Pym::checkClients() pym executing",
        "D PymPidList::isActive(PymClient*) pymshmnt process ",
        "D PymPidList::isActive(PymName*) pymshmnt checking pid: -7",
        "D Pym::checkClients() pym -7 is NOT active!  Remove it.",
        "D Pym::checkClients() pym returning count = 1",
    };
    std::string text = trace.text();
    for (const char* record : records)
        EXPECT_NE(text.find(record), std::string::npos) << record;
}

}  // namespace
}  // namespace pymtest
