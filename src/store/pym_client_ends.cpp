// pym_client_ends.cpp - dropping what ended clients held, in slices.
#include "store/pym_client_ends.h"

#include "diag/oru_trace.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_store.h"

namespace pym::store {
namespace {

const char* const s_source = "pym";
/// Ended clients whose references are not all dropped yet, in every block.
std::size_t s_pending = 0;

}  // namespace

WorkBudget::WorkBudget(std::size_t minimum, std::chrono::nanoseconds time, Interrupt isInterrupted)
    : d_minimum(minimum),
      d_deadline(std::chrono::steady_clock::now() + time),
      d_isInterrupted(isInterrupted) {}

WorkBudget WorkBudget::unlimited() {
    WorkBudget budget(0, std::chrono::nanoseconds(0));
    budget.d_isUnlimited = true;
    return budget;
}

bool WorkBudget::isSpent() {
    if (d_isUnlimited)
        return false;
    // The first look comes after the minimum, then one every checkInterval references.
    const std::size_t done = d_done++;
    if (done < d_minimum || (done - d_minimum) % checkInterval != 0)
        return false;
    return (d_isInterrupted && d_isInterrupted()) || std::chrono::steady_clock::now() >= d_deadline;
}

void beginEnd(int pid, std::int32_t time) {
    static const char* const label = "Pym::releaseAll(int)";
    PYM_TRACE(4, label, s_source, "pid = %d", pid);
    for (PymAllocationBlock* b = blockList().getHead(); b; b = b->getNext()) {
        PymClient* pclient = b->d_clientList.take(pid);
        if (!pclient)
            continue;
        PYM_TRACE(4, label, s_source, "found one!");
        PYM_TRACE(4, label, s_source, "releasing all memory allocations.");
        PYM_TRACE(4, label, s_source, "removing client from allocation block's client list.");
        pclient->d_isEnding = true;
        pclient->d_endTime = time;
        // Oldest first: the list is worked from its head.
        PymClient** plast = &b->d_pendingEnds;
        while (*plast)
            plast = &(*plast)->d_pnext;
        *plast = pclient;
        ++s_pending;
    }
}

bool dropEndedRefs(WorkBudget budget) {
    static const char* const label = "Pym::releaseAll(int)";
    for (PymAllocationBlock* b = blockList().getHead(); b && s_pending > 0; b = b->getNext()) {
        while (PymClient* pclient = b->d_pendingEnds) {
            while (PymClientRef* pref = pclient->d_prefs) {
                if (budget.isSpent())
                    return true;
                const PymSubAllocation r(pref->getRegion());
                r.dropEndedRef(pref);
                const std::int32_t time = r.getTimeReleased();
                // A region that a live client released meanwhile keeps that release.
                if (r.isReferenced() ||
                    (time != PymSubAllocation::inUse && time != PymSubAllocation::beingInitialized))
                    continue;
                PYM_TRACE(4, label, s_source, "no clients.  Release suballocation.");
                // Never completed: abandoned, so its name is never answered as existing; a
                // removed name's region is freed instead (which drops its other references).
                b->releaseUnheld(r, pclient->d_endTime);
            }
            b->d_pendingEnds = pclient->d_pnext;
            delete pclient;
            --s_pending;
        }
    }
    return s_pending > 0;
}

bool hasPendingEnds() {
    return s_pending > 0;
}

void forgetEnds(PymAllocationBlock* pblock) {
    while (PymClient* pclient = pblock->d_pendingEnds) {
        pblock->d_pendingEnds = pclient->d_pnext;
        delete pclient;
        --s_pending;
    }
}

}  // namespace pym::store
