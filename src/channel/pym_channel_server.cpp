// pym_channel_server.cpp - the server side of the call channel: recvCall takes the next waiting
// request from the clients' slots, in turn; retCall answers it in the slot it came from.
//
// The server keeps its own record of each slot (owner, last request number and answer), so a
// spoiled word in the area is repaired, never believed.
//
// A wait that its server half answers "later" (requests/pym_wait.h) is kept in that record, at
// most one per slot, with its slot left taken: the client sleeps on its own slot and nobody
// else is held up. The kept request is served again when a name of its lane changes or its
// deadline passes, and is dropped when its owner ends or makes another request. While any is
// kept, the server sleeps no longer than keptCheckInterval, so that an allocator that ended
// without completing is noticed and its waiters answered.
#include "channel/pym_channel_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "channel/pym_ipc_layout.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "requests/pym_client_watch.h"
#include "requests/pym_request.h"
#include "requests/pym_slot_scan.h"
#include "requests/pym_wait.h"

namespace channel = pym::channel;
namespace platform = pym::platform;

using channel::atomicWord;
using channel::Clock;
using channel::copyBlock;
using channel::elapsedMs;
using channel::handleWord;
using channel::setHandleWord;

namespace {

constexpr const char* pymSource = "pym";

constexpr int readyWords = (channel::slotCount + 31) / 32;

// How long the server watches the slots for the next request before it sleeps on the doorbell.
constexpr auto serverSpinLimit = std::chrono::microseconds(50);
// Under steady load the server looks at its clients' liveness at most this often; after every
// sleep it looks at once.
constexpr auto checkInterval = std::chrono::milliseconds(2);
// Every slot's state is looked at this often; the slots of known owners at every check.
constexpr auto fullScanInterval = std::chrono::milliseconds(100);
// While waits are kept the server looks at its clients at least this often, even with no
// request coming: the end of a region's allocator ends the waits for it.
constexpr int keptCheckIntervalMs = 5;

struct SlotRecord {
    int pid = 0;
    platform::Handle process = platform::noHandle;
    std::uint32_t lastNumber = 0;
    bool hasAnswer = false;
    PymAllIpcParms answer{};
    // A wait answered "later": the request as it is to be served again, under its number.
    bool isKept = false;
    std::uint32_t keptNumber = 0;
    int keptLane = 0;               ///< the lane of the name it waits for
    std::uint32_t keptChanges = 0;  ///< that lane's changes when it was last served
    bool hasDeadline = false;
    Clock::time_point deadline{};
    PymAllIpcParms kept{};
};

// After this many waits in a row in which no request came while the server watched, it stops
// watching and sleeps at once; it tries again once every serverProbeInterval waits. Requests
// that come far apart then cost the client no more than a sleeping server's wake-up.
constexpr int serverMissLimit = 3;
constexpr unsigned serverProbeInterval = 32;
/// The longest a request that arrives while the server drops an ended client's references waits
/// for the slice to end.
constexpr auto idleSliceTime = std::chrono::microseconds(250);

struct ServerChannel {
    PymIpcMemory* parea = nullptr;
    int pid = 0;
    std::uint32_t handles[3] = {};
    SlotRecord records[channel::slotCount];
    std::uint32_t pending[readyWords] = {};
    int next = 0;
    int serving = -1;
    std::uint32_t servingNumber = 0;
    bool servingHasDeadline = false;  ///< the request being served is a wait with a deadline
    Clock::time_point servingDeadline{};
    std::uint32_t kept[readyWords] = {};  ///< slots whose record keeps a wait
    int keptCount = 0;
    Clock::time_point lastCheck{};
    Clock::time_point lastFullScan{};
    bool isCheckDue = true;
    std::uint32_t known[readyWords] = {};  ///< slots whose owner the server has a record of
    int spinMisses = 0;
    unsigned waits = 0;
};

ServerChannel& serverChannel() {
    static ServerChannel s_server;
    return s_server;
}

void dropKept(ServerChannel& s, int index) {
    SlotRecord& rec = s.records[index];
    if (!rec.isKept)
        return;
    rec.isKept = false;
    s.kept[index / 32] &= ~(1u << (index % 32));
    --s.keptCount;
}

void forgetSlot(ServerChannel& s, int index) {
    dropKept(s, index);
    SlotRecord& rec = s.records[index];
    if (rec.process != platform::noHandle)
        platform::closeHandle(rec.process);
    rec = SlotRecord{};
    pym::requests::forgetScan(index);
    s.known[index / 32] &= ~(1u << (index % 32));
}

// Puts back what the server published in the head and the tail, should a client have
// overwritten it.
void repairArea(ServerChannel& s) {
    PymIpcMemory* parea = s.parea;
    channel::ChannelTail* ptail = channel::tailOf(parea);
    void* const heads[3] = {&parea->d_mutex, &parea->d_callEvent, &parea->d_returnEvent};
    bool isSpoiled = parea->d_serverPid != s.pid || ptail->d_magic != channel::tailMagic ||
                     ptail->d_slotCount != channel::slotCount || ptail->d_serverPid != s.pid ||
                     ptail->d_serverPidCheck != ~s.pid;
    for (int i = 0; i < 3; ++i)
        isSpoiled = isSpoiled || handleWord(heads[i]) != s.handles[i] ||
                    ptail->d_handles[i] != s.handles[i];
    if (!isSpoiled)
        return;
    PYM_TRACE(2, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
              "the IPC area was overwritten; its server words are put back");
    parea->d_serverPid = s.pid;
    for (int i = 0; i < 3; ++i) {
        setHandleWord(heads[i], s.handles[i]);
        ptail->d_handles[i] = s.handles[i];
    }
    ptail->d_slotCount = channel::slotCount;
    ptail->d_serverPid = s.pid;
    ptail->d_serverPidCheck = ~s.pid;
    ptail->d_magic = channel::tailMagic;
}

// Frees the slots of owners that have ended, finds requests whose bit was lost, and lets the
// store look at its clients. Runs after every sleep and at most every checkInterval otherwise.
void maintain(ServerChannel& s) {
    const auto now = Clock::now();
    if (!s.isCheckDue && now - s.lastCheck < checkInterval)
        return;
    s.isCheckDue = false;
    s.lastCheck = now;
    repairArea(s);
    channel::ChannelTail* ptail = channel::tailOf(s.parea);
    // Only slots with a known owner, but now and then every slot: a request whose bit a stray
    // write cleared is found then, if its client has not rung again before.
    const bool isFullScan = now - s.lastFullScan >= fullScanInterval;
    if (isFullScan)
        s.lastFullScan = now;
    for (int w = 0; w < readyWords; ++w) {
        std::uint32_t bits = isFullScan ? ~0u : s.known[w];
        for (; bits; bits &= bits - 1) {
            const int i = w * 32 + __builtin_ctz(bits);
            SlotRecord& rec = s.records[i];
            channel::ChannelSlot& slot = ptail->d_slots[i];
            if (rec.process != platform::noHandle &&
                platform::processState(rec.process) != platform::ProcessState::running) {
                std::int32_t owner = rec.pid;
                if (atomicWord(slot.d_ownerPid).compare_exchange_strong(owner, 0))
                    atomicWord(slot.d_state).store(channel::slotWord(0, channel::slotFree));
                forgetSlot(s, i);
                continue;
            }
            if (channel::stateOf(atomicWord(slot.d_state).load()) == channel::slotRequested)
                s.pending[i / 32] |= 1u << (i % 32);
        }
    }
    // The watch of the clients of the store looks at them on the same occasions.
    PymClientWatch::instance().askForCheck();
}

// Notes who owns slot `index` now, from the area's word; the server's record follows the owner
// once the recorded one has ended or was never known.
void noteOwner(ServerChannel& s, int index, std::int32_t owner) {
    SlotRecord& rec = s.records[index];
    if (rec.pid == owner)
        return;
    if (rec.process != platform::noHandle &&
        platform::processState(rec.process) == platform::ProcessState::running)
        return;  // the recorded owner still runs; the word was overwritten
    dropKept(s, index);
    if (rec.process != platform::noHandle)
        platform::closeHandle(rec.process);
    rec = SlotRecord{};
    rec.pid = owner;
    rec.process = owner > 0 ? platform::openProcess(owner) : platform::noHandle;
    s.known[index / 32] |= 1u << (index % 32);
}

// Beside an allocate's answer: whether its "no room" was the memory ceiling's doing.
void noteCeiling(channel::ChannelTail* ptail, int index, const PymAllIpcParms* panswer) {
    const bool atCeiling = panswer->header.op == PymAllIpcParms::opAllocate &&
                           panswer->allocate.status == Pym::doesNotExist &&
                           panswer->allocate.serverSharedMemory == 0 &&
                           pym::requests::lastAllocateMetCeiling();
    auto word = atomicWord(ptail->d_atCeiling[index / 32]);
    const std::uint32_t bit = 1u << (index % 32);
    if (atCeiling)
        word.fetch_or(bit, std::memory_order_relaxed);
    else if (word.load(std::memory_order_relaxed) & bit)
        word.fetch_and(~bit, std::memory_order_relaxed);
}

void answerSlot(channel::ChannelTail* ptail, channel::ChannelSlot& slot, std::uint32_t number) {
    atomicWord(ptail->d_answers).fetch_add(1, std::memory_order_relaxed);
    std::uint32_t old =
        atomicWord(slot.d_state).exchange(channel::slotWord(number, channel::slotAnswered));
    if (old & channel::slotSleeperBit)
        platform::wakeWord(&slot.d_state);
}

// The first slot at or after s.next (in turn, wrapping round) whose pending bit is set; -1.
int nextPending(const ServerChannel& s) {
    const int firstWord = s.next / 32;
    const int firstBit = s.next % 32;
    for (int step = 0; step <= readyWords; ++step) {
        const int w = (firstWord + step) % readyWords;
        std::uint32_t bits = s.pending[w];
        if (step == 0)
            bits &= ~0u << firstBit;
        else if (step == readyWords)
            bits &= (1u << firstBit) - 1;
        if (bits)
            return w * 32 + __builtin_ctz(bits);
    }
    return -1;
}

// Takes the next waiting request, in turn from the slot after the last one served.
bool takeRequest(ServerChannel& s, PymAllIpcParms* pipcParms) {
    channel::ChannelTail* ptail = channel::tailOf(s.parea);
    for (int w = 0; w < readyWords; ++w)
        if (atomicWord(ptail->d_ready[w]).load(std::memory_order_relaxed) != 0)
            s.pending[w] |= atomicWord(ptail->d_ready[w]).exchange(0);
    for (int k = 0; k < channel::slotCount; ++k) {
        const int i = nextPending(s);
        if (i < 0)
            return false;
        s.pending[i / 32] &= ~(1u << (i % 32));
        channel::ChannelSlot& slot = ptail->d_slots[i];
        auto state = atomicWord(slot.d_state);
        std::uint32_t word = state.load(std::memory_order_acquire);
        bool isTaken = false;
        while (channel::stateOf(word) == channel::slotRequested) {
            if (state.compare_exchange_weak(word, (word & ~channel::slotStateMask) |
                                                      channel::slotTaken)) {
                isTaken = true;
                break;
            }
        }
        if (!isTaken)
            continue;
        const std::uint32_t number = channel::requestNumberOf(word);
        SlotRecord& rec = s.records[i];
        noteOwner(s, i, atomicWord(slot.d_ownerPid).load());
        pym::requests::noteRequester(rec.pid);
        if (rec.isKept) {
            // Asked again after a stray write: the wait goes on, taken, as before.
            if (rec.keptNumber == number)
                continue;
            dropKept(s, i);  // its client has moved on
        }
        if (rec.hasAnswer && rec.lastNumber == number) {
            // Asked again after a stray write: the answer already given, not a second run.
            copyBlock(&slot.d_parms, &rec.answer);
            answerSlot(ptail, slot, number);
            continue;
        }
        copyBlock(pipcParms, &slot.d_parms);
        s.serving = i;
        s.servingNumber = number;
        s.servingHasDeadline = false;
        if (pipcParms->header.op == PymAllIpcParms::opWaitFor) {
            // The time-out is read once, as the request was taken; later servings get the time
            // left.
            const int timeoutMs = pym::requests::waitTimeoutMs(*pipcParms);
            s.servingHasDeadline = timeoutMs >= 0;
            s.servingDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        }
        s.next = (i + 1) % channel::slotCount;
        if (pipcParms->header.op == PymAllIpcParms::opAccess)
            pym::requests::beginScanStep(i, pipcParms);
        return true;
    }
    return false;
}

// Milliseconds from now until `deadline`, rounded up; 0 once it has passed.
int msUntil(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, INT32_MAX));
}

