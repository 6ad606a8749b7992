// pym_listing.cpp - the server's tables as a listing for tools: one record per line, every
// field a word without spaces, every name escaped, so that no name can break it.
//
// The file is new: created for this account only, never over anything that stands at the path.
// Its lines, in this order (numbers decimal, addresses "0x" and hexadecimal, pid lists
// comma-separated or "-" when empty):
//
//   norvanepym listing 1
//   server PID MEMORY-TIMEOUT SERVER-TIMEOUT NOW
//   segment INDEX BASE SIZE FREE-BYTES LARGEST-FREE REGIONS CLIENT-PIDS      one per segment
//   region SEGMENT HEADER SIZE REQUESTED-SIZE TIME-RELEASED REFERENCE-PIDS NAME   one per name
//   removed SEGMENT HEADER SIZE REQUESTED-SIZE TIME-RELEASED REFERENCE-PIDS NAME  one per region
//                                   whose name was removed while processes held it (its former
//                                   name; those processes hold it still)
//   reservation PID NAME                                                      one per reservation
//   end SEGMENTS REGIONS RESERVATIONS                  REGIONS counts region and removed records
//
// Region records come in no particular order, removed records after them. SEGMENT is the index
// of the segment that holds the region, -1 when none does. NOW is the server's clock, to which
// release times compare. A NAME keeps the bytes from '!' to '~' except '%'; every other byte is
// written as '%' and two upper-case hexadecimal digits. A listing without its end line is
// incomplete (the disk filled, say).
//
// Everything comes from the server's own records, never from the headers in the segments, which
// clients can write.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "requests/pym_request.h"
#include "store/pym_allocation_block.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_client_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_name_list.h"
#include "store/pym_removed_list.h"
#include "store/pym_store.h"

namespace {

constexpr const char* label = "Pym::listing(PymAllIpcParms*)";

/// The listing's text, made in a block of its own and written a block at a time: a listing of
/// millions of regions costs the server a few formatted bytes a field, never a call per field.
class ListingWriter {
  public:
    explicit ListingWriter(std::FILE* pfile) : d_pfile(pfile) {}
    ListingWriter(const ListingWriter&) = delete;
    ListingWriter& operator=(const ListingWriter&) = delete;

    void put(char c) {
        room(1);
        d_block[d_used++] = c;
    }
    void put(std::string_view text) {
        while (!text.empty()) {
            room(1);
            const std::size_t n = std::min(text.size(), sizeof d_block - d_used);
            std::memcpy(d_block + d_used, text.data(), n);
            d_used += n;
            text.remove_prefix(n);
        }
    }
    template <class Integer>
    void number(Integer value, int base = 10) {
        room(maxNumberBytes);
        d_used = static_cast<std::size_t>(
            std::to_chars(d_block + d_used, d_block + sizeof d_block, value, base).ptr - d_block);
    }
    /// " 0x" and the address in lower-case hexadecimal.
    void address(PymAddressWord address) {
        put(" 0x");
        number(static_cast<std::uint64_t>(address), 16);
    }
    /// Bytes from '!' to '~' but '%' as they are, every other as '%' and two upper-case digits.
    void name(const char* name) {
        static const char digits[] = "0123456789ABCDEF";
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
            room(3);
            if (*p > ' ' && *p <= '~' && *p != '%') {
                d_block[d_used++] = static_cast<char>(*p);
            } else {
                d_block[d_used++] = '%';
                d_block[d_used++] = digits[*p >> 4];
                d_block[d_used++] = digits[*p & 15];
            }
        }
    }
    /// Writes what is left; whether every byte was written.
    bool finish() {
        flush();
        return d_isWritten;
    }

  private:
    static constexpr std::size_t maxNumberBytes = 24;

    void room(std::size_t bytes) {
        if (d_used + bytes > sizeof d_block)
            flush();
    }
    void flush() {
        if (d_used > 0 && std::fwrite(d_block, 1, d_used, d_pfile) != d_used)
            d_isWritten = false;
        d_used = 0;
    }

