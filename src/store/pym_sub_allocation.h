// pym_sub_allocation.h - the region header inside a segment, and the server's own copy of it.
//
// A segment holds nothing but regions: a header followed by its data. Every client that has
// mapped a segment can write every byte of it, so the server never reads a header back to decide
// anything: each region has a PymRegionRecord in the server's heap, which holds the words of the
// header. The header in the segment is written from the record whenever a word changes (for the
// formats and for whoever reads the segment) and is never read. PymSubAllocation is a handle to
// a record. Layout of the header (32-bit build: eight 32-bit words, 32 bytes; address words are
// pointer-wide, and a 64-bit build pads the header so that data starts 16-byte aligned):
//
//   next           address of the next header in this header's chain (allocated or free), 0 at end
//   previous       address of the previous header in that chain, 0 at the head
//   size           u32  bytes of data that follow the header
//   requestedSize  u32  the size asked for when the region was carved
//   timeReleased   i32  -1 being initialised, 0 in use, else release time in seconds
//   hashElement    the name-table element naming the region
//   clientRefList  head of the region's client references
//   block          the PymAllocationBlock owning the segment
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "norvanepym/pym_server.h"
#include "store/pym_pool.h"

class PymAllocationBlock;
class PymClientRef;
class PymHashElement;

/// The server's copy of one region header, and where the header stands.
struct PymRegionRecord {
    enum class Chain : unsigned char { none, allocated, free };
    PYM_POOLED(PymRegionRecord)

    PymAddressWord address = 0;  ///< the header's address in the segment
    PymRegionRecord* pnext = nullptr;
    PymRegionRecord* pprevious = nullptr;
    std::uint32_t size = 0;
    std::uint32_t requestedSize = 0;
    std::int32_t timeReleased = 0;
    Chain chain = Chain::none;
    /// Carved, never completed, and its allocator has ended: its bytes were never initialised.
    bool isAbandoned = false;
    /// Its name was removed while processes held it: it is freed when the last lets go.
    bool isRemoved = false;
    PymHashElement* phashElement = nullptr;
    PymClientRef* pclientRefs = nullptr;
    PymAllocationBlock* pblock = nullptr;
};

class PymSubAllocation {
  public:
    static constexpr std::size_t addressWidth = sizeof(PymAddressWord);
    static constexpr std::size_t nextOffset = 0;
    static constexpr std::size_t previousOffset = nextOffset + addressWidth;
    static constexpr std::size_t sizeOffset = previousOffset + addressWidth;
    static constexpr std::size_t requestedSizeOffset = sizeOffset + 4;
    static constexpr std::size_t timeReleasedOffset = requestedSizeOffset + 4;
    static constexpr std::size_t hashElementOffset = timeReleasedOffset + 4;
    static constexpr std::size_t clientRefListOffset = hashElementOffset + addressWidth;
    static constexpr std::size_t blockOffset = clientRefListOffset + addressWidth;
    /// Alignment of every region's data: what malloc gives on a 64-bit build; none on a 32-bit
    /// build, whose layout is exact.
    static constexpr std::uint32_t dataAlignment = addressWidth == 8 ? 16 : 1;
    /// Bytes from a header to its region's data.
    static constexpr std::uint32_t headerSize =
        (blockOffset + addressWidth + dataAlignment - 1) / dataAlignment * dataAlignment;
    /// The bytes carved for a request of `size`: rounded up to the data alignment. Wider than 32
    /// bits when the rounding overflows.
    static constexpr std::uint64_t carvedSize(std::uint32_t size) {
        return (std::uint64_t{size} + dataAlignment - 1) / dataAlignment * dataAlignment;
    }

    /// Time stamps of a region.
    static constexpr std::int32_t beingInitialized = -1;
    static constexpr std::int32_t inUse = 0;

    constexpr PymSubAllocation() = default;
    explicit PymSubAllocation(PymRegionRecord* precord) : d_precord(precord) {}

    bool isNull() const { return d_precord == nullptr; }
    explicit operator bool() const { return d_precord != nullptr; }
    bool operator==(const PymSubAllocation& other) const = default;

    PymRegionRecord* record() const { return d_precord; }
    unsigned char* bytes() const { return reinterpret_cast<unsigned char*>(address()); }
    PymAddressWord address() const { return d_precord ? d_precord->address : 0; }
    /// The address handed to clients: headerSize bytes behind the header.
    PymAddressWord dataAddress() const { return address() + headerSize; }
    /// The address where the next header in memory stands (behind this region's data).
    PymAddressWord endAddress() const { return dataAddress() + getSize(); }

