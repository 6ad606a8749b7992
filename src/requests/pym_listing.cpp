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
// SEGMENT is the index of the segment that holds the region, -1 when none does. NOW is the
// server's clock, to which release times compare. A NAME keeps the bytes from '!' to '~' except
// '%'; every other byte is written as '%' and two upper-case hexadecimal digits. A listing
// without its end line is incomplete (the disk filled, say).
//
// Everything comes from the server's own records, never from the headers in the segments, which
// clients can write.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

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

void writeName(std::FILE* pfile, const char* name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p > ' ' && *p <= '~' && *p != '%')
            std::fputc(*p, pfile);
        else
            std::fprintf(pfile, "%%%02X", *p);
    }
}

void writeAddress(std::FILE* pfile, PymAddressWord address) {
    std::fprintf(pfile, " 0x%" PRIxPTR, address);
}

/// Calls `visit` for each region of a chain, in address order.
template <class Visit>
void walkChain(PymSubAllocation chain, Visit&& visit) {
    for (PymSubAllocation region = chain; region; region = region.getNext())
        visit(region);
}

int segmentOf(PymSubAllocation region) {
    int index = 0;
    for (PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
         pblock = pblock->getNext(), ++index)
        if (pblock == region.getBlock())
            return index;
    return -1;
}

int writeSegments(std::FILE* pfile) {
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
        std::fprintf(pfile, "segment %d", index);
        writeAddress(pfile, reinterpret_cast<PymAddressWord>(pblock->getAddress()));
        std::fprintf(pfile, " %" PRIu32 " %" PRIu64 " %" PRIu32 " %d ", pblock->getSize(),
                     freeBytes, largestFree, regions);
        const char* separator = "";
        for (PymClient* pclient = pblock->getNextClient(nullptr); pclient;
             pclient = pblock->getNextClient(pclient), separator = ",")
            std::fprintf(pfile, "%s%d", separator, pclient->getPid());
        std::fputs(*separator ? "\n" : "-\n", pfile);
    }
    return index;
}

void writeRegion(std::FILE* pfile, const char* kind, PymSubAllocation region, const char* name) {
    const int segment = region ? segmentOf(region) : -1;
    std::fprintf(pfile, "%s %d", kind, segment);
    writeAddress(pfile, region.address());
    if (segment < 0) {
        std::fputs(" 0 0 0 - ", pfile);  // a name without a region
    } else {
        std::fprintf(pfile, " %" PRIu32 " %" PRIu32 " %" PRId32 " ", region.getSize(),
                     region.getRequestedSize(), region.getTimeReleased());
        const char* separator = "";
        for (PymClientRef* pref = region.getNextClientRef(nullptr); pref;
             pref = region.getNextClientRef(pref), separator = ",")
            std::fprintf(pfile, "%s%d", separator, pref->getPid());
        std::fputs(*separator ? " " : "- ", pfile);
    }
    writeName(pfile, name);
    std::fputc('\n', pfile);
}

int writeRegions(std::FILE* pfile) {
    int count = 0;
    const PymHashTable& table = pym::store::hashTable();
    for (int bucket = 0; bucket < PymHashTable::bucketCount; ++bucket) {
        for (PymHashElement* pelement = table.getHead(bucket); pelement;
             pelement = pelement->getNext(), ++count)
            writeRegion(pfile, "region", pelement->getSubAllocation(), pelement->getName());
    }
    for (const auto& [address, entry] : pym::store::removedList().entries()) {
        writeRegion(pfile, "removed", entry.region, entry.name.c_str());
        ++count;
    }
    return count;
}

int writeReservations(std::FILE* pfile) {
    int count = 0;
    for (PymName* preservation = pym::store::nameList().getHead(); preservation;
         preservation = preservation->getNext(), ++count) {
        std::fprintf(pfile, "reservation %d ", preservation->getPid());
        writeName(pfile, preservation->getName());
        std::fputc('\n', pfile);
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
    std::fputs("norvanepym listing 1\n", pfile);
    std::fprintf(pfile, "server %d %" PRId32 " %" PRId32 " %" PRId32 "\n",
                 pym::platform::currentProcessId(), s_memoryTimeout, s_serverTimeout,
                 pym::store::now());
    const int segments = writeSegments(pfile);
    const int regions = writeRegions(pfile);
    const int reservations = writeReservations(pfile);
    std::fprintf(pfile, "end %d %d %d\n", segments, regions, reservations);
    const bool isWritten = std::ferror(pfile) == 0;
    pipcParms->header.rc = std::fclose(pfile) == 0 && isWritten ? 0 : -1;
    if (pipcParms->header.rc != 0)
        PYM_TRACE(1, label, pym::requests::traceSource, "unable to write file: %s", path.c_str());
}
