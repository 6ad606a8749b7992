// pym_sub_allocation.h - the region header inside a segment.
//
// A segment holds nothing but regions: a header followed by its data. Sizes are never rounded,
// so a header may stand at any byte address; PymSubAllocation is therefore not a struct laid
// over the bytes but a handle to the header's address, and every word is read and written with
// memcpy. Layout (32-bit build: eight 32-bit words, 32 bytes; address words are pointer-wide):
//
//   next           address of the next header in this header's chain (allocated or free), 0 at end
//   previous       address of the previous header in that chain, 0 at the head
//   size           u32  bytes of data that follow the header
//   requestedSize  u32  the size asked for when the region was carved
//   timeReleased   i32  -1 being initialised, 0 in use, else release time in seconds
//   hashElement    the name-table element naming the region
//   clientRefList  head of the region's client references
//   block          the PymAllocationBlock owning the segment
//
// Only the server reads or writes headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "norvanepym/pym.h"

class PymAllocationBlock;
class PymClientRef;
class PymHashElement;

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
    /// Bytes from a header to its region's data.
    static constexpr std::uint32_t headerSize = blockOffset + addressWidth;

    /// Time stamps of a region.
    static constexpr std::int32_t beingInitialized = -1;
    static constexpr std::int32_t inUse = 0;

    constexpr PymSubAllocation() = default;
    explicit PymSubAllocation(void* pheader) : d_pbytes(static_cast<unsigned char*>(pheader)) {}
    static PymSubAllocation atAddress(PymAddressWord address) {
        return PymSubAllocation(reinterpret_cast<void*>(address));
    }

    bool isNull() const { return d_pbytes == nullptr; }
    explicit operator bool() const { return d_pbytes != nullptr; }
    bool operator==(const PymSubAllocation& other) const = default;

    unsigned char* bytes() const { return d_pbytes; }
    PymAddressWord address() const { return reinterpret_cast<PymAddressWord>(d_pbytes); }
    /// The address handed to clients: headerSize bytes behind the header.
    PymAddressWord dataAddress() const { return address() + headerSize; }
    /// The address where the next header in memory stands (behind this region's data).
    PymAddressWord endAddress() const { return dataAddress() + getSize(); }

    PymSubAllocation getNext() const { return atAddress(readWord(nextOffset)); }
    void setNext(PymSubAllocation next) const { writeWord(nextOffset, next.address()); }
    PymSubAllocation getPrevious() const { return atAddress(readWord(previousOffset)); }
    void setPrevious(PymSubAllocation previous) const {
        writeWord(previousOffset, previous.address());
    }
    std::uint32_t getSize() const { return read<std::uint32_t>(sizeOffset); }
    void setSize(std::uint32_t size) const { write(sizeOffset, size); }
    std::uint32_t getRequestedSize() const { return read<std::uint32_t>(requestedSizeOffset); }
    void setRequestedSize(std::uint32_t size) const { write(requestedSizeOffset, size); }
    std::int32_t getTimeReleased() const { return read<std::int32_t>(timeReleasedOffset); }
    void setTimeReleased(std::int32_t time) const { write(timeReleasedOffset, time); }
    PymHashElement* getHashElement() const {
        return reinterpret_cast<PymHashElement*>(readWord(hashElementOffset));
    }
    void setHashElement(PymHashElement* pelement) const {
        writeWord(hashElementOffset, reinterpret_cast<PymAddressWord>(pelement));
    }
    PymClientRef* getClientRefHead() const {
        return reinterpret_cast<PymClientRef*>(readWord(clientRefListOffset));
    }
    void setClientRefHead(PymClientRef* phead) const {
        writeWord(clientRefListOffset, reinterpret_cast<PymAddressWord>(phead));
    }
    PymAllocationBlock* getBlock() const {
        return reinterpret_cast<PymAllocationBlock*>(readWord(blockOffset));
    }
    void setBlock(PymAllocationBlock* pblock) const {
        writeWord(blockOffset, reinterpret_cast<PymAddressWord>(pblock));
    }

    /// Records that process `pid` uses the region: a reference (unless it has one) and one
    /// more access on its entry in the block's client list. 0, or -1 when the heap is exhausted
    /// (nothing is then recorded).
    int addClientRef(int pid) const;
    /// Drops the pid's reference and lowers its access count; the client entry stays.
    void removeClientRef(int pid) const;
    /// Whether the pid holds a reference to the region.
    bool hasClientRef(int pid) const;
    /// The first reference when given null, otherwise the successor.
    PymClientRef* getNextClientRef(PymClientRef* pclientRef) const;
    /// Frees every reference (the clients they point to stay).
    void freeClientRefs() const;

  private:
    template <class T>
    T read(std::size_t offset) const {
        T value;
        std::memcpy(&value, d_pbytes + offset, sizeof value);
        return value;
    }
    template <class T>
    void write(std::size_t offset, T value) const {
        std::memcpy(d_pbytes + offset, &value, sizeof value);
    }
    PymAddressWord readWord(std::size_t offset) const { return read<PymAddressWord>(offset); }
    void writeWord(std::size_t offset, PymAddressWord value) const { write(offset, value); }

    unsigned char* d_pbytes = nullptr;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(PymSubAllocation::headerSize == 32, "the region header is eight 32-bit words");
#endif
