// slot_pages_test.cpp - the server adds a page of request slots only when every slot has a
// running owner of its own: wishes and owners that a client writes into the area make it add
// nothing.
#include <atomic>
#include <cstring>

#include "channel/pym_ipc_layout.h"
#include "local_area.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace pymtest {
namespace {

namespace channel = pym::channel;

class SlotPages : public LocalAreaFixture {
  protected:
    // Asks for the next page as a client that found no free slot does, and lets the server look.
    void wishForAPage(std::uint32_t pages) {
        std::atomic_ref<std::uint32_t>(tail().d_pageWanted).store(pages);
        d_parea->d_callEvent.post();
        PymAllIpcParms block{};
        EXPECT_EQ(d_parea->recvCall(&block), 1);  // no request: only the wish
    }
};

TEST_F(SlotPages, AWishWhileASlotIsFreeOrForAPageOutOfTurnAddsNone) {
    wishForAPage(1);
    EXPECT_EQ(tail().d_pageCount, 0u);
    EXPECT_EQ(tail().d_firstPage, 0u);
    wishForAPage(1000000);
    EXPECT_EQ(tail().d_pageCount, 0u);
    EXPECT_EQ(tail().d_pageWanted, 0u);  // taken, and answered with nothing
}

TEST_F(SlotPages, SlotsFilledWithOneProcessOrWithEndedOnesAddNone) {
    const int self = pym::platform::currentProcessId();
    for (int i = 0; i < channel::slotCount; ++i)
        tail().d_slots[i].d_ownerPid = self;
    wishForAPage(1);
    EXPECT_EQ(tail().d_pageCount, 0u);
    // Distinct owners, but none of them runs: pids far past any the system hands out.
    for (int i = 0; i < channel::slotCount; ++i)
        tail().d_slots[i].d_ownerPid = 0x3FFF0000 + i;
    wishForAPage(1);
    EXPECT_EQ(tail().d_pageCount, 0u);
    EXPECT_EQ(tail().d_pageRefused, 0u);
}

}  // namespace
}  // namespace pymtest