    PymSubAllocation getNext() const { return PymSubAllocation(d_precord->pnext); }
    void setNext(PymSubAllocation next) const {
        d_precord->pnext = next.d_precord;
        mirrorWord(nextOffset, next.address());
    }
    PymSubAllocation getPrevious() const { return PymSubAllocation(d_precord->pprevious); }
    void setPrevious(PymSubAllocation previous) const {
        d_precord->pprevious = previous.d_precord;
        mirrorWord(previousOffset, previous.address());
    }
    std::uint32_t getSize() const { return d_precord->size; }
    /// Also keeps the free-space index of the block current.
    void setSize(std::uint32_t size) const;
    std::uint32_t getRequestedSize() const { return d_precord->requestedSize; }
    void setRequestedSize(std::uint32_t size) const {
        d_precord->requestedSize = size;
        mirror(requestedSizeOffset, size);
    }
    std::int32_t getTimeReleased() const { return d_precord->timeReleased; }
    /// Also keeps the release indices of the block current.
    void setTimeReleased(std::int32_t time) const;
    PymHashElement* getHashElement() const { return d_precord->phashElement; }
    void setHashElement(PymHashElement* pelement) const {
        d_precord->phashElement = pelement;
        mirrorWord(hashElementOffset, reinterpret_cast<PymAddressWord>(pelement));
    }
    PymClientRef* getClientRefHead() const { return d_precord->pclientRefs; }
    void setClientRefHead(PymClientRef* phead) const {
        d_precord->pclientRefs = phead;
        mirrorWord(clientRefListOffset, reinterpret_cast<PymAddressWord>(phead));
    }
    PymAllocationBlock* getBlock() const { return d_precord->pblock; }
    void setBlock(PymAllocationBlock* pblock) const {
        d_precord->pblock = pblock;
        mirrorWord(blockOffset, reinterpret_cast<PymAddressWord>(pblock));
    }
    /// Whether the region was carved and its allocator ended before completing it.
    bool isAbandoned() const { return d_precord->isAbandoned; }
    void setAbandoned(bool isAbandoned) const { d_precord->isAbandoned = isAbandoned; }
    /// Whether the region's name was removed while processes held it (PymRemovedList).
    bool isRemoved() const { return d_precord->isRemoved; }
    void setRemoved(bool isRemoved) const { d_precord->isRemoved = isRemoved; }

    /// Records that process `pid` uses the region: a reference (unless it has one) and one
    /// more access on its entry in the block's client list. 0, or -1 when the heap is exhausted
    /// (nothing is then recorded).
    int addClientRef(int pid) const;
    /// Drops the pid's reference and lowers its access count; the client entry stays.
    void removeClientRef(int pid) const;
    /// Whether the pid holds a reference to the region.
    bool hasClientRef(int pid) const;
    /// Whether any process that has not ended holds a reference to the region.
    bool isReferenced() const;
    /// The first reference when given null, otherwise the successor; the references of ended
    /// processes are passed over.
    PymClientRef* getNextClientRef(PymClientRef* pclientRef) const;
    /// Drops one reference of an ended process; the access count of its entry goes down.
    void dropEndedRef(PymClientRef* pclientRef) const;
    /// Frees every reference (the clients they point to stay).
    void freeClientRefs() const;
    /// Asks the CPU for the lines an attach or a release goes on to need, the first reference
    /// and the header (written), at once rather than one after the other.
    void prefetchForUse() const {
#if defined(__GNUC__)
        __builtin_prefetch(d_precord->pclientRefs);
        __builtin_prefetch(bytes(), 1);
#endif
    }

  private:
    // The header in the segment is written, never read: the record holds the truth.
    template <class T>
    void mirror(std::size_t offset, T value) const {
        std::memcpy(bytes() + offset, &value, sizeof value);
    }
    void mirrorWord(std::size_t offset, PymAddressWord value) const { mirror(offset, value); }

    PymRegionRecord* d_precord = nullptr;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(PymSubAllocation::headerSize == 32, "the region header is eight 32-bit words");
#else
static_assert(PymSubAllocation::headerSize % 16 == 0, "data starts 16-byte aligned");
#endif
