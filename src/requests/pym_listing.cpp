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
//
// The listing is written in slices (requests/pym_listing.h), the store changing between them as
// other clients are served. What it then tells: the server line and the segment records as they
// were when they were written (the first slices); each name's record as it was when its slice
// wrote it. A region is listed at most once, and every region that stands for the whole
// listing, named or removed, exactly once. A region named, removed or freed meanwhile may be
// listed or not; one whose name is removed after its record was written is not listed again as
// removed; one in a segment made after the segment records is not listed. The same holds for
// reservations: each at most once, every one that stands for the whole listing exactly once.
#include "requests/pym_listing.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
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
    /// Whether every byte handed to the file so far was written.
    bool isWritten() const { return d_isWritten; }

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

/// The index of each listed segment, looked up by the block's address and checked by its
/// serial: a block made after the segment records were written (at the address of one freed
/// meanwhile, say) has none.
class SegmentIndex {
  public:
    static constexpr int unlisted = -2;

    void add(const PymAllocationBlock* pblock, int index) {
        const Entry entry{reinterpret_cast<std::uintptr_t>(pblock), pblock->serial(), index};
        d_blocks.insert(std::upper_bound(d_blocks.begin(), d_blocks.end(), entry, byBlock), entry);
    }
    /// The index of the region's segment; -1 for a region without a block, unlisted for one in
    /// a segment that is not listed.
    int of(PymSubAllocation region) const {
        const PymAllocationBlock* pblock = region.getBlock();
        if (!pblock)
            return -1;
        const Entry key{reinterpret_cast<std::uintptr_t>(pblock), 0, 0};
        auto at = std::lower_bound(d_blocks.begin(), d_blocks.end(), key, byBlock);
        return at != d_blocks.end() && at->block == key.block && at->serial == pblock->serial()
                   ? at->index
                   : unlisted;
    }

  private:
    struct Entry {
        std::uintptr_t block;
        std::uint32_t serial;
        int index;
    };
    static bool byBlock(const Entry& a, const Entry& b) { return a.block < b.block; }