// Takes a kept wait that is due: one served before the names of its lane last changed, or one
// whose deadline has passed.
bool takeKept(ServerChannel& s, PymAllIpcParms* pipcParms) {
    if (s.keptCount == 0)
        return false;
    const auto now = Clock::now();
    for (int w = 0; w < readyWords; ++w) {
        for (std::uint32_t bits = s.kept[w]; bits; bits &= bits - 1) {
            const int i = w * 32 + __builtin_ctz(bits);
            SlotRecord& rec = s.records[i];
            if (rec.keptChanges == pym::requests::waitChanges(rec.keptLane) &&
                !(rec.hasDeadline && rec.deadline <= now))
                continue;
            dropKept(s, i);
            copyBlock(pipcParms, &rec.kept);
            if (rec.hasDeadline)
                pym::requests::setWaitTimeLeft(pipcParms, msUntil(rec.deadline, now));
            s.serving = i;
            s.servingNumber = rec.keptNumber;
            s.servingHasDeadline = rec.hasDeadline;
            s.servingDeadline = rec.deadline;
            return true;
        }
    }
    return false;
}

// How long the server may sleep with waits kept: until the nearest deadline, and no longer
// than the check interval; -1 with none kept.
int keptSleepMs(const ServerChannel& s) {
    if (s.keptCount == 0)
        return -1;
    int sleepMs = keptCheckIntervalMs;
    const auto now = Clock::now();
    for (int w = 0; w < readyWords; ++w)
        for (std::uint32_t bits = s.kept[w]; bits; bits &= bits - 1) {
            const SlotRecord& rec = s.records[w * 32 + __builtin_ctz(bits)];
            if (rec.hasDeadline)
                sleepMs = std::min(sleepMs, msUntil(rec.deadline, now));
        }
    return sleepMs;
}