    std::FILE* d_pfile;
    char d_block[1 << 16];
    std::size_t d_used = 0;
    bool d_isWritten = true;
};

/// Calls `visit` for each region of a chain, in address order.
template <class Visit>
void walkChain(PymSubAllocation chain, Visit&& visit) {
    for (PymSubAllocation region = chain; region; region = region.getNext())
        visit(region);
}

/// The index of each segment in the block list's order, looked up by the block's address.
class SegmentIndex {
  public:
    SegmentIndex() {
        int index = 0;
        for (PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
             pblock = pblock->getNext())
            d_blocks.emplace_back(reinterpret_cast<std::uintptr_t>(pblock), index++);
        std::sort(d_blocks.begin(), d_blocks.end());
    }
    int of(PymSubAllocation region) const {
        const auto block = reinterpret_cast<std::uintptr_t>(region.getBlock());
        auto at = std::lower_bound(d_blocks.begin(), d_blocks.end(),
                                   std::pair<std::uintptr_t, int>(block, -1));
        return at != d_blocks.end() && at->first == block ? at->second : -1;
    }

  private:
    std::vector<std::pair<std::uintptr_t, int>> d_blocks;  ///< block address, index
};

/// Process ids separated by commas, "-" when there are none.
template <class Next>
void writePids(ListingWriter& out, Next next) {
    bool any = false;
    for (int pid; next(&pid); any = true) {
        if (any)
            out.put(',');
        out.number(pid);
    }
    if (!any)
        out.put('-');
}

int writeSegments(ListingWriter& out) {
    int index = 0;
    for (PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
         pblock = pblock->getNext(), ++index) {
        std::uint64_t freeBytes = 0;
        std::uint32_t largestFree = 0;
        walkChain(pblock->getFreeChain(), [&](PymSubAllocation region) {
            freeBytes += region.getSize();
            largestFree = std::max(largestFree, region.getSize());
        });
        int regions = 0;
        walkChain(pblock->getAllocatedChain(), [&](PymSubAllocation) { ++regions; });
        out.put("segment ");
        out.number(index);
        out.address(reinterpret_cast<PymAddressWord>(pblock->getAddress()));
        out.put(' ');
        out.number(pblock->getSize());
        out.put(' ');
        out.number(freeBytes);
        out.put(' ');
        out.number(largestFree);
        out.put(' ');
        out.number(regions);
        out.put(' ');
        PymClient* pclient = nullptr;
        writePids(out, [&](int* ppid) {
            pclient = pblock->getNextClient(pclient);
            if (pclient)
                *ppid = pclient->getPid();
            return pclient != nullptr;
        });
        out.put('\n');
    }
    return index;
}

void writeRegion(ListingWriter& out, const SegmentIndex& segments, const char* kind,
                 PymSubAllocation region, const char* name) {
    const int segment = region ? segments.of(region) : -1;
    out.put(kind);
    out.put(' ');
    out.number(segment);
    out.address(region.address());
    if (segment < 0) {
        out.put(" 0 0 0 - ");  // a name without a region
    } else {
        out.put(' ');
        out.number(region.getSize());
        out.put(' ');
        out.number(region.getRequestedSize());
        out.put(' ');
        out.number(region.getTimeReleased());
        out.put(' ');
        PymClientRef* pref = nullptr;
        writePids(out, [&](int* ppid) {
            pref = region.getNextClientRef(pref);
            if (pref)
                *ppid = pref->getPid();
            return pref != nullptr;
        });
        out.put(' ');
    }
    out.name(name);
    out.put('\n');
}

