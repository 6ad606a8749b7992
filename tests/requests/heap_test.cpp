// heap_test.cpp - running out of heap inside a request: the request fails and the store is left
// as it was, so that the same request succeeds once there is heap again.
#include <string>

#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

class HeapTest : public RequestsTest {
  protected:
    void TearDown() override {
        pym::store::s_heapAllowance = -1;
        RequestsTest::TearDown();
    }
    /// The store as text, from the name table to the last block.
    std::string state() {
        pym::store::s_heapAllowance = -1;
        return storeText();
    }
};

TEST_F(HeapTest, AllocateThatRunsOutLeavesNoRegionNameOrReference) {
    create("old", 10, d_self);  // the segment exists, so only names and references need heap
    const std::string before = state();
    // The name's element, the client entry, the reference: every one of them may be the one
    // that fails.
    for (int allowance = 0; allowance < 3; ++allowance) {
        pym::store::s_heapAllowance = allowance;
        PymAllIpcParms b = allocate("new", 10, 4242);
        EXPECT_EQ(b.allocate.status, Pym::doesNotExist) << allowance;
        EXPECT_EQ(b.allocate.serverSharedMemory, 0u) << allowance;
        EXPECT_EQ(b.allocate.sharedMemoryId, 0u) << allowance;
        EXPECT_EQ(state(), before) << allowance;
    }
    pym::store::s_heapAllowance = 3;
    EXPECT_NE(allocate("new", 10, 4242).allocate.serverSharedMemory, 0u);
}

TEST_F(HeapTest, AttachAndAllocateOfAnExistingRegionThatRunOutChangeNothing) {
    const PymAddressWord address = create("old", 10, d_self);
    release(PymAllIpcParms::opRelease, address, "", d_self);
    const std::string before = state();
    for (int allowance = 0; allowance < 2; ++allowance) {
        pym::store::s_heapAllowance = allowance;
        PymAllIpcParms attached = attach("old", 4242);
        EXPECT_EQ(attached.allocate.rc, -1) << allowance;
        EXPECT_EQ(attached.allocate.status, Pym::beingInitialized) << allowance;
        EXPECT_EQ(attached.allocate.serverSharedMemory, 0u) << allowance;
        EXPECT_EQ(state(), before) << allowance;

        pym::store::s_heapAllowance = allowance;
        PymAllIpcParms allocated = allocate("old", 10, 4242);
        EXPECT_EQ(allocated.allocate.rc, -1) << allowance;
        EXPECT_EQ(allocated.allocate.serverSharedMemory, 0u) << allowance;
        EXPECT_EQ(state(), before) << allowance;
    }
    EXPECT_EQ(attach("old", 4242).allocate.status, Pym::exists);
}

TEST_F(HeapTest, ReservationThatRunsOutIsNotReserved) {
    for (int allowance = 0; allowance < 2; ++allowance) {
        pym::store::s_heapAllowance = allowance;
        PymAllIpcParms b = names(PymAllIpcParms::opStartAllocations, "job", d_self);
        EXPECT_EQ(b.names.status, Pym::beingInitialized) << allowance;
        EXPECT_EQ(b.names.rc, -1) << allowance;
        EXPECT_EQ(pym::store::nameList().getHead(), nullptr) << allowance;
    }
    pym::store::s_heapAllowance = -1;
    EXPECT_EQ(names(PymAllIpcParms::opStartAllocations, "job", d_self).names.status,
              Pym::doesNotExist);
}

}  // namespace
}  // namespace pymtest
