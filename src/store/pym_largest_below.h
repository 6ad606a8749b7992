// pym_largest_below.h - node upkeep for the store's ordered indices: every node of the tree knows
// the largest measure (a free region's size, a block's d_maxFree) in its subtree, so the first
// entry in key order whose measure reaches a bound is found in one descent.
#pragma once

#include <cstdint>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <type_traits>

namespace pym::store {

/// `Measure` maps a tree's mapped value to the 32-bit number the upkeep keeps the largest of;
/// `Updater` is the node update to give a __gnu_pbds::tree.
template <class Measure>
struct LargestBelow {
    template <class NodeCItr, class NodeItr, class CmpFn, class Alloc>
    class Updater {
      public:
        using metadata_type = std::uint32_t;

        void operator()(NodeItr it, NodeCItr end) {
            metadata_type largest = Measure()((*it)->second);
            NodeItr left = it.get_l_child();
            NodeItr right = it.get_r_child();
            if (left != end && left.get_metadata() > largest)
                largest = left.get_metadata();
            if (right != end && right.get_metadata() > largest)
                largest = right.get_metadata();
            const_cast<metadata_type&>(it.get_metadata()) = largest;
        }

        /// The mapped value of the first entry in key order whose measure is at least `bound`,
        /// or a value-initialised one (null) when there is none.
        auto firstAtLeast(std::uint32_t bound) const {
            using Mapped = std::remove_cvref_t<decltype((*node_begin())->second)>;
            NodeCItr it = node_begin();
            const NodeCItr end = node_end();
            if (it == end || it.get_metadata() < bound)
                return Mapped{};
            for (;;) {
                NodeCItr left = it.get_l_child();
                if (left != end && left.get_metadata() >= bound) {
                    it = left;
                    continue;
                }
                if (Measure()((*it)->second) >= bound)
                    return Mapped((*it)->second);
                it = it.get_r_child();
            }
        }

        virtual NodeCItr node_begin() const = 0;
        virtual NodeCItr node_end() const = 0;
        virtual ~Updater() = default;
    };
};

/// An ordered index from `Key` to `Mapped` with the largest measure below every node.
template <class Key, class Mapped, class Measure>
using LargestBelowTree = __gnu_pbds::tree<Key, Mapped, std::less<Key>, __gnu_pbds::rb_tree_tag,
                                          LargestBelow<Measure>::template Updater>;

}  // namespace pym::store