/// The name table's elements, several buckets walked side by side and written a batch at a
/// time: the next elements of the buckets, then the records, names and first references of a
/// batch, are fetched from memory together instead of one miss after another (a listing of
/// millions of names is otherwise the latency of memory a few times a name).
int writeNamedRegions(ListingWriter& out, const SegmentIndex& segments) {
    constexpr std::size_t lanes = 16;
    constexpr std::size_t batchSize = 32;
    const PymHashTable& table = pym::store::hashTable();
    const PymHashElement* batch[batchSize];
    std::size_t count = 0;
    int written = 0;
    const auto writeBatch = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            __builtin_prefetch(batch[i]->getName());
            if (PymRegionRecord* precord = batch[i]->getSubAllocation().record())
                __builtin_prefetch(precord);
        }
        for (std::size_t i = 0; i < count; ++i)
            if (PymSubAllocation region = batch[i]->getSubAllocation())
                __builtin_prefetch(region.getClientRefHead());
        for (std::size_t i = 0; i < count; ++i)
            writeRegion(out, segments, "region", batch[i]->getSubAllocation(), batch[i]->getName());
        written += static_cast<int>(count);
        count = 0;
    };
    const PymHashElement* cursors[lanes] = {};
    int nextBucket = 0;
    const auto refill = [&](const PymHashElement*& cursor) {
        while (!cursor && nextBucket < PymHashTable::bucketCount)
            cursor = table.getHead(nextBucket++);
    };
    for (;;) {
        bool any = false;
        for (const PymHashElement*& cursor : cursors) {
            refill(cursor);
            if (!cursor)
                continue;
            any = true;
            batch[count++] = cursor;
            cursor = cursor->getNext();
            if (count == batchSize)
                writeBatch();
        }
        if (!any)
            break;
    }
    writeBatch();
    return written;
}

int writeRegions(ListingWriter& out) {
    const SegmentIndex segments;
    int count = writeNamedRegions(out, segments);
    for (const auto& [address, entry] : pym::store::removedList().entries()) {
        writeRegion(out, segments, "removed", entry.region, entry.name.c_str());
        ++count;
    }
    return count;
}

int writeReservations(ListingWriter& out) {
    int count = 0;
    for (PymName* preservation = pym::store::nameList().getHead(); preservation;
         preservation = preservation->getNext(), ++count) {
        out.put("reservation ");
        out.number(preservation->getPid());
        out.put(' ');
        out.name(preservation->getName());
        out.put('\n');
    }
    return count;
}

}  // namespace

void Pym::listing(PymAllIpcParms* pipcParms) {
    const pym::requests::RequestName path(pipcParms->header.name);
    std::FILE* pfile = pym::platform::createPrivateFile(path.c_str());
    if (!pfile) {
        PYM_TRACE(1, label, pym::requests::traceSource, "unable to create file: %s  error = %d",
                  path.c_str(), pym::platform::lastError());
        pipcParms->header.rc = -1;
        return;
    }
    bool isWritten = false;
    try {  // the writer's block and the index of segments come from the heap
        auto pout = std::make_unique<ListingWriter>(pfile);  // its block is too big for a stack
        ListingWriter& out = *pout;
        out.put("norvanepym listing 1\nserver ");
        out.number(pym::platform::currentProcessId());
        out.put(' ');
        out.number(s_memoryTimeout);
        out.put(' ');
        out.number(s_serverTimeout);
        out.put(' ');
        out.number(pym::store::now());
        out.put('\n');
        const int segments = writeSegments(out);
        const int regions = writeRegions(out);
        const int reservations = writeReservations(out);
        out.put("end ");
        out.number(segments);
        out.put(' ');
        out.number(regions);
        out.put(' ');
        out.number(reservations);
        out.put('\n');
        isWritten = out.finish() && std::ferror(pfile) == 0;
    } catch (const std::bad_alloc&) {
        isWritten = false;  // the heap is exhausted: this listing fails, and the server serves on
    }
    pipcParms->header.rc = std::fclose(pfile) == 0 && isWritten ? 0 : -1;
    if (pipcParms->header.rc != 0)
        PYM_TRACE(1, label, pym::requests::traceSource, "unable to write file: %s", path.c_str());
}
