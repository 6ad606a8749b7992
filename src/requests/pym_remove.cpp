// pym_remove.cpp - the server half that removes names: one name, or every name under a prefix.
//
// The name goes at once; a region still held stays with its holders until the last lets go,
// and is then freed at once (store/pym_removed_list.h).
#include <vector>

#include "diag/oru_trace.h"
#include "norvanepym/pym.h"
#include "requests/pym_request.h"
#include "store/pym_hash_table.h"
#include "store/pym_removed_list.h"
#include "store/pym_store.h"

using pym::requests::matchesPrefix;
using pym::requests::RequestName;
using pym::requests::traceSource;

void Pym::remove(PymAllIpcParms* pipcParms) {
    static const char* const label = "Pym::remove(PymAllIpcParms*)";
    PymRemoveParms& parms = pipcParms->remove;
    const RequestName name(parms.name);
    const bool isPrefix = parms.isPrefix != 0;
    PYM_TRACE(4, label, traceSource, "%s = %s  pid = %d", isPrefix ? "prefix" : "name",
              name.c_str(), parms.pid);
    checkMemory("before remove");
    const PymHashTable& table = pym::store::hashTable();
    std::vector<PymSubAllocation> regions;
    if (isPrefix) {
        // Gathered first: removing takes elements out of the table being walked.
        for (int bucket = 0; bucket < PymHashTable::bucketCount; ++bucket)
            for (PymHashElement* p = table.getHead(bucket); p; p = p->getNext())
                if (matchesPrefix(name.c_str(), p->getName()))
                    regions.push_back(p->getSubAllocation());
    } else {
        int bucket = 0;
        if (PymSubAllocation region = table.find(name.c_str(), &bucket))
            regions.push_back(region);
    }
    for (PymSubAllocation region : regions)
        pym::store::removedList().remove(region);
    parms.count = static_cast<std::int32_t>(regions.size());
    parms.rc = regions.empty() ? -1 : 0;
    PYM_TRACE(4, label, traceSource, "removed %d names", parms.count);
    checkMemory("after remove");
}
