// pym_pool.h - the store's small heap objects, in pools of equal slots.
//
// The store makes and drops millions of small objects of a few kinds (region records, names'
// elements, client references, the nodes of its ordered indices). Taken from the general heap,
// each costs a header and rounding, and dropping a million of them at once (the end of a client
// that held them) leaves the heap a million small free chunks that a later request may have to
// sort through (tens of milliseconds in one malloc). A pool hands out slots of one size from
// chunks of its own and keeps the slots given back on a list for the next taker: no header, no
// rounding beyond the alignment, and giving back costs one link. Chunks are kept for the life of
// the process. The store runs on one thread of the server, so the pools take no lock.
//
// Sanitizer builds use the general heap instead, so that a use after free is still caught.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace pym::store {

#if defined(__SANITIZE_ADDRESS__)
#define PYM_STORE_POOLS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PYM_STORE_POOLS 0
#endif
#endif
#ifndef PYM_STORE_POOLS
#define PYM_STORE_POOLS 1
#endif

/// Where the pools of the objects that requests make (records, names, references) take their
/// chunks: the general heap while the store is small, then pieces of blocks of private memory
/// that the system may back with huge pages. At 10^6 regions those objects fill some 200 MB, and
/// in small pages nearly every look-up of one would miss the TLB as well as the cache. The
/// first touch of a huge page costs its zeroing (and, on a fragmented machine, compaction) at
/// once: it falls on the request that makes the object. The nodes of the ordered indices,
/// which the end of a client also makes while others wait, come from the general heap. Never
/// given back, like the chunks.
class ChunkSource {
  public:
    static void* take(std::size_t bytes, std::size_t align) noexcept {
        if (s_fromHeap < heapFirst) {
            void* chunk = ::operator new(bytes, std::align_val_t{align}, std::nothrow);
            if (chunk)
                s_fromHeap += bytes;
            return chunk;
        }
        std::size_t at = (s_used + align - 1) / align * align;
        if (!s_block || at + bytes > blockBytes) {
            void* block = bytes <= blockBytes ? pym::platform::mapPrivate(blockBytes) : nullptr;
            if (!block)
                return ::operator new(bytes, std::align_val_t{align}, std::nothrow);
            s_block = static_cast<char*>(block);
            at = 0;
        }
        s_used = at + bytes;
        return s_block + at;
    }

  private:
    static constexpr std::size_t heapFirst = std::size_t{8} << 20;
    static constexpr std::size_t blockBytes = std::size_t{8} << 20;
    static inline char* s_block = nullptr;
    static inline std::size_t s_used = 0;
    static inline std::size_t s_fromHeap = 0;
};

/// Slots of `Size` bytes aligned to `Align`; one pool per size and alignment, and per source of
/// chunks (ChunkSource, or with `isFromHeap` the general heap).
template <std::size_t Size, std::size_t Align, bool isFromHeap = false>
class SlotPool {
    /// A free slot holds the link to the next one.
    static constexpr std::size_t slotAlign = Align < alignof(void*) ? alignof(void*) : Align;
    static constexpr std::size_t slotSize = Size < sizeof(void*) ? sizeof(void*) : Size;

  public:
    static constexpr std::size_t slotBytes = (slotSize + slotAlign - 1) / slotAlign * slotAlign;

    /// A slot, or nullptr when no chunk can be had.
    static void* take() noexcept {
#if PYM_STORE_POOLS
        if (Free* slot = s_free) {
            s_free = slot->next;
            return slot;
        }
        if (s_next == s_end && !addChunk())
            return nullptr;
        void* slot = s_next;
        s_next += slotBytes;
        return slot;
#else
        return ::operator new(Size, std::align_val_t{Align}, std::nothrow);
#endif
    }
    static void give(void* slot) noexcept {
#if PYM_STORE_POOLS
        if (!slot)
            return;
        Free* free = static_cast<Free*>(slot);
        free->next = s_free;
        s_free = free;
#else
        ::operator delete(slot, std::align_val_t{Align});
#endif
    }

  private:
    struct Free {
        Free* next;
    };
    static constexpr std::size_t cacheLine = 64;
    static constexpr std::size_t chunkSlots = 65536 / slotBytes > 16 ? 65536 / slotBytes : 16;

