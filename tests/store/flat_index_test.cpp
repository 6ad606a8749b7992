// flat_index_test.cpp - the open-addressing index against a node-based set, where runs of
// colliding keys wrap round the end of the array and erases shift them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "store/pym_flat_index.h"

namespace pymtest {
namespace {

struct Item {
    std::uint32_t key;
};

/// Small keys home in the last slots of the array, two or three to a slot: runs collide and wrap
/// round to slot 0.
struct ByKey {
    static std::uint32_t of(const Item* p) { return p->key; }
    static std::uint64_t hash(std::uint32_t key) {
        return std::uint64_t{0xFFFFFFFFu - key * 0x02000000u} << 32;
    }
};
/// A mixed hash: keys spread over the whole array.
struct ByMixedKey {
    static std::uint32_t of(const Item* p) { return p->key; }
    static std::uint64_t hash(std::uint32_t key) { return pym::store::mixBits(key); }
};

template <class Key>
void checkAgainstSet(std::uint32_t keyRange, int steps, unsigned seed) {
    std::vector<Item> items(keyRange);
    for (std::uint32_t k = 0; k < keyRange; ++k)
        items[k].key = k;
    pym::store::FlatIndex<Item, Key> index;
    std::unordered_set<std::uint32_t> model;
    std::mt19937 random(seed);
    for (int step = 0; step < steps; ++step) {
        const std::uint32_t k = random() % keyRange;
        if (model.contains(k)) {
            index.erase(&items[k]);
            model.erase(k);
        } else {
            ASSERT_TRUE(index.insert(&items[k]));
            model.insert(k);
        }
        ASSERT_EQ(index.size(), model.size()) << "step " << step;
        // Every key, present or not, answers as the set does.
        for (std::uint32_t q = 0; q < keyRange; ++q)
            ASSERT_EQ(index.find(q), model.contains(q) ? &items[q] : nullptr)
                << "key " << q << " at step " << step;
    }
    std::size_t visited = 0;
    index.forEach([&](Item* p) {
        EXPECT_TRUE(model.contains(p->key));
        ++visited;
    });
    EXPECT_EQ(visited, model.size());
}

TEST(FlatIndex, AnswersAsASetThroughInsertsAndErases) {
    struct Case {
        const char* what;
        void (*run)();
    };
    const Case cases[] = {
        // Keys near the top of the key space home at the end of the array: runs wrap to slot 0.
        {"crowded, wrapping runs",
         [] { checkAgainstSet<ByKey>(40, 3000, 1); }},
        {"spread over the array, through several growths",
         [] { checkAgainstSet<ByMixedKey>(300, 4000, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

TEST(FlatIndex, AnEraseOfAnAbsentObjectOrOfAnotherWithTheSameKeyChangesNothing) {
    Item a{7}, twin{7}, b{8};
    pym::store::FlatIndex<Item, ByKey> index;
    index.erase(&a);  // empty
    ASSERT_TRUE(index.insert(&a));
    ASSERT_TRUE(index.insert(&b));
    index.erase(&twin);  // same key, another object
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.find(7), &a);
    EXPECT_EQ(index.find(8), &b);
    index.clear();
    EXPECT_EQ(index.find(7), nullptr);
    EXPECT_TRUE(index.insert(&a));
}

}  // namespace
}  // namespace pymtest
