// pym_dump.cpp - the server's tables as text: the name table, the regions whose name was
// removed while processes held them (only when there are any), then for every allocation block
// its client processes, its allocated regions with their references and its free regions.
//
// The dump request (requests/pym_dump_request.cpp) appends it to the file it names. Addresses
// are written with the runtime's pointer conversion, as the report has always shown them (the
// zero flag on %p is the report's format, not a mistake).
#include "store/pym_dump.h"

#include <cstdio>

#include "store/pym_allocation_block.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_client_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_removed_list.h"
#include "store/pym_store.h"

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"

void* pointer(PymSubAllocation region) {
    return region.bytes();
}

void dumpHashTable(std::FILE* pfile) {
    std::fputs("Hash Table\n", pfile);
    std::fputs("Index  Address   Previous  Next      SubAlloc  Name\n", pfile);
    std::fputs("-----  --------  --------  --------  --------  ------------------------\n", pfile);
    const PymHashTable& table = pym::store::hashTable();
    for (int bucket = 0; bucket < PymHashTable::bucketCount; ++bucket) {
        PymHashElement* pelement = table.getHead(bucket);
        if (!pelement)
            continue;
        std::fprintf(pfile, "%d\n", bucket);
        for (; pelement; pelement = pelement->getNext())
            std::fprintf(pfile, "       %04p  %04p  %04p  %04p  %s\n", static_cast<void*>(pelement),
                         static_cast<void*>(pelement->getPrevious()),
                         static_cast<void*>(pelement->getNext()),
                         pointer(pelement->getSubAllocation()), pelement->getName());
    }
    std::fputs("\n\n", pfile);
}

// Each region with the processes that still hold it ("-" for none) and its former name.
void dumpRemoved(std::FILE* pfile) {
    const PymRemovedList& removed = pym::store::removedList();
    if (removed.size() == 0)
        return;
    std::fputs("Removed Names\n", pfile);
    std::fputs("Address   Clients  Name\n", pfile);
    for (const auto& [address, entry] : removed.entries()) {
        std::fprintf(pfile, "%04p  ", pointer(entry.region));
        const char* separator = "";
        for (PymClientRef* pref = entry.region.getNextClientRef(nullptr); pref;
             pref = entry.region.getNextClientRef(pref), separator = ",")
            std::fprintf(pfile, "%s%d", separator, pref->getPid());
        std::fprintf(pfile, "%s  %s\n", *separator ? "" : "-", entry.name.c_str());
    }
    std::fputs("\n\n", pfile);
}

void dumpBlock(std::FILE* pfile, PymAllocationBlock* pblock) {
    std::fprintf(pfile, "PymAllocationBlock at %p\n", static_cast<void*>(pblock));
    std::fputs("------------------ -- --------\n\n", pfile);

    std::fputs("Client Pids:", pfile);
    for (PymClient* pclient = pblock->getNextClient(nullptr); pclient;
         pclient = pblock->getNextClient(pclient))
        std::fprintf(pfile, " %d", pclient->getPid());
    std::fputs("\n\n", pfile);

    std::fputs("Allocated Space\n\n", pfile);
    std::fputs("Address   Previous  Next        Size   Released  Clients\n", pfile);
    for (PymSubAllocation region = pblock->getAllocatedChain(); region; region = region.getNext()) {
        std::fprintf(pfile, "%04p  %04p  %04p  % 6d % 10d  ", pointer(region),
                     pointer(region.getPrevious()), pointer(region.getNext()),
                     static_cast<int>(region.getSize()), region.getTimeReleased());
        for (PymClientRef* pref = region.getNextClientRef(nullptr); pref;
             pref = region.getNextClientRef(pref))
            std::fprintf(pfile, "%04d ", pref->getPid());
        std::fputs("\n", pfile);
    }

    std::fputs("\nFree Space\n\n", pfile);
    std::fputs("Address   Previous  Next         Size\n", pfile);
    for (PymSubAllocation region = pblock->getFreeChain(); region; region = region.getNext())
        std::fprintf(pfile, "%04p  %04p  %04p  % 7d\n", pointer(region),
                     pointer(region.getPrevious()), pointer(region.getNext()),
                     static_cast<int>(region.getSize()));
    std::fputs("\n\n", pfile);
}

#pragma GCC diagnostic pop

}  // namespace

void pym::store::dump(std::FILE* pfile) {
    dumpHashTable(pfile);
    dumpRemoved(pfile);
    for (PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
         pblock = pblock->getNext())
        dumpBlock(pfile, pblock);
    std::fputs("\n=======================================================================\n\n",
               pfile);
}
