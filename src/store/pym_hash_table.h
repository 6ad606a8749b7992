// pym_hash_table.h - the name table: every allocated region's name, in 101 buckets.
//
// A name's bucket is the sum of its bytes (each a signed 8-bit value) modulo 101; a negative
// remainder is brought into range by adding 101, in find, add and every walk alike. Within a
// bucket the newest element comes first. Each region points back to its element, so the
// reclaim removes a name without a search. Beside the buckets the table keeps an index of the
// names and one of the elements, so that a look-up and the check of a client's cursor cost the
// same however many names share a bucket.
//
// A walk that the server does in slices between requests (the listing) keeps its places in the
// table as cursors the table knows of: when the element a cursor stands on is removed, the
// cursor moves on to its successor. Since new elements enter at the head of a bucket, such a walk
// meets every element at most once, and every element that stays for the whole walk exactly
// once.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "store/pym_flat_index.h"
#include "store/pym_sub_allocation.h"

/// A name of the table, its bytes kept right behind the element in one piece of the store's
/// heap: a look-up that finds the element has the name at hand, in the same line or the next.
class PymHashElement {
  public:
    /// A new element bearing a copy of `name`; null when the heap is exhausted.
    static PymHashElement* make(const char* name);
    /// Frees an element made by make, its name with it.
    static void destroy(PymHashElement* pelement);

    const char* getName() const { return reinterpret_cast<const char*>(this + 1); }
    PymSubAllocation getSubAllocation() const { return d_psubAlloc; }
    PymHashElement* getPrevious() const { return d_pprevious; }
    PymHashElement* getNext() const { return d_pnext; }

    PymSubAllocation d_psubAlloc;
    PymHashElement* d_pprevious = nullptr;
    PymHashElement* d_pnext = nullptr;
    // The bucket is not kept: it follows from the name (bucketOf), and a word less per name
    // counts at millions of names.

  private:
    PymHashElement() = default;
};

class PymHashTable {
  public:
    static constexpr int bucketCount = 101;

    PymHashTable() = default;
    PymHashTable(const PymHashTable&) = delete;
    PymHashTable& operator=(const PymHashTable&) = delete;

    /// The bucket of a name, 0 to 100.
    static int bucketOf(const char* name);

    /// The region bearing `name`, or null; the name's bucket goes to *pindex in both cases.
    PymSubAllocation find(const char* name, int* pindex) const;
    /// Enters `name` for `region` at the head of bucket `index` and points the region at the
    /// element. 0, or -1 when the heap is exhausted or `index` is not the name's bucket (the table
    /// is then unchanged).
    int add(const char* name, int index, PymSubAllocation region);
    /// Unlinks the element and frees it and its name copy.
    void removeHashElement(PymHashElement* pelement);

    PymHashElement* getHead(int index) const { return d_buckets[index]; }
    /// Whether `candidate` is an element of bucket `index`; compares addresses only, so any
    /// value may be asked about.
    bool holds(int index, const void* candidate) const;
    /// Frees every element.
    void clear();

    /// Cursors of a walk in slices: `count` places, each null or an element of the table, that
    /// the table keeps valid until untrack: a removed element's cursor moves to its successor,
    /// and clear() sets every cursor to null.
    void track(const PymHashElement** pcursors, std::size_t count);
    void untrack(const PymHashElement** pcursors);

  private:
    struct Cursors {
        const PymHashElement** at;
        std::size_t count;
    };

    PymHashElement* d_buckets[bucketCount] = {};
    std::vector<Cursors> d_cursors;  ///< of the walks in progress
    /// Elements by their name.
    struct ByName {
        static std::string_view of(const PymHashElement* p) { return p->getName(); }
        static std::uint64_t hash(std::string_view name) {
            return pym::store::mixBits(std::hash<std::string_view>()(name));
        }
    };
    /// Elements by their own address: tells any value whether it is one, without reading it.
    struct ByAddress {
        static const void* of(const PymHashElement* p) { return p; }
        static std::uint64_t hash(const void* p) {
            return pym::store::mixBits(reinterpret_cast<std::uintptr_t>(p));
        }
    };
    pym::store::FlatIndex<PymHashElement, ByName> d_names;
    pym::store::FlatIndex<PymHashElement, ByAddress> d_elements;
};