bool hasReadyBit(const channel::ChannelTail* ptail) {
    for (int w = 0; w < readyWords; ++w)
        if (std::atomic_ref<const std::uint32_t>(ptail->d_ready[w]).load(
                std::memory_order_relaxed) != 0)
            return true;
    return false;
}

bool spinForRequest(const ServerChannel& s) {
    if (!platform::mayRunOnSeveralCpus())
        return false;
    const channel::ChannelTail* ptail = channel::tailOf(s.parea);
    const auto end = Clock::now() + serverSpinLimit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (hasReadyBit(ptail))
                return true;
            platform::spinPause();
        }
        if (Clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
}

}  // namespace

void channel::buildTail(PymIpcMemory* parea) {
    ServerChannel& s = serverChannel();
    for (int i = 0; i < slotCount; ++i)
        forgetSlot(s, i);
    s = ServerChannel{};
    pym::requests::forgetScans();
    s.parea = parea;
    s.pid = parea->d_serverPid;
    s.handles[0] = parea->d_mutex.getSema4Id();
    s.handles[1] = parea->d_callEvent.getSema4Id();
    s.handles[2] = parea->d_returnEvent.getSema4Id();
    ChannelTail* ptail = tailOf(parea);
    std::memset(static_cast<void*>(ptail), 0, sizeof *ptail);
    ptail->d_slotCount = slotCount;
    ptail->d_serverPid = s.pid;
    ptail->d_serverPidCheck = ~s.pid;
    for (int i = 0; i < 3; ++i)
        ptail->d_handles[i] = s.handles[i];
    atomicWord(ptail->d_magic).store(tailMagic);
}

