// The store's own check: each kind of damage is named, a sound store passes, and a build that
// checks stops the server in Pym::checkMemory, naming the change after which it broke.
#include "store/pym_store_invariants.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "norvanepym/pym_server.h"
#include "store/pym_allocation_block.h"
#include "store_fixture.h"

namespace pymtest {
namespace {

// Builds a small store of two named regions, damages it in one way at a time and expects the check
// to report that damage in words. SetUp leaves a sound store with one reference on the first
// region, which the cases need as their starting point.
class StoreInvariantsTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        d_a = allocateNamed("a", 64);
        d_b = allocateNamed("b", 64);
        ASSERT_TRUE(d_a && d_b);
        // Both regions are put in use and the block's oldest release is recomputed after that, so
        // the check finds nothing before a case does its damage.
        for (PymSubAllocation r : {d_a, d_b})
            r.setTimeReleased(PymSubAllocation::inUse);
        ASSERT_EQ(d_a.addClientRef(101), 0);
        d_a.getBlock()->updateOldestReleased();
    }
    void TearDown() override {
        pym::store::reset();  // the damage is left to the reset, not to the layout check
    }

    PymSubAllocation d_a;
    PymSubAllocation d_b;
};

TEST_F(StoreInvariantsTest, ASoundStorePasses) {
    EXPECT_EQ(pym::store::checkStore(), "");
    EXPECT_EQ(pym::store::checkBlockLayout(*d_a.getBlock()), "");
}

TEST_F(StoreInvariantsTest, EachKindOfDamageIsNamed) {
    const struct {
        const char* damage;
        std::function<void(PymSubAllocation a, PymSubAllocation b)> apply;
        const char* problem;
    } cases[] = {
        {"a region loses its name",
         [](PymSubAllocation, PymSubAllocation b) { b.setHashElement(nullptr); },
         "region not named in its bucket"},
        {"a released region keeps a reference",
         [](PymSubAllocation a, PymSubAllocation) {
             // Region a still holds the reference of client 101 from SetUp. The oldest release is
             // brought up to date so that only the reference is wrong.
             a.setTimeReleased(now());
             a.getBlock()->updateOldestReleased();
         },
         "released region still referenced"},
        {"a release time is not counted",
         [](PymSubAllocation, PymSubAllocation b) { b.setTimeReleased(now()); },
         "d_oldestReleased is not the least release time"},
        {"a region is named twice",
         [](PymSubAllocation a, PymSubAllocation) {
             // Three names then stand for two regions.
             table().add("a2", PymHashTable::bucketOf("a2"), a);
         },
         "more names than regions"},
        {"a chain is cut",
         [](PymSubAllocation a, PymSubAllocation b) {
             (a.getNext() == b ? b : a).setPrevious(PymSubAllocation());
         },
         "previous link broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // Each case starts from a rebuilt store, so damage does not carry over, and the assertion
        // below proves it sound first.
        pym::store::reset();
        SetUp();
        ASSERT_EQ(pym::store::checkStore(), "");
        c.apply(d_a, d_b);
        // Searches for the text within the report, which may say more than the expected words.
        EXPECT_NE(pym::store::checkStore().find(c.problem), std::string::npos)
            << pym::store::checkStore();
    }
}

TEST_F(StoreInvariantsTest, CheckMemoryStopsOnDamageOnlyWhereTheBuildChecks) {
    Pym::checkMemory("before nothing");  // sound: returns
    d_b.setHashElement(nullptr);
    if constexpr (pym::store::checksInvariants) {
        // The death test runs the statement in a child process, so the stop does not end the test
        // program. The message must contain the text handed to checkMemory.
        EXPECT_DEATH(Pym::checkMemory("after damage"),
                     "the store is broken after damage: region not named in its bucket");
    } else {
        Pym::checkMemory("after damage");  // a release build does nothing
        SUCCEED();
    }
}

}  // namespace
}  // namespace pymtest
