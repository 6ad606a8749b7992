// overrun_test.cpp - bytes a client writes anywhere in a segment it has mapped: over its
// neighbour's header, over the free region's header, a few bytes or several pages, zeros, ones
// or noise. The server must go on answering every client as if nothing had been written.
#include <random>
#include <string>
#include <vector>

#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

class OverrunTest : public RequestsTest {
  protected:
    enum class Fill { zeros, ones, noise };
    enum class Target { neighbourInUse, freeRegion };

    /// A store of a writer's region, an other client's region right behind it, and the free
    /// rest of the segment behind that.
    void build() {
        pym::store::reset();
        pym::store::setClock(&fakeClock);
        d_writer = create("writer", 100, d_self);
        d_neighbour = create("neighbour", 200, d_other.pid());
        d_segment = region("writer").getBlock();
    }

    /// Where an overrun starts: the end of the writer's region (its neighbour's header), or
    /// the end of the neighbour (the free region's header).
    PymAddressWord start(Target target) const {
        return target == Target::neighbourInUse ? region("writer").endAddress()
                                                : region("neighbour").endAddress();
    }

    /// Writes `length` bytes from `at`, no further than the segment's end.
    void overrun(PymAddressWord at, std::size_t length, Fill fill) {
        const PymAddressWord end =
            reinterpret_cast<PymAddressWord>(d_segment->getAddress()) + d_segment->getSize();
        auto* p = reinterpret_cast<unsigned char*>(at);
        std::mt19937 noise(static_cast<unsigned>(length));
        for (std::size_t i = 0; i < length && at + i < end; ++i)
            p[i] = fill == Fill::zeros  ? 0x00
                   : fill == Fill::ones ? 0xFF
                                        : static_cast<unsigned char>(noise());
    }

    OtherClient d_other;
    OtherClient d_third;
    PymAddressWord d_writer = 0;
    PymAddressWord d_neighbour = 0;
    PymAllocationBlock* d_segment = nullptr;
};

TEST_F(OverrunTest, NothingAClientWritesChangesWhatTheServerAnswers) {
    const std::size_t lengths[] = {1, 7, PymSubAllocation::headerSize, 100, 4096, 3 * 4096 + 5};
    for (Target target : {Target::neighbourInUse, Target::freeRegion}) {
        for (Fill fill : {Fill::zeros, Fill::ones, Fill::noise}) {
            for (std::size_t length : lengths) {
                SCOPED_TRACE(testing::Message()
                             << (target == Target::neighbourInUse ? "neighbour" : "free region")
                             << " fill " << static_cast<int>(fill) << " length " << length);
                build();
                const std::string before = storeText();
                overrun(start(target), length, fill);
                // The dump is written from what the server keeps, not from the segment.
                EXPECT_EQ(storeText(), before);

                // The neighbour keeps its name, size, state and references.
                PymAllIpcParms q = query("neighbour");
                EXPECT_EQ(q.query.status, Pym::exists);
                EXPECT_EQ(q.query.serverSharedMemory, d_neighbour);
                EXPECT_EQ(q.query.sharedMemorySize, 200u);
                EXPECT_EQ(q.query.clientCount, 2);
                PymAllIpcParms a = attach("neighbour", d_third.pid());
                EXPECT_EQ(a.allocate.status, Pym::exists);
                EXPECT_EQ(a.allocate.serverSharedMemory, d_neighbour);
                EXPECT_EQ(a.allocate.sharedMemorySize, 200u);

                // All the room is still found: small regions in this segment, up to its end.
                PymAllIpcParms small = allocate("small", 10, d_third.pid());
                EXPECT_EQ(small.allocate.status, Pym::doesNotExist);
                EXPECT_EQ(small.allocate.serverSharedMemorySegment,
                          reinterpret_cast<PymAddressWord>(d_segment->getAddress()));
                EXPECT_EQ(small.allocate.serverSharedMemory,
                          region("neighbour").endAddress() + PymSubAllocation::headerSize);
                EXPECT_EQ(complete(small.allocate.serverSharedMemory, d_third.pid()).complete.rc,
                          0);
                // (A block must have more room than asked for to be chosen at once.)
                const std::uint32_t rest =
                    d_segment->getFreeChain().getSize() - PymSubAllocation::dataAlignment;
                PymAllIpcParms fill2 = allocate("rest", rest, d_third.pid());
                EXPECT_EQ(fill2.allocate.status, Pym::doesNotExist);
                EXPECT_EQ(fill2.allocate.serverSharedMemorySegment,
                          reinterpret_cast<PymAddressWord>(d_segment->getAddress()));
                PymAllIpcParms large = allocate("large", 2u << 20, d_third.pid());
                EXPECT_EQ(large.allocate.status, Pym::doesNotExist);
                EXPECT_NE(large.allocate.serverSharedMemory, 0u);

                // Releasing and reclaiming over the written bytes merges what is really free.
                release(PymAllIpcParms::opReleaseNow, 0, "", d_third.pid());
                release(PymAllIpcParms::opReleaseNow, d_neighbour, "", d_other.pid());
                EXPECT_EQ(query("neighbour").query.status, Pym::exists);
                EXPECT_EQ(timeReleased("neighbour"), 1);
                EXPECT_EQ(timeReleased("writer"), 0);
                PymAllIpcParms again = allocate("again", 300, d_third.pid());
                EXPECT_EQ(again.allocate.status, Pym::doesNotExist);
                EXPECT_EQ(again.allocate.serverSharedMemory, d_neighbour);
                EXPECT_EQ(query("writer").query.serverSharedMemory, d_writer);
                EXPECT_EQ(region("writer").getRequestedSize(), 100u);
                EXPECT_TRUE(region("writer").hasClientRef(d_self));
                EXPECT_EQ(storeText().find("neighbour"), std::string::npos);
            }
        }
    }
}

TEST_F(OverrunTest, AnExistingNameAskedForWithALargerSizeIsNotHandedOut) {
    // The case that used to hand out 100 bytes to a caller that writes 4096.
    build();
    PymAllIpcParms larger = allocate("writer", 4096, d_other.pid());
    EXPECT_EQ(larger.allocate.status, Pym::exists);
    EXPECT_EQ(larger.allocate.serverSharedMemory, 0u);
    EXPECT_EQ(larger.allocate.rc, -1);
    PymAllIpcParms attached = attach("writer", d_other.pid());
    EXPECT_EQ(attached.allocate.serverSharedMemory, d_writer);
    EXPECT_EQ(attached.allocate.sharedMemorySize, 100u);
}

}  // namespace
}  // namespace pymtest
