// pym_slot_scan.cpp - the prefix scan of each request slot.
#include "requests/pym_slot_scan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "requests/pym_request.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

namespace requests = pym::requests;

namespace {

// The state of one slot's scan. position is the index of the next name to try, serial 0 means no
// scan is in progress, and isStep tells endScanStep that beginScanStep accepted the cursor.
struct ScanRecord {
    std::vector<std::string> names;
    std::size_t position = 0;
    std::int32_t serial = 0;
    bool isStep = false;
};

struct SlotScans {
    std::vector<ScanRecord> scans;  ///< by slot, grown as slots are served
    std::int32_t serial = 0;

    // Growing the vector moves the records, so a reference from an earlier call must not be kept
    // across this one.
    ScanRecord& of(int slot) {
        if (static_cast<std::size_t>(slot) >= scans.size())
            scans.resize(static_cast<std::size_t>(slot) + 1);
        return scans[static_cast<std::size_t>(slot)];
    }
};

SlotScans& slotScans() {
    static SlotScans s_scans;
    return s_scans;
}

// Looks the name up afresh at each step, as no element pointer is kept between steps; *pbucket is
// written only on a match.
PymHashElement* elementNamed(const PymHashTable& table, const std::string& name, int* pbucket) {
    const int bucket = PymHashTable::bucketOf(name.c_str());
    for (PymHashElement* p = table.getHead(bucket); p; p = p->getNext())
        if (name == p->getName()) {
            *pbucket = bucket;
            return p;
        }
    return nullptr;
}

}  // namespace

void requests::beginScanStep(int slot, PymAllIpcParms* pipcParms) {
    SlotScans& s = slotScans();
    PymAccessParms& parms = pipcParms->access;
    ScanRecord& scan = s.of(slot);
    const PymHashTable& table = pym::store::hashTable();
    if (parms.hashIndex == 0 && parms.hashElement == 0) {
        const RequestName prefix(parms.name);
        scan = ScanRecord{};
        for (int bucket = 0; bucket < PymHashTable::bucketCount; ++bucket)
            for (PymHashElement* p = table.getHead(bucket); p; p = p->getNext())
                if (matchesPrefix(prefix.c_str(), p->getName()))
                    scan.names.emplace_back(p->getName());
        // Skips 0 on wrap-around, since 0 marks an empty record and, with element 0, a client's
        // request to begin.
        s.serial = s.serial == INT32_MAX ? 1 : s.serial + 1;
        scan.serial = s.serial;
    } else if (scan.serial == 0 || parms.hashIndex != scan.serial ||
               parms.hashElement != static_cast<PymAddressWord>(scan.position)) {
        parms.hashIndex = -1;  // a cursor this slot was not given: the handler refuses it
        scan.isStep = false;
        return;
    }
    scan.isStep = true;
    while (scan.position < scan.names.size()) {
        int bucket = 0;
        // position moves on even when the name is gone. With names A, B, C and position 1, a
        // removed B is passed over, C is answered and position becomes 3.
        PymHashElement* pelement = elementNamed(table, scan.names[scan.position++], &bucket);
        if (pelement) {
            parms.hashIndex = bucket;
            parms.hashElement = addressWord(pelement);
            return;
        }
    }
    parms.hashIndex = PymHashTable::bucketCount;  // nothing left: the handler ends the scan
    parms.hashElement = 0;
}

void requests::endScanStep(int slot, PymAllIpcParms* pipcParms) {
    ScanRecord& scan = slotScans().of(slot);
    // A refused cursor leaves the record untouched, so the slot's valid cursor still works
    // afterwards.
    if (!scan.isStep)
        return;
    PymAccessParms& parms = pipcParms->access;
    // Clearing the record sets serial to 0, so the finished scan's cursor is refused from then on.
    if (parms.hashIndex == -1 || parms.rc != 0) {
        scan = ScanRecord{};
        return;
    }
    parms.hashIndex = scan.serial;
    parms.hashElement = static_cast<PymAddressWord>(scan.position);
    scan.isStep = false;
}

void requests::forgetScan(int slot) {
    SlotScans& s = slotScans();
    // A slot beyond the vector has no scan, so nothing is grown for it.
    if (static_cast<std::size_t>(slot) < s.scans.size())
        s.scans[static_cast<std::size_t>(slot)] = ScanRecord{};
}

void requests::forgetScans() {
    slotScans() = SlotScans{};
}
