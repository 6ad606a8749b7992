// pym_client_ends.cpp - dropping what ended clients held, in slices.
#include "store/pym_client_ends.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "diag/oru_trace.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_store.h"

namespace pym::store {
namespace {

const char* const s_source = "pym";
/// Ended clients whose references are not all dropped yet, in every block.
std::size_t s_pending = 0;

/// The blocks with pending ends, in the order their first came, linked through
/// d_pnextWithEnds: no heap is needed to begin an end.
PymAllocationBlock* s_pwithEnds = nullptr;
PymAllocationBlock* s_pwithEndsTail = nullptr;

/// For each pid, the blocks in whose client list it has an entry.
std::unordered_map<int, std::vector<PymAllocationBlock*>>& blocksOfPid() {
    static auto* s_map = new std::unordered_map<int, std::vector<PymAllocationBlock*>>;
    return *s_map;
}

}  // namespace

bool noteClientEntry(int pid, PymAllocationBlock* pblock) {
    try {
        blocksOfPid()[pid].push_back(pblock);
    } catch (const std::bad_alloc&) {
        // An empty vector may be left under the pid: it names no block.
        return false;
    }
    return true;
}

void forgetClientEntry(int pid, PymAllocationBlock* pblock) {
    auto it = blocksOfPid().find(pid);
    if (it == blocksOfPid().end())
        return;
    std::vector<PymAllocationBlock*>& blocks = it->second;
    if (auto at = std::find(blocks.begin(), blocks.end(), pblock); at != blocks.end()) {
        *at = blocks.back();
        blocks.pop_back();
    }
    if (blocks.empty())
        blocksOfPid().erase(it);
}

void forEachClientPid(void (*visit)(int pid, PymAllocationBlock* pblock, void* context),
                      void* context) {
    for (const auto& [pid, blocks] : blocksOfPid())
        if (!blocks.empty())
            visit(pid, blocks.front(), context);
}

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
    auto it = blocksOfPid().find(pid);
    if (it == blocksOfPid().end())
        return;
    // Taken out first: each take below forgets its block in the record.
    const std::vector<PymAllocationBlock*> blocks = std::move(it->second);
    blocksOfPid().erase(it);
    for (PymAllocationBlock* b : blocks) {
        PymClient* pclient = b->d_clientList.take(pid);
        if (!pclient)
            continue;
        PYM_TRACE(4, label, s_source, "found one!");
        PYM_TRACE(4, label, s_source, "releasing all memory allocations.");
        PYM_TRACE(4, label, s_source, "removing client from allocation block's client list.");
        pclient->d_isEnding = true;
        pclient->d_endTime = time;
        // Oldest first: the list is worked from its head.
        if (!b->d_pendingEnds) {
            b->d_pnextWithEnds = nullptr;
            (s_pwithEndsTail ? s_pwithEndsTail->d_pnextWithEnds : s_pwithEnds) = b;
            s_pwithEndsTail = b;
        }
        PymClient** plast = &b->d_pendingEnds;
        while (*plast)
            plast = &(*plast)->d_pnext;
        *plast = pclient;
        ++s_pending;
    }
}

bool dropEndedRefs(WorkBudget budget) {
    static const char* const label = "Pym::releaseAll(int)";
    while (PymAllocationBlock* b = s_pwithEnds) {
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
        s_pwithEnds = b->d_pnextWithEnds;
        if (!s_pwithEnds)
            s_pwithEndsTail = nullptr;
    }
    return s_pending > 0;
}

bool hasPendingEnds() {
    return s_pending > 0;
}

void forgetEnds(PymAllocationBlock* pblock) {
    if (pblock->d_pendingEnds) {
        PymAllocationBlock* pprevious = nullptr;
        for (PymAllocationBlock** plink = &s_pwithEnds; *plink; plink = &(*plink)->d_pnextWithEnds) {
            if (*plink != pblock) {
                pprevious = *plink;
                continue;
            }
            *plink = pblock->d_pnextWithEnds;
            if (s_pwithEndsTail == pblock)
                s_pwithEndsTail = pprevious;
            break;
        }
    }
    while (PymClient* pclient = pblock->d_pendingEnds) {
        pblock->d_pendingEnds = pclient->d_pnext;
        delete pclient;
        --s_pending;
    }
}

}  // namespace pym::store