    std::vector<Entry> d_blocks;  ///< by block address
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

void writeSegment(ListingWriter& out, int index, PymAllocationBlock* pblock) {
    std::uint64_t freeBytes = 0;
    std::uint32_t largestFree = 0;
    walkChain(pblock->getFreeChain(), [&](PymSubAllocation region) {
        freeBytes += region.getSize();
        largestFree = std::max(largestFree, region.getSize());
    });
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
    out.number(pblock->allocatedCount());  // the allocated chain's length, without its walk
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

/// Writes a region's record, or nothing for a region in a segment that is not listed; whether
/// it wrote one.
bool writeRegion(ListingWriter& out, const SegmentIndex& segments, const char* kind,
                 PymSubAllocation region, const char* name) {
    const int segment = region ? segments.of(region) : -1;
    if (segment == SegmentIndex::unlisted)
        return false;  // made after the segment records: new since the listing began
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
    return true;
}

std::size_t s_sliceRecordLimit = 0;

/// The time and, for tests, the records one slice may spend.
class SliceBudget {
  public:
    SliceBudget()
        : d_deadline(std::chrono::steady_clock::now() + pym::requests::listingSliceTime) {}
    /// Counts `records` more written; whether the slice is over.
    bool spend(std::size_t records) {
        d_records += records;
        if (s_sliceRecordLimit > 0 && d_records >= s_sliceRecordLimit)
            return true;
        return std::chrono::steady_clock::now() >= d_deadline;
    }

  private:
    std::chrono::steady_clock::time_point d_deadline;
    std::size_t d_records = 0;
};

/// One listing in progress: its file, and where each of its passes stands.
class Listing {
  public:
    static constexpr std::size_t lanes = 16;
    static constexpr std::size_t batchSize = 32;

    Listing(int pid, std::uint32_t number, std::string path, std::FILE* pfile)
        : d_pid(pid),
          d_number(number),
          d_path(std::move(path)),
          d_pfile(pfile),
          d_out(pfile),
          d_removedBefore(pym::store::removedList().nextSerial()) {
        pym::store::hashTable().track(d_cursors, lanes);
        pym::store::nameList().track(&d_reservation);
    }
    ~Listing() {
        pym::store::hashTable().untrack(d_cursors);
        pym::store::nameList().untrack(&d_reservation);
        if (d_pfile)
            std::fclose(d_pfile);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    int pid() const { return d_pid; }
    std::uint32_t number() const { return d_number; }
    const std::string& path() const { return d_path; }
    std::chrono::steady_clock::time_point lastServed() const { return d_lastServed; }

    /// Writes the next slice; true once the listing is written whole (or has failed: see
    /// close).
    bool writeSlice() {
        d_lastServed = std::chrono::steady_clock::now();
        if (!d_out.isWritten())
            return true;  // the disk is full, say: nothing more is written
        SliceBudget budget;
        switch (d_pass) {
            case Pass::head:
                writeHead();
                d_pass = Pass::segments;
                [[fallthrough]];
            case Pass::segments:
                if (!writeSegments(budget))
                    return !d_out.isWritten();
                d_pass = Pass::named;
                [[fallthrough]];
            case Pass::named:
                if (!writeNamed(budget))
                    return !d_out.isWritten();
                d_pass = Pass::removed;
                [[fallthrough]];
            case Pass::removed:
                if (!writeRemoved(budget))
                    return !d_out.isWritten();
                d_pass = Pass::reservations;
                [[fallthrough]];
            case Pass::reservations:
                if (!writeReservations(budget))
                    return !d_out.isWritten();
                writeEnd();
                d_pass = Pass::done;
                [[fallthrough]];
            case Pass::done:
                break;
        }
        return true;
    }
    /// Closes the file of a listing that writeSlice has ended; whether it is written whole.
    bool close() {
        const bool isWhole = d_pass == Pass::done && d_out.finish() && std::ferror(d_pfile) == 0;
        const bool isClosed = std::fclose(d_pfile) == 0;
        d_pfile = nullptr;
        return isWhole && isClosed;
    }

  private:
    enum class Pass { head, segments, named, removed, reservations, done };

    void writeHead() {
        d_out.put("norvanepym listing 1\nserver ");
        d_out.number(pym::platform::currentProcessId());
        d_out.put(' ');
        d_out.number(Pym::s_memoryTimeout);
        d_out.put(' ');
        d_out.number(Pym::s_serverTimeout);
        d_out.put(' ');
        d_out.number(pym::store::now());
        d_out.put('\n');
    }

    /// The segments not yet written, in the block list's order (which is that of their
    /// serials: new blocks join at its end); true when none is left.
    bool writeSegments(SliceBudget& budget) {
        for (PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
             pblock = pblock->getNext()) {
            if (d_isAnySegment && pblock->serial() <= d_lastSerial)
                continue;
            writeSegment(d_out, d_segments, pblock);
            d_index.add(pblock, d_segments++);
            d_isAnySegment = true;
            d_lastSerial = pblock->serial();
            if (budget.spend(1) && pblock->getNext())
                return false;
        }
        return true;
    }

    /// The name table's elements, several buckets walked side by side and written a batch at
    /// a time: the next elements of the buckets, then the records, names and first references
    /// of a batch, are fetched from memory together instead of one miss after another (a
    /// listing of millions of names is otherwise the latency of memory a few times a name).
    /// A slice ends after a batch; the lanes' cursors, which the table keeps valid, and the
    /// round's place carry the walk into the next. True when the walk is done.
    bool writeNamed(SliceBudget& budget) {
        const PymHashTable& table = pym::store::hashTable();
        const PymHashElement* batch[batchSize];
        std::size_t count = 0;
        for (;;) {
            if (d_lane == lanes) {
                if (!d_isAnyInRound)
                    break;
                d_lane = 0;
                d_isAnyInRound = false;
            }
            const PymHashElement*& cursor = d_cursors[d_lane++];
            while (!cursor && d_nextBucket < PymHashTable::bucketCount)
                cursor = table.getHead(d_nextBucket++);
            if (!cursor)
                continue;
            d_isAnyInRound = true;
            batch[count++] = cursor;
            cursor = cursor->getNext();
            if (count == batchSize) {
                writeBatch(batch, count);
                count = 0;
                if (budget.spend(batchSize))
                    return false;
            }
        }
        writeBatch(batch, count);
        return true;
    }
    void writeBatch(const PymHashElement* const* batch, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            __builtin_prefetch(batch[i]->getName());
            if (PymRegionRecord* precord = batch[i]->getSubAllocation().record())
                __builtin_prefetch(precord);
        }
        for (std::size_t i = 0; i < count; ++i)
            if (PymSubAllocation region = batch[i]->getSubAllocation())
                __builtin_prefetch(region.getClientRefHead());
        for (std::size_t i = 0; i < count; ++i)
            d_regions += writeRegion(d_out, d_index, "region", batch[i]->getSubAllocation(),
                                     batch[i]->getName());
    }

    /// The removed regions in address order, from behind the last one written; those whose
    /// name was removed since the listing began are passed over, as the named pass may have
    /// met them. True when none is left.
    bool writeRemoved(SliceBudget& budget) {
        const PymRemovedList::Entries& entries = pym::store::removedList().entries();
        auto at = d_isAnyRemoved ? entries.upper_bound(d_lastRemoved) : entries.begin();
        std::size_t looked = 0;
        for (; at != entries.end(); ++at) {
            const auto& [address, entry] = *at;
            d_isAnyRemoved = true;
            d_lastRemoved = address;
            if (entry.serial < d_removedBefore)
                d_regions +=
                    writeRegion(d_out, d_index, "removed", entry.region, entry.name.c_str());
            if (++looked % batchSize == 0 && budget.spend(batchSize) &&
                std::next(at) != entries.end())
                return false;
        }
        return true;
    }

    /// The reservations, newest first, from where the last slice stopped: a cursor the list
    /// keeps valid, and new ones join at the head, behind it. True when none is left.
    bool writeReservations(SliceBudget& budget) {
        if (!d_isAnyReservation) {
            d_reservation = pym::store::nameList().getHead();
            d_isAnyReservation = true;
        }
        while (d_reservation) {
            d_out.put("reservation ");
            d_out.number(d_reservation->getPid());
            d_out.put(' ');
            d_out.name(d_reservation->getName());
            d_out.put('\n');
            d_reservation = d_reservation->getNext();
            if (++d_reservations % batchSize == 0 && budget.spend(batchSize) && d_reservation)
                return false;
        }
        return true;
    }

    void writeEnd() {
        d_out.put("end ");
        d_out.number(d_segments);
        d_out.put(' ');
        d_out.number(d_regions);
        d_out.put(' ');
        d_out.number(d_reservations);
        d_out.put('\n');
    }

    int d_pid;
    std::uint32_t d_number;
    std::string d_path;
    std::FILE* d_pfile;
    ListingWriter d_out;
    std::chrono::steady_clock::time_point d_lastServed;
    Pass d_pass = Pass::head;
    int d_segments = 0;
    int d_regions = 0;
    // The segments pass.
    bool d_isAnySegment = false;
    std::uint32_t d_lastSerial = 0;
    SegmentIndex d_index;
    // The named pass: each lane's next element, null once its bucket is done.
    const PymHashElement* d_cursors[lanes] = {};
    std::size_t d_lane = 0;
    bool d_isAnyInRound = false;
    int d_nextBucket = 0;
    // The removed pass.
    std::uint64_t d_removedBefore;
    bool d_isAnyRemoved = false;
    PymAddressWord d_lastRemoved = 0;
    // The reservations: the next to write, null at the end.
    const PymName* d_reservation = nullptr;
    bool d_isAnyReservation = false;
    int d_reservations = 0;
};

using Listings = std::vector<std::unique_ptr<Listing>>;
/// Never destroyed: a listing in progress as the server ends stays as it is (the system closes
/// its file), rather than give its cursors back to a name table that may be gone by then.
Listings& s_listings = *new Listings;
std::uint32_t s_lastNumber = 0;

bool isRunning(int pid) {
    if (pid <= 0)
        return true;  // no process to ask about (a test serving in its own process)
    const pym::platform::Handle process = pym::platform::openProcess(pid);
    if (process == pym::platform::noHandle)
        return false;
    const bool isRunning =
        pym::platform::processState(process) == pym::platform::ProcessState::running;
    pym::platform::closeHandle(process);
    return isRunning;
}

/// Room for one more listing: those of ended processes end, then, while every place is
/// taken, the one served longest ago.
void makeRoom() {
    if (s_listings.size() < pym::requests::maxListings)
        return;
    std::erase_if(s_listings,
                  [](const std::unique_ptr<Listing>& p) { return !isRunning(p->pid()); });
    while (s_listings.size() >= pym::requests::maxListings) {
        auto oldest = std::min_element(
            s_listings.begin(), s_listings.end(),
            [](const auto& a, const auto& b) { return a->lastServed() < b->lastServed(); });
        PYM_TRACE(1, label, pym::requests::traceSource,
                  "too many listings at once: the listing of pid %d to %s is ended",
                  (*oldest)->pid(), (*oldest)->path().c_str());
        s_listings.erase(oldest);
    }
}

/// A new listing to the file `path` creates, or null when it cannot be created.
Listing* begin(int pid, const char* path) {
    std::FILE* pfile = pym::platform::createPrivateFile(path);
    if (!pfile) {
        PYM_TRACE(1, label, pym::requests::traceSource, "unable to create file: %s  error = %d",
                  path, pym::platform::lastError());
        return nullptr;
    }
    makeRoom();
    if (++s_lastNumber == 0)
        ++s_lastNumber;
    try {  // the writer's block is too big for a stack; the listing comes from the heap
        s_listings.push_back(std::make_unique<Listing>(pid, s_lastNumber, path, pfile));
    } catch (const std::bad_alloc&) {
        std::fclose(pfile);
        return nullptr;
    }
    return s_listings.back().get();
}

/// The listing `number` that process `pid` began, or the end of s_listings.
Listings::iterator find(int pid, std::uint32_t number) {
    return std::find_if(s_listings.begin(), s_listings.end(),
                        [&](const auto& p) { return p->pid() == pid && p->number() == number; });
}

}  // namespace

void pym::requests::limitListingSlices(std::size_t records) {
    s_sliceRecordLimit = records;
}

std::size_t pym::requests::listingsInProgress() {
    return s_listings.size();
}

void pym::requests::dropListings() {
    s_listings.clear();
}

void Pym::listing(PymAllIpcParms* pipcParms) {
    PymListingParms& parms = pipcParms->listing;
    const pym::requests::RequestName path(parms.name);
    const int pid = pym::requests::requesterPid();
    auto at = s_listings.end();
    if (parms.listingMark == (parms.listing ^ PymListingParms::continueMark)) {
        at = find(pid, parms.listing);
        if (at == s_listings.end() || (*at)->path() != path.c_str()) {
            PYM_TRACE(1, label, pym::requests::traceSource,
                      "no listing %u of pid %d to %s in progress", parms.listing, pid,
                      path.c_str());
            parms.rc = -1;
            return;
        }
    } else {
        if (!begin(pid, path.c_str())) {
            parms.rc = -1;
            return;
        }
        at = std::prev(s_listings.end());
    }
    Listing& listing = **at;
    bool isEnded = true;
    try {
        isEnded = listing.writeSlice();
    } catch (const std::bad_alloc&) {
        // The heap is exhausted: this listing fails, and the server serves on.
    }
    if (!isEnded) {
        parms.rc = 1;
        parms.listing = listing.number();
        parms.listingMark = listing.number() ^ PymListingParms::continueMark;
        return;
    }
    parms.rc = listing.close() ? 0 : -1;
    if (parms.rc != 0)
        PYM_TRACE(1, label, pym::requests::traceSource, "unable to write file: %s", path.c_str());
    s_listings.erase(at);
}