int channel::servingSlot() {
    return serverChannel().serving;
}

int PymIpcMemory::recvCall(PymAllIpcParms* pipcParms) {
    static const char* const label = "PymIpcMemory::recvCall(PymAllIpcParms*)";
    ServerChannel& s = serverChannel();
    if (s.parea != this) {
        PYM_TRACE(1, label, pymSource, "the IPC area was not built by this server");
        return -1;
    }
    const platform::Handle callEvent = s.handles[1];
    const int timeoutMs = Pym::s_serverTimeout;
    const auto start = Clock::now();
    for (;;) {
        maintain(s);
        // With waits kept, an ended allocator is dropped now, not when the next request comes:
        // that may end the waits for its region.
        if (s.keptCount > 0 && PymClientWatch::instance().hasEndedClient())
            Pym::checkClients();
        if (takeKept(s, pipcParms) || takeRequest(s, pipcParms))
            return 0;
        // No request waits: a slice of what ended clients left, then look again.
        if (PymClientWatch::hasIdleWork()) {
            PymClientWatch::doIdleWork(idleSliceTime);
            continue;
        }
        const bool isWatching =
            s.spinMisses < serverMissLimit || ++s.waits % serverProbeInterval == 0;
        if (isWatching) {
            if (spinForRequest(s)) {
                s.spinMisses = 0;
                continue;
            }
            s.spinMisses = std::min(s.spinMisses + 1, serverMissLimit);
        }
        if (!platform::resetEvent(callEvent)) {
            PYM_TRACE(1, label, pymSource, "wait for a request failed.  rc = %d", -1);
            return -1;
        }
        if (takeKept(s, pipcParms) || takeRequest(s, pipcParms))
            return 0;
        int waitMs = timeoutMs;
        if (timeoutMs > 0)
            waitMs = std::max(0, timeoutMs - elapsedMs(start));
        const int keptMs = keptSleepMs(s);
        const bool isKeptBound = keptMs >= 0 && waitMs != 0 && (waitMs < 0 || keptMs < waitMs);
        if (isKeptBound)
            waitMs = keptMs;
        atomicWord(channel::tailOf(s.parea)->d_serverSleeps).store(1);
        platform::WaitResult rc = platform::waitForEventAsleep(callEvent, waitMs);
        atomicWord(channel::tailOf(s.parea)->d_serverSleeps).store(0);
        s.isCheckDue = true;
        if (rc == platform::WaitResult::timedOut) {
            if (takeKept(s, pipcParms) || takeRequest(s, pipcParms))
                return 0;
            if (isKeptBound)
                continue;  // a kept wait's deadline or check, not the server's time-out
            return 1;
        }
        if (rc != platform::WaitResult::signalled) {
            // No request arrived: the caller's block stays as it was and the host is told.
            PYM_TRACE(1, label, pymSource, "wait for a request failed.  rc = %d", -1);
            return -1;
        }
    }
}