    static bool addChunk() noexcept {
        // Each chunk begins with the link to the previous one, so that all stay reachable. It
        // starts on a cache line, so that slots of a line's size (region records) take one
        // line each, not two halves.
        constexpr std::size_t head = slotBytes;
        constexpr std::size_t chunkAlign = slotAlign > cacheLine ? slotAlign : cacheLine;
        const std::size_t bytes = head + chunkSlots * slotBytes;
        void* chunk = isFromHeap
                          ? ::operator new(bytes, std::align_val_t{chunkAlign}, std::nothrow)
                          : ChunkSource::take(bytes, chunkAlign);
        if (!chunk)
            return false;
        *static_cast<void**>(chunk) = s_chunks;
        s_chunks = chunk;
        s_next = static_cast<char*>(chunk) + head;
        s_end = s_next + chunkSlots * slotBytes;
        return true;
    }

    static inline Free* s_free = nullptr;
    static inline char* s_next = nullptr;
    static inline char* s_end = nullptr;
    static inline void* s_chunks = nullptr;
};

/// Byte strings of up to `maxBytes` bytes from pools of 8-byte size classes, longer ones from
/// the general heap. The caller gives back with the same length it took.
class BytePools {
  public:
    static constexpr std::size_t classBytes = 8;
    static constexpr std::size_t maxBytes = 264;

    static void* take(std::size_t bytes) noexcept {
        if (bytes == 0 || bytes > maxBytes)
            return ::operator new(bytes ? bytes : 1, std::nothrow);
        return takeFrom((bytes - 1) / classBytes, std::make_index_sequence<classes>());
    }
    static void give(void* p, std::size_t bytes) noexcept {
        if (bytes == 0 || bytes > maxBytes)
            ::operator delete(p);
        else
            giveTo((bytes - 1) / classBytes, p, std::make_index_sequence<classes>());
    }

  private:
    static constexpr std::size_t classes = maxBytes / classBytes;
    template <std::size_t... I>
    static void* takeFrom(std::size_t sizeClass, std::index_sequence<I...>) noexcept {
        void* p = nullptr;
        (void)((sizeClass == I && (p = SlotPool<(I + 1) * classBytes, 1>::take(), true)) || ...);
        return p;
    }
    template <std::size_t... I>
    static void giveTo(std::size_t sizeClass, void* p, std::index_sequence<I...>) noexcept {
        (void)((sizeClass == I && (SlotPool<(I + 1) * classBytes, 1>::give(p), true)) || ...);
    }
};

/// The pool for objects of type T.
template <class T>
using PoolOf = SlotPool<sizeof(T), alignof(T)>;

/// Makes a class's `new` and `delete` use its pool: put PYM_POOLED(Class) in its body.
#define PYM_POOLED(Class)                                                                    \
    static void* operator new(std::size_t) {                                                \
        if (void* p = ::pym::store::PoolOf<Class>::take())                                   \
            return p;                                                                        \
        throw std::bad_alloc();                                                              \
    }                                                                                        \
    static void* operator new(std::size_t, const std::nothrow_t&) noexcept {                \
        return ::pym::store::PoolOf<Class>::take();                                          \
    }                                                                                        \
    static void operator delete(void* p) noexcept { ::pym::store::PoolOf<Class>::give(p); } \
    static void operator delete(void* p, const std::nothrow_t&) noexcept {                  \
        ::pym::store::PoolOf<Class>::give(p);                                                \
    }

/// An allocator for node-based containers (std::map, std::set): single nodes come from a pool of
/// their type whose chunks are from the general heap, anything larger from the general heap.
template <class T>
class PoolAllocator {
  public:
    using value_type = T;
    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n == 1) {
            if (void* p = NodePool::take())
                return static_cast<T*>(p);
            throw std::bad_alloc();
        }
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1)
            NodePool::give(p);
        else
            ::operator delete(p, std::align_val_t{alignof(T)});
    }
    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }

  private:
    using NodePool = SlotPool<sizeof(T), alignof(T), true>;
};

}  // namespace pym::store
