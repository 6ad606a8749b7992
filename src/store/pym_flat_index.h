// pym_flat_index.h - an index of the store's objects by a key, in one array of pointers.
//
// Open addressing with linear probing: each object's pointer stands in the first free slot at
// or after its key's home slot; an erase moves later pointers of the same run back, so no slot
// is ever marked deleted. The array grows by half when it is four fifths full, so an index of n
// objects costs 10 to 15 bytes each on a 64-bit build (a node-based hash map, 40 to 60). The
// objects stay where they are; the index only points at them.
//
// On a 64-bit build a slot also holds 16 bits of its object's hash in the pointer's top bits,
// which no user-space address uses: a look-up reads only the object whose tag matches, so at 10^6
// objects, none of them in the cache, it costs one line of the array and, nearly always, the
// one object it finds (without the tag, every object of the run before it too). A 32-bit build
// has no spare bits and compares every object of the run.
//
// `Key` gives the key of an object (`static KeyType of(const T*)`) and its hash
// (`static std::uint64_t hash(KeyType)`); keys compare with ==.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/platform.h"
#include "store/pym_pool.h"

namespace pym::store {

/// A 64-bit mix of a number: spreads neighbouring keys over the whole table.
constexpr std::uint64_t mixBits(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

template <class T, class Key>
class FlatIndex {
  public:
    using KeyType = decltype(Key::of(static_cast<const T*>(nullptr)));

    FlatIndex() = default;
    ~FlatIndex() { freeSlots(d_slots, d_capacity); }
    FlatIndex(const FlatIndex&) = delete;
    FlatIndex& operator=(const FlatIndex&) = delete;

    std::size_t size() const { return d_size; }
    bool empty() const { return d_size == 0; }

    /// The object with key `key`, or null.
    T* find(KeyType key) const {
        if (d_size == 0)
            return nullptr;
        const std::uint64_t hash = Key::hash(key);
        const Slot tag = tagOf(hash);
        for (std::size_t i = homeIn(hash, d_capacity);; i = following(i)) {
            const Slot slot = d_slots[i];
            if (!slot)
                return nullptr;
            if ((slot & tagMask) == tag && Key::of(objectOf(slot)) == key)
                return objectOf(slot);
        }
    }
    /// Enters `object`, whose key is not in the index yet. False when the heap is exhausted, or
    /// when the object's address uses the bits of the tag (the index is then unchanged).
    bool insert(T* object) {
        if (reinterpret_cast<Slot>(object) & tagMask)
            return false;
        if ((d_size + 1) * 5 > d_capacity * 4 && !grow())
            return false;
        place(d_slots, d_capacity, slotOf(object));
        ++d_size;
        return true;
    }
    /// Takes `object` out; nothing when it is not in the index.
    void erase(const T* object) {
        if (d_size == 0)
            return;
        std::size_t hole = home(Key::of(object));
        for (;; hole = following(hole)) {
            if (!d_slots[hole])
                return;
            if (objectOf(d_slots[hole]) == object)
                break;
        }
        // Later pointers of the run whose home does not lie after the hole move into it.
        for (std::size_t j = following(hole);; j = following(j)) {
            const Slot slot = d_slots[j];
            if (!slot)
                break;
            const std::size_t k = home(Key::of(objectOf(slot)));
            const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
            if (stays)
                continue;
            d_slots[hole] = slot;
            hole = j;
        }
        d_slots[hole] = 0;
        --d_size;
    }
    void clear() {
        freeSlots(d_slots, d_capacity);
        d_slots = nullptr;
        d_capacity = d_size = 0;
    }
    /// Calls `visit` for every object, in no particular order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < d_capacity; ++i)
            if (d_slots[i])
                visit(objectOf(d_slots[i]));
    }

  private:
    /// An object's address and, on a 64-bit build, its tag in the top 16 bits; 0 is empty.
    using Slot = std::uintptr_t;
    static constexpr int tagShift = sizeof(Slot) == 8 ? 48 : 0;
    static constexpr Slot tagMask = sizeof(Slot) == 8 ? ~((Slot{1} << tagShift) - 1) : 0;

    static Slot tagOf(std::uint64_t hash) {
        // The low bits: the home takes the high ones.
        return static_cast<Slot>(hash << tagShift) & tagMask;
    }
    static Slot slotOf(T* object) {
        return reinterpret_cast<Slot>(object) | tagOf(Key::hash(Key::of(object)));
    }
    static T* objectOf(Slot slot) { return reinterpret_cast<T*>(slot & ~tagMask); }

    static std::size_t homeIn(std::uint64_t hash, std::size_t capacity) {
        // The high 32 bits of the hash scaled to the capacity: no division, any capacity.
        const std::uint64_t high = hash >> 32;
        return static_cast<std::size_t>((high * capacity) >> 32);
    }
    std::size_t home(KeyType key) const { return homeIn(Key::hash(key), d_capacity); }
    std::size_t following(std::size_t i) const { return i + 1 == d_capacity ? 0 : i + 1; }

    static void place(Slot* slots, std::size_t capacity, Slot slot) {
        std::size_t i = homeIn(Key::hash(Key::of(objectOf(slot))), capacity);
        while (slots[i])
            i = i + 1 == capacity ? 0 : i + 1;
        slots[i] = slot;
    }
    bool grow() {
        const std::uint64_t wanted =
            d_capacity < 16 ? 16 : std::uint64_t{d_capacity} + d_capacity / 2;
        if (wanted > 0xFFFFFFFFu || wanted > SIZE_MAX / sizeof(Slot))
            return false;
        const auto capacity = static_cast<std::size_t>(wanted);
        Slot* slots = newSlots(capacity);
        if (!slots)
            return false;
        for (std::size_t i = 0; i < d_capacity; ++i)
            if (d_slots[i])
                place(slots, capacity, d_slots[i]);
        freeSlots(d_slots, d_capacity);
        d_slots = slots;
        d_capacity = capacity;
        return true;
    }

    /// Arrays of a large page and more are private memory that the system may back with huge
    /// pages (a look-up lands anywhere in them); smaller ones, and those of sanitizer builds,
    /// come from the heap.
    static bool isMapped(std::size_t capacity) {
        return PYM_STORE_POOLS && capacity * sizeof(Slot) >= pym::platform::largePageBytes;
    }
    static Slot* newSlots(std::size_t capacity) {
        if (isMapped(capacity))
            return static_cast<Slot*>(pym::platform::mapPrivate(capacity * sizeof(Slot)));
        return new (std::nothrow) Slot[capacity]();
    }
    static void freeSlots(Slot* slots, std::size_t capacity) {
        if (isMapped(capacity))
            pym::platform::unmapPrivate(slots, capacity * sizeof(Slot));
        else
            delete[] slots;
    }

    Slot* d_slots = nullptr;
    std::size_t d_capacity = 0;
    std::size_t d_size = 0;
};

}  // namespace pym::store
