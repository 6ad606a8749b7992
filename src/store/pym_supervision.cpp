// pym_supervision.cpp - finding client processes that have ended and dropping what they held.
#include <algorithm>
#include <vector>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_name_list.h"
#include "store/pym_pid_list.h"
#include "store/pym_store.h"

namespace {
const char* const s_source = "pym";
}

int Pym::checkClients() {
    static const char* const label = "Pym::checkClients()";
    PYM_TRACE(4, label, s_source, "executing");

    // Each client process once, whichever segments it uses.
    PymClientRefList clients;
    for (PymAllocationBlock* b = pym::store::blockList().getHead(); b; b = b->getNext()) {
        for (PymClient* c = b->getNextClient(nullptr); c; c = b->getNextClient(c)) {
            if (clients.getClientRef(c->getPid()))
                continue;
            PYM_TRACE(4, label, s_source, "adding pclient->getPid() = %d", c->getPid());
            clients.add(c);  // out of heap: this process is checked next time
        }
    }

    int count = 0;
    PymPidList pidList;
    // releaseAll destroys only the entries of the ended pid, which no later reference names.
    for (PymClientRef* r = clients.getHead(); r; r = r->getNext()) {
        int pid = r->getPid();
        if (pidList.isActive(r->getClient()))
            ++count;
        else
            Pym::releaseAll(pid);
    }

    PymNameList& names = pym::store::nameList();
    for (PymName* n = names.getHead(); n;) {
        PYM_TRACE(4, label, s_source, "checking if %d is active", n->getPid());
        PymName* next = n->getNext();
        if (pidList.isActive(n)) {
            ++count;
        } else {
            PYM_TRACE(4, label, s_source, "%d is NOT active!  Remove it.", n->getPid());
            names.removePid(n->getPid());  // the first entry of that pid: n or one before it
        }
        n = next;
    }

    PYM_TRACE(4, label, s_source, "returning count = %d", count);
    return count;
}

void Pym::releaseAll(int pid) {
    static const char* const label = "Pym::releaseAll(int)";
    PYM_TRACE(4, label, s_source, "pid = %d", pid);
    for (PymAllocationBlock* b = pym::store::blockList().getHead(); b; b = b->getNext()) {
        PymClient* pclient = b->d_clientList.getClient(pid);
        if (!pclient)
            continue;
        PYM_TRACE(4, label, s_source, "found one!");
        std::int32_t t = pym::store::now();
        PYM_TRACE(4, label, s_source, "releasing all memory allocations.");
        // The regions the client references, reached from the client, in address order (the
        // addresses copied out first, so that sorting touches no region).
        std::vector<std::pair<PymAddressWord, PymRegionRecord*>> regions;
        for (PymClientRef* pref = pclient->getFirstRef(); pref; pref = pref->getNextOfClient())
            regions.emplace_back(pref->getRegion()->address, pref->getRegion());
        std::sort(regions.begin(), regions.end());
        for (const auto& [address, precord] : regions) {
            const PymSubAllocation r(precord);
            r.removeClientRef(pid);
            if (!r.getClientRefHead()) {
                PYM_TRACE(4, label, s_source, "no clients.  Release suballocation.");
                b->releaseUnheld(r, t);
            }
        }
        PYM_TRACE(4, label, s_source, "removing client from allocation block's client list.");
        b->d_clientList.remove(pid);
    }
}

void Pym::checkMemory(const char* /*label*/) {}