int PymIpcMemory::retCall(PymAllIpcParms* pipcParms) {
    ServerChannel& s = serverChannel();
    if (s.parea != this || s.serving < 0)
        return 0;
    const int index = s.serving;
    s.serving = -1;
    if (pipcParms->header.op == PymAllIpcParms::opAccess)
        pym::requests::endScanStep(index, pipcParms);
    channel::ChannelSlot& slot = channel::tailOf(this)->d_slots[index];
    SlotRecord& rec = s.records[index];
    if (pym::requests::isAnsweredLater(*pipcParms)) {
        // Kept, its slot left taken: no answer yet.
        copyBlock(&rec.kept, pipcParms);
        rec.isKept = true;
        rec.keptNumber = s.servingNumber;
        rec.keptLane = pym::requests::waitLane(*pipcParms);
        rec.keptChanges = pym::requests::waitChanges(rec.keptLane);
        rec.hasDeadline = s.servingHasDeadline;
        rec.deadline = s.servingDeadline;
        s.kept[index / 32] |= 1u << (index % 32);
        ++s.keptCount;
        return 0;
    }
    copyBlock(&rec.answer, pipcParms);
    rec.lastNumber = s.servingNumber;
    rec.hasAnswer = true;
    copyBlock(&slot.d_parms, pipcParms);
    noteCeiling(channel::tailOf(this), index, pipcParms);
    answerSlot(channel::tailOf(this), slot, s.servingNumber);
    return 0;
}
