// pym_supervision.cpp - finding client processes that have ended and dropping what they held.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_client_ends.h"
#include "store/pym_name_list.h"
#include "store/pym_pid_list.h"
#include "store/pym_store.h"
#include "store/pym_store_invariants.h"

namespace {
const char* const s_source = "pym";
/// What a check drops of ended clients' references before it returns: every one of a small
/// client; a large one's rest goes in the slices the server fits between requests.
constexpr std::size_t s_refsAtOnce = 256;
}

int Pym::checkClients() {
    static const char* const label = "Pym::checkClients()";
    PYM_TRACE(4, label, s_source, "executing");

    // Each client process once, whichever segments it uses (out of heap: it is checked next
    // time).
    PymClientRefList clients;
    pym::store::forEachClientPid(
        [](int pid, PymAllocationBlock* pblock, void* context) {
            if (PymClient* c = pblock->d_clientList.getClient(pid)) {
                PYM_TRACE(4, "Pym::checkClients()", s_source, "adding pclient->getPid() = %d", pid);
                static_cast<PymClientRefList*>(context)->add(c);
            }
        },
        &clients);

    int count = 0;
    PymPidList pidList;
    const std::int32_t t = pym::store::now();
    // An ended pid's entries leave the client lists; no later reference names them.
    for (PymClientRef* r = clients.getHead(); r; r = r->getNext()) {
        if (pidList.isActive(r->getClient()))
            ++count;
        else
            pym::store::beginEnd(r->getPid(), t);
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

    // A few ended references are dropped at once; the rest in slices between requests.
    pym::store::dropEndedRefs(pym::store::WorkBudget(s_refsAtOnce, std::chrono::nanoseconds(0)));
    PYM_TRACE(4, label, s_source, "returning count = %d", count);
    return count;
}

void Pym::releaseAll(int pid) {
    pym::store::beginEnd(pid, pym::store::now());
    pym::store::dropEndedRefs(pym::store::WorkBudget::unlimited());
}

// A broken store would go on to corrupt what every client sees; a build that checks stops here,
// naming the change after which it broke.
void Pym::checkMemory(const char* label) {
    if constexpr (pym::store::checksInvariants) {
        // A walk costs the store's size: a large store is walked once in as many calls as keep
        // each call's share bounded. Only the serving thread calls this.
        static std::size_t s_callsSinceWalk = 0;
        constexpr std::size_t regionsPerCall = 64;
        std::size_t regions = 0;
        for (const PymAllocationBlock* pblock = pym::store::blockList().getHead(); pblock;
             pblock = pblock->getNext())
            regions += pblock->allocatedCount();
        if (++s_callsSinceWalk * regionsPerCall < regions)
            return;
        s_callsSinceWalk = 0;
        const std::string problem = pym::store::checkStore();
        if (!problem.empty()) {
            std::fprintf(stderr, "norvanepym: the store is broken %s: %s\n", label ? label : "",
                         problem.c_str());
            std::abort();
        }
    } else {
        (void)label;
    }
}
