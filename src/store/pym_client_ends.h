// pym_client_ends.h - what an ended client held, dropped in slices between requests.
//
// When a client process is found to have ended, its entry leaves the client list of every
// segment at once (so a new process that gets the same pid starts afresh) and waits on the
// block's list of pending ends. Its references stay on their regions but count for nothing:
// look-ups by pid, the reference walks of the dump and the listing, and the test whether a
// region is still referenced all pass over them. Dropping them, and releasing each region that
// the ended process held alone (stamped with the time its end was found), is the slow part at
// scale (10^6 references), so it runs in slices that the server fits between requests. The
// store's look is the same at every step as if the end had been dropped at once, but for the
// regions held alone, which stay in use until their slice releases them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

class PymAllocationBlock;

namespace pym::store {

/// How much of the pending work one call may do: at least `minimum` references, then until
/// `time` has passed or `isInterrupted` says that something more urgent waits (both asked
/// once the minimum is done, and again every checkInterval references). unlimited() does
/// everything.
class WorkBudget {
  public:
    /// Whether the work should stop at once (a request waits); asked between references.
    using Interrupt = bool (*)();
    WorkBudget(std::size_t minimum, std::chrono::nanoseconds time, Interrupt isInterrupted = nullptr);
    static WorkBudget unlimited();
    /// Counts one reference; true when the budget is spent before it.
    bool isSpent();
    /// References between two looks at the clock and the interrupt.
    static constexpr std::size_t checkInterval = 16;

  private:
    std::size_t d_minimum;
    std::size_t d_done = 0;
    std::chrono::steady_clock::time_point d_deadline;
    Interrupt d_isInterrupted = nullptr;
    bool d_isUnlimited = false;
};

/// The end of process `pid`, found at `time`: its entries leave the client list of every
/// segment it used and its references wait to be dropped. Costs one step per segment it used,
/// whatever the number of segments.
void beginEnd(int pid, std::int32_t time);
/// Drops references of ended processes within `budget`; true when work remains.
bool dropEndedRefs(WorkBudget budget);
/// Whether references of ended processes wait to be dropped.
bool hasPendingEnds();
/// Frees the pending ends of a block that goes away (its regions' references are gone).
void forgetEnds(PymAllocationBlock* pblock);

/// The record of the blocks in whose client list each pid has an entry, kept by the lists:
/// an entry made (false when the heap is exhausted: the record is then unchanged), an entry gone.
bool noteClientEntry(int pid, PymAllocationBlock* pblock);
void forgetClientEntry(int pid, PymAllocationBlock* pblock);
/// Calls `visit(pid, pblock)` once for each pid with an entry, naming one block it has one in.
void forEachClientPid(void (*visit)(int pid, PymAllocationBlock* pblock, void* context),
                      void* context);

}  // namespace pym::store
