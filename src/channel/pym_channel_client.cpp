// pym_channel_client.cpp - the client side of the call channel: every client process makes its
// requests in a slot of its own behind the IPC area's head.
//
// sendCall runs under Pym::lock / Pym::unlock, which exclude the threads of one process only; a
// process stopped anywhere in a call delays nobody else. A client spins briefly for its answer
// where that pays, then sleeps on its slot's state word; between sleeps it tests the server's
// liveness, so liveness costs nothing while answers come in time.
#include "channel/pym_channel_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/pym_ipc_layout.h"
#include "diag/oru_trace.h"
#include "diag/pym_last_error.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "registry/pym_machine_settings.h"

namespace channel = pym::channel;
namespace diag = pym::diag;
namespace platform = pym::platform;

using channel::atomicWord;
using channel::Clock;
using channel::copyBlock;
using channel::elapsedMs;

namespace {

constexpr const char* pymSource = "pym";

// The connected server's process, for liveness tests between wait slices.
platform::Handle s_serverProcess = platform::noHandle;
int s_serverPid = -1;
// The handle the server's IPC area was mapped through, kept while connected: a claim of a slot
// of the tail is proved by a lock taken through it. Opening the area again by name for that
// would wait for the name's lock, for which thousands of processes connecting at once queue.
platform::Handle s_serverArea = platform::noHandle;

// How long a client watches its slot for the answer before it sleeps. An answer that the
// server gives at once comes within a few microseconds; one that has to wake the server costs
// more than a sleep would.
constexpr auto clientSpinLimit = std::chrono::microseconds(30);
// How long a client watches for the server it woke to take its request, when that server went
// to sleep on another CPU: a sleeping server's wake-up takes some microseconds (tens on a
// virtual machine), and the answer then needs no wake-up of its own.
constexpr auto wakeSpinLimit = std::chrono::microseconds(50);
// However busy the server, the client watches for the answer this long at most.
constexpr auto servingSpinLimit = std::chrono::microseconds(200);
// After this many calls in a row in which the server made no progress while the client watched,
// the client stops spinning; it tries again once every spinProbeInterval calls, to notice when the
// server answers promptly again.
constexpr int spinMissLimit = 3;
constexpr unsigned spinProbeInterval = 64;
// Pauses between two reads of the clock while a client watches.
constexpr int spinRound = 64;
// How often a client looks at its slot in a watch of an awake server, and the longest gap in
// pauses between two looks (spinForAnswer).
constexpr unsigned looksPerWatch = 2;
constexpr int maxLookGap = spinRound;
// The first sleep is short, so an ended server is noticed within milliseconds; later ones
// are longer.
constexpr int firstSliceMs = 2;
// How many slices a taken request waits before the client rings again: the server mends a
// "taken" it did not write when it looks at the slots, which a ring makes it do.
constexpr int takenRingSlices = 2;

struct ClientPage {
    channel::SlotPage* p = nullptr;
    platform::Handle segment = platform::noHandle;
};

struct ClientChannel {
    std::recursive_mutex callLock;
    int slot = -1;                          ///< over all pages: page * slotCount + index
    channel::ChannelSlot* pslot = nullptr;  ///< the slot
    std::uint32_t* pready = nullptr;        ///< the ready words of its page
    std::uint32_t* preadyPages = nullptr;   ///< the tail's summary of pages with requests
    int claimer = 0;  ///< the process that claimed the slot
    std::uint32_t number = 0;  ///< of the last request numbered
    std::uint32_t sent = 0;    ///< of the last request sent (one sent again keeps its number)
    int missStreak = 0;   ///< of watches while the server was awake
    int wakeMisses = 0;   ///< of watches for a server woken on another CPU
    int lookGap = 1;      ///< pauses between looks at the slot while the server is awake
    unsigned calls = 0;
    std::vector<ClientPage> pages;  ///< pages[k - 1] is page k, mapped
};

ClientChannel& clientChannel() {
    static ClientChannel s_channel;
    return s_channel;
}

// The ready words and slots of page `k` (0: the tail's own).
struct SlotSet {
    std::uint32_t* pready;
    channel::ChannelSlot* pslots;
};
SlotSet setOf(channel::ChannelTail* ptail, const ClientChannel& c, int k) {
    if (k == 0)
        return {ptail->d_ready, ptail->d_slots};
    channel::SlotPage* p = c.pages[static_cast<std::size_t>(k - 1)].p;
    return {p->d_ready, p->d_slots};
}

void unmapPages(ClientChannel& c) {
    for (ClientPage& page : c.pages) {
        platform::unmapView(page.p);
        platform::closeHandle(page.segment);
    }
    c.pages.clear();
}

// Maps the pages up to page `k`, following the links the server published: false when one is
// not there (yet) or is not what the server made.
bool mapPagesUpTo(channel::ChannelTail* ptail, ClientChannel& c, int k) {
    while (static_cast<int>(c.pages.size()) < k) {
        const int index = static_cast<int>(c.pages.size()) + 1;
        const std::uint32_t id = index == 1 ? atomicWord(ptail->d_firstPage).load()
                                            : atomicWord(c.pages.back().p->d_next).load();
        if (id == 0 || s_serverProcess == platform::noHandle)
            return false;
        const platform::Handle segment = platform::duplicateHandle(s_serverProcess, id);
        if (segment == platform::noHandle)
            return false;
        void* view = platform::segmentSize(segment) == sizeof(channel::SlotPage)
                         ? platform::mapSegment(segment)
                         : nullptr;
        auto* p = static_cast<channel::SlotPage*>(view);
        if (!p || atomicWord(p->d_magic).load() != channel::pageMagic ||
            p->d_index != static_cast<std::uint32_t>(index) || p->d_serverPid != s_serverPid ||
            p->d_slotCount != channel::slotCount) {
            if (view)
                platform::unmapView(view);
            platform::closeHandle(segment);
            return false;
        }
        c.pages.push_back({p, segment});
    }
    return true;
}

// What became of a request (awaitAnswer), or of a claim.
enum class Outcome { answered, failed, refused };

// Tells the server that slot `index` may hold a request: its bit, its page's bit in the
// summary (read first: while the server keeps it set, as for a page it serves, its line stays
// shared), then the doorbell. false when the doorbell cannot be rung.
bool ring(const ClientChannel& c) {
    const int index = c.slot % channel::slotCount;
    atomicWord(c.pready[index / 32]).fetch_or(1u << (index % 32));
    const std::uint32_t pageBit = channel::readyPageBit(c.slot / channel::slotCount);
    auto summary = atomicWord(*c.preadyPages);
    if (!(summary.load() & pageBit))
        summary.fetch_or(pageBit);
    return Pym::s_pcallEvent && Pym::s_pcallEvent->post() == 0;
}

// Takes request `number` back before the server has taken it. false when the server has taken
// or answered it already.
bool withdraw(channel::ChannelSlot& slot, std::uint32_t number) {
    auto state = atomicWord(slot.d_state);
    std::uint32_t word = state.load();
    while (channel::requestNumberOf(word) == number &&
           channel::stateOf(word) == channel::slotRequested) {
        if (state.compare_exchange_weak(word, channel::slotWord(number, channel::slotIdle)))
            return true;
    }
    return false;
}

// What the server was doing as the request was made, from the tail's hints.
struct ServerState {
    bool isAsleep;
    std::uint32_t cpu;  ///< 1 + the CPU it went to sleep on; 0: not known
};

ServerState serverState(channel::ChannelTail* ptail) {
    const bool isAsleep = atomicWord(ptail->d_serverSleeps).load() != 0;
    return {isAsleep, atomicWord(ptail->d_serverCpu).load(std::memory_order_relaxed)};
}

Outcome awaitAnswer(channel::ChannelTail* ptail, ClientChannel& c, std::uint32_t number,
                    ServerState server, PymAllIpcParms* pipcParms);

// The number of this process's next request.
std::uint32_t nextRequestNumber(ClientChannel& c) {
    c.number = (c.number + 1) & 0x0FFFFFFFu;
    if (c.number == 0)
        c.number = 1;
    return c.number;
}

// Writes request `pipcParms` into this process's slot under request number `number` and waits
// for what becomes of it.
Outcome exchangeInSlot(channel::ChannelTail* ptail, ClientChannel& c, PymAllIpcParms* pipcParms,
                       std::uint32_t number) {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    channel::ChannelSlot& slot = *c.pslot;
    c.sent = number;
    channel::writeChangedLines(&slot.d_parms, slot.d_parms, *pipcParms);
    atomicWord(slot.d_check).store(channel::requestCheck(*pipcParms), std::memory_order_relaxed);
    atomicWord(slot.d_state).store(channel::slotWord(number, channel::slotRequested),
                                   std::memory_order_release);
    const ServerState server = serverState(ptail);
    if (!ring(c)) {
        PYM_TRACE(1, label, pymSource, "the server's doorbell cannot be rung");
        diag::setLastError(Pym::Error::exchangeFailed, "the server cannot be told of the call");
        if (withdraw(slot, number))
            return Outcome::failed;
    }
    return awaitAnswer(ptail, c, number, server, pipcParms);
}

void takeSlot(channel::ChannelTail* ptail, ClientChannel& c, int k, int i) {
    const SlotSet set = setOf(ptail, c, k);
    c.slot = k * channel::slotCount + i;
    c.pslot = &set.pslots[i];
    c.pready = set.pready;
    c.preadyPages = &ptail->d_readyPages;
    c.claimer = platform::currentProcessId();
    c.number = 0;
    c.sent = 0;
}

// Gives back a slot whose claim was not made. Its state word is left: the server puts the
// state of a slot without an owner back to free.
void giveSlotBack(ClientChannel& c) {
    std::int32_t self = platform::currentProcessId();
    atomicWord(c.pslot->d_ownerPid).compare_exchange_strong(self, 0);
    c.slot = -1;
    c.pslot = nullptr;
    c.pready = nullptr;
}

// An unnamed segment of this process's own that says it claims slot c.slot, whose handle
// travels in the claim; 0 (with the reason set) when it cannot be made.
platform::Handle makeProof(const ClientChannel& c) {
    platform::SecurityAttributes attributes;
    const platform::Handle proof =
        platform::buildOwnerOnlyAttributes(&attributes)
            ? platform::createSegment(&attributes, sizeof(channel::SlotProof), nullptr)
            : platform::noHandle;
    void* view = proof != platform::noHandle ? platform::mapSegment(proof) : nullptr;
    if (!view) {
        if (proof != platform::noHandle)
            platform::closeHandle(proof);
        diag::setLastError(Pym::Error::systemFailed,
                           "the claim of a request slot could not be made (error %d)",
                           platform::lastError());
        return platform::noHandle;
    }
    const channel::SlotProof said{channel::proofMagic, static_cast<std::uint32_t>(c.slot),
                                  platform::currentProcessId(), channel::connectedServerPid()};
    std::memcpy(view, &said, sizeof said);
    platform::unmapView(view);
    return proof;
}

enum class ClaimLock { taken, held, failed };

// Takes the claim lock on byte `offset` of `segment`: held when another process holds it. A
// lock that was held as this process asked for it but whose holder is gone when it asks who
// holds it (it gave the lock up in between) is asked for again.
ClaimLock takeClaimLock(platform::Handle segment, std::uint64_t offset) {
    constexpr int attempts = 3;
    int error = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (platform::lockSegmentByte(segment, offset, true))
            return ClaimLock::taken;
        error = platform::lastError();
        if (platform::segmentByteHolder(segment, offset) > 0)
            return ClaimLock::held;
    }
    diag::setLastError(Pym::Error::systemFailed,
                       "the claim of a request slot could not be made (error %d)", error);
    return ClaimLock::failed;
}

// Proves to the server that this process made the claim of the slot it has just set its pid
// in (pym_ipc_layout.h): where the system tells who holds a lock, it holds the slot's claim lock
// while the claim is served; elsewhere the claim carries a proof segment. Refused when another
// process claims the slot at the same time, or the server does not take the claim. With
// `isRenewal`, the slot is this process's already and its numbering goes on (a refused request
// is to go again under its number): the server keeps its record of the slot.
Outcome proveClaim(PymIpcMemory* parea, ClientChannel& c, bool isRenewal) {
    channel::ChannelTail* ptail = channel::tailOf(parea);
    PymAllIpcParms claim{};
    claim.header.op = PymAllIpcParms::opInitialize;
    claim.word[channel::claimMarkWord] = isRenewal ? channel::renewMark : channel::claimMark;
    platform::Handle lockSegment = platform::noHandle;
    platform::Handle proof = platform::noHandle;
    if (channel::claimGapHook)
        channel::claimGapHook();
    const int set = c.slot / channel::slotCount;
    const std::uint64_t lockOffset = channel::claimLockOffset(c.slot % channel::slotCount);
    if (platform::segmentByteHoldersKnown()) {
        // Through handles this process holds already: the area's, and each page's.
        lockSegment =
            set == 0 ? s_serverArea : c.pages[static_cast<std::size_t>(set - 1)].segment;
        if (lockSegment == platform::noHandle) {
            diag::setLastError(Pym::Error::systemFailed,
                               "the claim of a request slot could not be made: the IPC area "
                               "is not held");
            return Outcome::failed;
        }
        // Taken before the slot's words are written: a claimer that held the slot's owner
        // word and was cleared (stopped half a second in between) holds this lock instead.
        if (const ClaimLock lock = takeClaimLock(lockSegment, lockOffset);
            lock != ClaimLock::taken)
            return lock == ClaimLock::held ? Outcome::refused : Outcome::failed;
    } else {
        proof = makeProof(c);
        if (proof == platform::noHandle)
            return Outcome::failed;
        claim.word[channel::claimProofWord] = proof;
    }
    Outcome outcome = Outcome::refused;
    if (atomicWord(c.pslot->d_ownerPid).load() == platform::currentProcessId()) {
        atomicWord(c.pslot->d_state).store(channel::slotWord(0, channel::slotIdle));
        outcome = exchangeInSlot(ptail, c, &claim, nextRequestNumber(c));
    }
    if (lockSegment != platform::noHandle)
        platform::lockSegmentByte(lockSegment, lockOffset, false);
    if (proof != platform::noHandle)
        platform::closeHandle(proof);
    return outcome;
}

// Takes slot i of page k, whose owner word this process has just set, and proves the claim:
// answered when the slot is this process's, refused when it goes on to another slot, failed
// (with the reason) when no claim can be made.
Outcome claimTaken(PymIpcMemory* parea, ClientChannel& c, int k, int i) {
    takeSlot(channel::tailOf(parea), c, k, i);
    const Outcome outcome = proveClaim(parea, c, false);
    if (outcome != Outcome::answered)
        giveSlotBack(c);
    return outcome;
}

Outcome claimFreeSlot(PymIpcMemory* parea, int self, ClientChannel& c, int k) {
    const SlotSet set = setOf(channel::tailOf(parea), c, k);
    for (int i = 0; i < channel::slotCount; ++i) {
        // Read first: a failed exchange would still take the owner's cache line away.
        std::int32_t expected = 0;
        if (atomicWord(set.pslots[i].d_ownerPid).load(std::memory_order_relaxed) == 0 &&
            atomicWord(set.pslots[i].d_ownerPid).compare_exchange_strong(expected, self)) {
            const Outcome outcome = claimTaken(parea, c, k, i);
            if (outcome != Outcome::refused)
                return outcome;
        }
    }
    return Outcome::refused;
}

// With every slot owned: takes one whose owner has ended before the server noticed.
Outcome claimEndedOwnersSlot(PymIpcMemory* parea, int self, ClientChannel& c, int k) {
    const SlotSet set = setOf(channel::tailOf(parea), c, k);
    for (int i = 0; i < channel::slotCount; ++i) {
        channel::ChannelSlot& slot = set.pslots[i];
        std::int32_t owner = atomicWord(slot.d_ownerPid).load();
        if (owner == self)
            continue;
        bool hasEnded = owner <= 0;
        if (!hasEnded) {
            platform::Handle process = platform::openProcess(owner);
            hasEnded = process == platform::noHandle ||
                       platform::processState(process) == platform::ProcessState::ended;
            if (process != platform::noHandle)
                platform::closeHandle(process);
        }
        if (hasEnded && atomicWord(slot.d_ownerPid).compare_exchange_strong(owner, self)) {
            const Outcome outcome = claimTaken(parea, c, k, i);
            if (outcome != Outcome::refused)
                return outcome;
        }
    }
    return Outcome::refused;
}

// Looks for a slot in every page there is: a free one first, then, with `isEndedLooked`, one
// whose owner ended. Refused when none was had.
Outcome claimInPages(PymIpcMemory* parea, int self, ClientChannel& c, int* ppages,
                     bool isEndedLooked) {
    channel::ChannelTail* ptail = channel::tailOf(parea);
    const int published = static_cast<int>(atomicWord(ptail->d_pageCount).load());
    int pages = 0;
    while (pages < published && mapPagesUpTo(ptail, c, pages + 1))
        ++pages;
    *ppages = pages;
    for (int k = 0; k <= pages; ++k)
        if (const Outcome outcome = claimFreeSlot(parea, self, c, k); outcome != Outcome::refused)
            return outcome;
    for (int k = 0; isEndedLooked && k <= pages; ++k)
        if (const Outcome outcome = claimEndedOwnersSlot(parea, self, c, k);
            outcome != Outcome::refused)
            return outcome;
    return Outcome::refused;
}

// How often a client that waits for a page looks for slots whose owners have ended: the server
// frees those itself as it learns of each end, and a look asks the system about the owner of
// every slot, which thousands of clients waiting at once cannot all do every millisecond.
constexpr auto endedOwnersLookInterval = std::chrono::milliseconds(50);

// Takes a slot and proves the claim. With every slot owned, asks the server for a page and
// looks again meanwhile: the server also clears the owner words that no proved claim followed
// within half a second, and frees the slots of ended owners.
bool claimSlot(PymIpcMemory* parea, ClientChannel& c) {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    channel::ChannelTail* ptail = channel::tailOf(parea);
    if (ptail->d_magic != channel::tailMagic || ptail->d_slotCount != channel::slotCount) {
        if (channel::isOtherWidthArea(parea)) {
            PYM_TRACE(1, label, pymSource, "the server is a %d-bit process; this one is %d-bit",
                      channel::otherWidth, channel::ownWidth);
            diag::setLastError(Pym::Error::wrongWidth,
                               "the server of this name is a %d-bit process, which a %d-bit "
                               "client cannot use: clients of one name must have its server's "
                               "width",
                               channel::otherWidth, channel::ownWidth);
            return false;
        }
        PYM_TRACE(1, label, pymSource, "the IPC area carries no request slots");
        diag::setLastError(Pym::Error::exchangeFailed, "the IPC area carries no request slots");
        return false;
    }
    const int self = platform::currentProcessId();
    const auto start = Clock::now();
    auto endedLook = start - endedOwnersLookInterval;
    for (;;) {
        int pages = 0;
        const bool isEndedLooked = Clock::now() - endedLook >= endedOwnersLookInterval;
        if (isEndedLooked)
            endedLook = Clock::now();
        const Outcome outcome = claimInPages(parea, self, c, &pages, isEndedLooked);
        if (outcome != Outcome::refused)
            return outcome == Outcome::answered;
        // Every slot has a running owner: ask the server for one more page and wait for it,
        // as long as a request waits to be taken.
        const std::uint32_t wanted = static_cast<std::uint32_t>(pages) + 1;
        std::uint32_t asked = atomicWord(ptail->d_pageWanted).load();
        while (asked < wanted && !atomicWord(ptail->d_pageWanted).compare_exchange_weak(asked, wanted)) {
        }
        if (Pym::s_pcallEvent)
            Pym::s_pcallEvent->post();
        platform::sleepMs(1);
        if (atomicWord(ptail->d_pageCount).load() >= wanted)
            continue;
        if (atomicWord(ptail->d_pageRefused).load() != 0 && atomicWord(ptail->d_pageWanted).load() == 0) {
            PYM_TRACE(1, label, pymSource, "the server has no memory for more request slots");
            diag::setLastError(Pym::Error::slotsExhausted,
                               "all %d request slots are owned by running clients, and the server "
                               "has no memory for more",
                               (pages + 1) * channel::slotCount);
            return false;
        }
        if (!channel::isServerRunning() || elapsedMs(start) >= channel::requestTimeoutMs()) {
            PYM_TRACE(1, label, pymSource, "all %d request slots are owned by running clients",
                      (pages + 1) * channel::slotCount);
            diag::setLastError(Pym::Error::slotsExhausted,
                               "all %d request slots are owned by running clients, and the "
                               "server added no more within %d ms",
                               (pages + 1) * channel::slotCount, elapsedMs(start));
            return false;
        }
    }
}

enum class Spin { answered, serverIdle, slowlyServed };

// Watches the slot for the answer while the server makes progress: it stops when the server
// has answered nobody and not taken this request for the spin limit (it sleeps, or cannot run),
// and in any case after the serving limit. While others' requests are answered, this one comes
// soon, and a client that slept would cost the server a wake-up call. Between rounds it lets
// another runnable thread have the CPU, so that on a crowded machine the spinning clients do
// not keep the server itself from running; not while it waits for a server it woke on another
// CPU (`isForWake`), where a thread given the CPU could keep it for a whole time slice.
//
// While the request waits to be taken, the client looks at its slot only every `*plookGap`
// pauses: each look takes the slot's line from the server's cache, and one that comes as the
// server takes or answers the request makes the server wait for the line to come back (a
// transfer between CPUs, 0.1 to 1 us on virtual machines). Once it has seen the request taken
// it looks at every pause: its line is shared already, and the answer is near. The gap is set
// for the next call from this watch's length, so that it looks a few times a call.
Spin spinForAnswer(channel::ChannelTail* ptail, channel::ChannelSlot& slot,
                   std::uint32_t answered, std::chrono::microseconds idleLimit, bool isForWake,
                   int* plookGap) {
    auto state = atomicWord(slot.d_state);
    auto answers = atomicWord(ptail->d_progress);
    const std::uint32_t taken = (answered & ~channel::slotStateMask) | channel::slotTaken;
    const auto start = Clock::now();
    auto lastProgress = start;
    std::uint32_t seenAnswers = answers.load(std::memory_order_relaxed);
    const int gap = isForWake ? 1 : *plookGap;
    int untilLook = 0;
    unsigned pauses = 0;
    std::uint32_t word = 0;
    for (;;) {
        for (int i = 0; i < spinRound; ++i) {
            if (--untilLook <= 0) {
                word = state.load(std::memory_order_acquire) & ~channel::slotSleeperBit;
                if (word == answered) {
                    if (!isForWake)
                        *plookGap = static_cast<int>(
                            std::clamp(pauses / looksPerWatch, 1u, static_cast<unsigned>(maxLookGap)));
                    return Spin::answered;
                }
                untilLook = word == taken ? 1 : gap;
            }
            platform::spinPause();
            ++pauses;
        }
        const auto now = Clock::now();
        const std::uint32_t nowAnswers = answers.load(std::memory_order_relaxed);
        if (word == taken || nowAnswers != seenAnswers) {
            seenAnswers = nowAnswers;
            lastProgress = now;
        }
        if (now - start >= servingSpinLimit)
            return Spin::slowlyServed;
        if (now - lastProgress >= idleLimit)
            return Spin::serverIdle;
        if (word != taken && !isForWake)
            std::this_thread::yield();
    }
}

// Whether an answer can be the server's to request `request`: the server writes only answer
// words, so the op and the name come back as they went.
bool isAnswerTo(const PymAllIpcParms& answer, const PymAllIpcParms& request) {
    if (answer.header.op != request.header.op)
        return false;
    return !channel::isNamedOp(request.header.op) ||
           std::memcmp(answer.header.name, request.header.name, sizeof request.header.name) == 0;
}

// Takes the answer from the slot into *pipcParms when it is one to the request there:
// answered, or failed (with the reason) when the slot was overwritten.
Outcome takeAnswer(channel::ChannelSlot& slot, PymAllIpcParms* pipcParms) {
    PymAllIpcParms answer;
    copyBlock(&answer, &slot.d_parms);
    if (!isAnswerTo(answer, *pipcParms)) {
        PYM_TRACE(1, "PymIpcMemory::sendCall(PymAllIpcParms*)", pymSource,
                  "the answer in the slot is not one to this request (op %d for op %d)",
                  answer.header.op, pipcParms->header.op);
        diag::setLastError(Pym::Error::exchangeFailed,
                           "the answer was not one to this call (op %d for op %d, or another "
                           "name): the request slot was overwritten",
                           answer.header.op, pipcParms->header.op);
        return Outcome::failed;
    }
    copyBlock(pipcParms, &answer);
    return Outcome::answered;
}

// The call fails because the server this process is connected to has ended.
Outcome serverEndedBeforeItAnswered(const char* label) {
    PYM_TRACE(1, label, pymSource, "server ended before it answered");
    diag::setLastError(Pym::Error::serverEnded, "the server ended before it answered");
    return Outcome::failed;
}

// Whether watching the slot for the answer pays, and for how long the server may show no
// progress. A server that is awake answers within microseconds while it makes progress. One
// that sleeps answers no sooner than a wake-up allows: on another CPU, a client that watches
// is there when the answer comes, and the server need not wake it; on this CPU, the server
// runs only once the client sleeps, so the client sleeps at once. A kind of watch that has
// missed spinMissLimit times in a row is tried again once every spinProbeInterval calls.
bool mayWatch(ClientChannel& c, ServerState server, std::chrono::microseconds* pidleLimit) {
    if (!platform::mayRunOnSeveralCpus())
        return false;
    if (!server.isAsleep) {
        *pidleLimit = clientSpinLimit;
        return c.missStreak < spinMissLimit || ++c.calls % spinProbeInterval == 0;
    }
    const int cpu = platform::currentCpu();
    if (server.cpu == 0 || cpu < 0 || server.cpu == static_cast<std::uint32_t>(cpu) + 1)
        return false;
    *pidleLimit = wakeSpinLimit;
    return c.wakeMisses < spinMissLimit || ++c.calls % spinProbeInterval == 0;
}

// Waits for the answer to request `number`, made while the server was in state `server`:
// answered when it came (copied to *pipcParms),
// refused when the server does not know this process as the slot's owner (nothing was done),
// failed when the server ended, the wait failed, the server took no request within the request
// time-out (the request is then withdrawn, so it is never carried out unseen), or took it but
// gave no answer within the answer time-out (the request is then abandoned: the server takes
// back what its answer would have given).
Outcome awaitAnswer(channel::ChannelTail* ptail, ClientChannel& c, std::uint32_t number,
                    ServerState server, PymAllIpcParms* pipcParms) {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    channel::ChannelSlot& slot = *c.pslot;
    auto state = atomicWord(slot.d_state);
    const std::uint32_t answered = channel::slotWord(number, channel::slotAnswered);
    const std::uint32_t refused = channel::slotWord(number, channel::slotRefused);
    const std::uint32_t ownNumber = channel::requestNumberOf(answered);
    // A refusal of a request (not a claim) in a slot whose claim the server answered is asked
    // again once as it stands, block untouched: the server refuses again when it indeed does not
    // know this process, and when the "refused" was written over a request it serves or served,
    // answers it, from its record at worst.
    bool mayAskAgain = !channel::isClaim(*pipcParms);

    std::chrono::microseconds idleLimit{0};
    if (mayWatch(c, server, &idleLimit)) {
        const Spin spin = spinForAnswer(ptail, slot, answered, idleLimit, server.isAsleep,
                                        &c.lookGap);
        int& misses = server.isAsleep ? c.wakeMisses : c.missStreak;
        if (spin == Spin::answered) {
            misses = 0;
            return takeAnswer(slot, pipcParms);
        }
        // Only a server that made no progress while the client watched says that watching does
        // not pay (it sleeps, or is stopped); a slow request says nothing about the next.
        if (spin == Spin::serverIdle)
            misses = std::min(misses + 1, spinMissLimit);
    }

    // A wait is answered once its own time-out has passed at the latest: the answer time-out
    // runs on top of it, and a wait without a limit is waited for as long as the server runs.
    long long answerBoundMs = channel::answerTimeoutMs();
    if (pipcParms->header.op == PymAllIpcParms::opWaitFor)
        answerBoundMs = pipcParms->wait.timeout < 0 ? -1 : answerBoundMs + pipcParms->wait.timeout;
    const auto sent = Clock::now();
    auto takenSince = sent;
    bool isTakenSeen = false;
    // Puts the request back as requested, as it stands, and rings for it.
    const auto askAgain = [&](std::uint32_t seen) {
        if (state.compare_exchange_strong(seen, channel::slotWord(number, channel::slotRequested)))
            ring(c);
    };
    int sliceMs = firstSliceMs;
    int takenSlices = 0;
    for (;;) {
        std::uint32_t word = state.load(std::memory_order_acquire);
        if ((word & ~channel::slotSleeperBit) == answered)
            return takeAnswer(slot, pipcParms);
        if ((word & ~channel::slotSleeperBit) == refused && mayAskAgain) {
            mayAskAgain = false;
            if (!channel::isServerRunning())
                return serverEndedBeforeItAnswered(label);
            askAgain(word);
            continue;
        }
        if ((word & ~channel::slotSleeperBit) == refused) {
            PYM_TRACE(1, label, pymSource,
                      "the server does not know this process as the owner of slot %d; nothing "
                      "was done", c.slot);
            diag::setLastError(Pym::Error::exchangeFailed,
                               "the server does not know this process as the owner of its "
                               "request slot; nothing was done");
            return Outcome::refused;
        }
        const std::uint32_t st = channel::stateOf(word);
        if (channel::requestNumberOf(word) != ownNumber ||
            (st != channel::slotRequested && st != channel::slotTaken)) {
            // Spoiled by a stray write: the request goes back. The server answers a request it
            // has served already from its own record, so nothing is carried out twice. Only to
            // the server this process is connected to, though: a server started after it ended
            // builds the slots anew, and would serve a client that never connected to it.
            if (!channel::isServerRunning())
                return serverEndedBeforeItAnswered(label);
            askAgain(word);
            continue;
        }
        if (!(word & channel::slotSleeperBit)) {
            if (!state.compare_exchange_weak(word, word | channel::slotSleeperBit))
                continue;
            word |= channel::slotSleeperBit;
        }
        platform::WaitResult rc = platform::waitOnWord(&slot.d_state, word, sliceMs);
        if (rc == platform::WaitResult::failed) {
            PYM_TRACE(1, label, pymSource, "wait for the answer failed.  Error = %d",
                      platform::lastError());
            diag::setLastError(Pym::Error::exchangeFailed, "the wait for the answer failed (error %d)",
                                 platform::lastError());
            withdraw(slot, number);
            return Outcome::failed;
        }
        if (rc != platform::WaitResult::timedOut)
            continue;
        sliceMs = channel::waitSliceMs;
        if (!channel::isServerRunning()) {
            // An answer given just before the server ended is an answer.
            if ((state.load(std::memory_order_acquire) & ~channel::slotSleeperBit) == answered)
                return takeAnswer(slot, pipcParms);
            withdraw(slot, number);
            return serverEndedBeforeItAnswered(label);
        }
        word = state.load();
        if (channel::stateOf(word) != channel::slotTaken) {
            isTakenSeen = false;
        } else if (!isTakenSeen) {
            isTakenSeen = true;
            takenSince = Clock::now();
        } else if (answerBoundMs >= 0 && elapsedMs(takenSince) >= answerBoundMs) {
            if (state.compare_exchange_strong(word,
                                              channel::slotWord(number, channel::slotAbandoned))) {
                PYM_TRACE(1, label, pymSource,
                          "server took the request but gave no answer for %d ms; abandoned",
                          elapsedMs(takenSince));
                diag::setLastError(Pym::Error::timedOut,
                                   "the server took the call but gave no answer for %d ms; what "
                                   "it does with it later is taken back",
                                   elapsedMs(takenSince));
                return Outcome::failed;
            }
            continue;
        }
        if (channel::stateOf(word) == channel::slotRequested &&
            elapsedMs(sent) >= channel::requestTimeoutMs()) {
            if (withdraw(slot, number)) {
                PYM_TRACE(1, label, pymSource,
                          "server took no request for %d ms; request withdrawn", elapsedMs(sent));
                diag::setLastError(Pym::Error::timedOut, "the server took no request for %d ms; call withdrawn",
                                     elapsedMs(sent));
                return Outcome::failed;
            }
            continue;  // taken meanwhile: the server lives and will answer
        }
        // Cheap, and it mends a cleared bit or owner word.
        const int self = platform::currentProcessId();
        std::int32_t owner = atomicWord(slot.d_ownerPid).load();
        if (owner != self)
            atomicWord(slot.d_ownerPid).compare_exchange_strong(owner, self);
        if (channel::stateOf(word) == channel::slotRequested)
            ring(c);
        else if (++takenSlices % takenRingSlices == 0)
            ring(c);  // a "taken" the server did not write is mended when it looks at the slots
    }
}

int readTimeout(pym::settings::Id id) {
    namespace settings = pym::settings;
    return static_cast<int>(settings::readNumber(id).value_or(settings::defaultNumber(id)));
}

// Waits, as for a request not yet taken, until the server has finished the request this
// process gave up on in its slot before (abandoned); false when it has not within the request
// time-out or the server has ended. It rings now and then: a server that sleeps puts back an
// "abandoned" that another process wrote when it looks after the slots.
bool awaitAbandonedEnd(ClientChannel& c) {
    const std::uint32_t abandoned = channel::slotWord(c.sent, channel::slotAbandoned);
    const auto start = Clock::now();
    auto state = atomicWord(c.pslot->d_state);
    for (int slice = 1;; ++slice) {
        const std::uint32_t word = state.load();
        if ((word & ~channel::slotSleeperBit) != abandoned)
            return true;
        if (elapsedMs(start) >= channel::requestTimeoutMs() || !channel::isServerRunning())
            return false;
        if (slice % 25 == 0)
            ring(c);
        platform::waitOnWord(&c.pslot->d_state, word, firstSliceMs);
    }
}

}  // namespace

void (*channel::claimGapHook)() = nullptr;

int channel::requestTimeoutMs() {
    static const int s_timeoutMs = readTimeout(pym::settings::Id::requestTimeout);
    return s_timeoutMs;
}

int channel::answerTimeoutMs() {
    static const int s_timeoutMs = readTimeout(pym::settings::Id::answerTimeout);
    return s_timeoutMs;
}

std::recursive_mutex& channel::callLock() {
    return clientChannel().callLock;
}

void channel::leaveSlot() {
    ClientChannel& c = clientChannel();
    c.slot = -1;
    c.pslot = nullptr;
    c.pready = nullptr;
    c.preadyPages = nullptr;
    c.number = 0;
    c.sent = 0;
    unmapPages(c);
}

void channel::giveSlotBack() {
    ClientChannel& c = clientChannel();
    std::unique_lock guard(c.callLock, std::try_to_lock);
    if (!guard.owns_lock() || c.slot < 0 || !c.pslot ||
        c.claimer != platform::currentProcessId() || hasServerEnded())
        return;
    // Only from a slot that holds no request of this copy's that the server may still serve,
    // and that still names this process.
    const std::uint32_t word = atomicWord(c.pslot->d_state).load() & ~channel::slotSleeperBit;
    const std::uint32_t st = channel::stateOf(word);
    if ((st != channel::slotIdle && st != channel::slotAnswered && st != channel::slotRefused) ||
        channel::requestNumberOf(word) != c.sent ||
        atomicWord(c.pslot->d_ownerPid).load() != platform::currentProcessId())
        return;
    PymAllIpcParms leave{};
    leave.header.op = PymAllIpcParms::opInitialize;
    leave.word[channel::claimMarkWord] = channel::leaveMark;
    channel::writeChangedLines(&c.pslot->d_parms, c.pslot->d_parms, leave);
    atomicWord(c.pslot->d_check).store(channel::requestCheck(leave), std::memory_order_relaxed);
    atomicWord(c.pslot->d_state)
        .store(channel::slotWord(nextRequestNumber(c), channel::slotRequested),
               std::memory_order_release);
    ring(c);
}

int channel::ownSlot() {
    return clientChannel().slot;
}

bool channel::lastAnswerMetCeiling(const PymIpcMemory* parea) {
    const ClientChannel& c = clientChannel();
    if (!parea || c.slot < 0)
        return false;
    const int page = c.slot / channel::slotCount;
    const int index = c.slot % channel::slotCount;
    const std::uint32_t* pmarks = channel::tailOf(parea)->d_atCeiling;
    if (page > 0) {
        if (page > static_cast<int>(c.pages.size()))
            return false;
        pmarks = c.pages[static_cast<std::size_t>(page - 1)].p->d_atCeiling;
    }
    const std::uint32_t word = atomicWord(const_cast<std::uint32_t&>(pmarks[index / 32]))
                                   .load(std::memory_order_relaxed);
    return (word >> (index % 32)) & 1u;
}

void channel::joinServer(int pid, platform::Handle process, platform::Handle area) {
    leaveServer();
    s_serverProcess = process;
    s_serverPid = pid;
    s_serverArea = area;
}

void channel::leaveServer() {
    if (s_serverProcess != platform::noHandle)
        platform::closeHandle(s_serverProcess);
    s_serverProcess = platform::noHandle;
    s_serverPid = -1;
    if (s_serverArea != platform::noHandle)
        platform::closeHandle(s_serverArea);
    s_serverArea = platform::noHandle;
}

bool channel::isServerRunning() {
    if (s_serverProcess == platform::noHandle)
        return false;
    if (platform::processState(s_serverProcess) == platform::ProcessState::running)
        return true;
    // Remembered, so that every later call fails at once without asking the system.
    platform::closeHandle(s_serverProcess);
    s_serverProcess = platform::noHandle;
    return false;
}

bool channel::hasServerEnded() {
    return s_serverProcess == platform::noHandle;
}

int channel::connectedServerPid() {
    return s_serverPid;
}

int PymIpcMemory::sendCall(PymAllIpcParms* pipcParms) {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    ClientChannel& c = clientChannel();
    channel::ChannelTail* ptail = channel::tailOf(this);
    const int self = platform::currentProcessId();
    // A child made by fork after the connection inherits its parent's slot, which stays the
    // parent's: the child claims one of its own.
    if (c.slot >= 0 && c.claimer != self) {
        c.slot = -1;
        c.pslot = nullptr;
        c.pready = nullptr;
    }
    // The server may still be serving a request this process gave up on; the slot is used again
    // once it has finished it.
    if (c.slot >= 0 && !awaitAbandonedEnd(c)) {
        diag::setLastError(Pym::Error::timedOut,
                           "the server has not finished a call this process gave up on");
        return -1;
    }
    // A refused request was not carried out: the claim is proved again (in this slot while its
    // owner word names this process, else in another) and the request goes once more, as long
    // as the server this process is connected to runs: another would refuse it too, or, once
    // the claim was made there, serve a process that never connected to it.
    // The request goes again under the number it first had: the server answers a number it
    // carried out already from its record, so a "refused" forged over a request it was serving
    // makes it run no second time.
    std::uint32_t number = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            if (!channel::isServerRunning()) {
                serverEndedBeforeItAnswered(label);
                return -1;
            }
            std::int32_t cleared = 0;
            atomicWord(c.pslot->d_ownerPid).compare_exchange_strong(cleared, self);
            const Outcome claim = proveClaim(this, c, true);
            if (claim == Outcome::failed)
                return -1;
            if (claim == Outcome::refused)
                giveSlotBack(c);
        }
        if (c.slot < 0 && !claimSlot(this, c))
            return -1;
        // A cleared owner word is put back. Another pid there is the server's to put back,
        // which gives this process's slot to no other while it runs; when it has ended, the
        // slot may be a client's of a server started since, which the request must not reach.
        std::int32_t owner = atomicWord(c.pslot->d_ownerPid).load(std::memory_order_relaxed);
        if (owner == 0 && atomicWord(c.pslot->d_ownerPid).compare_exchange_strong(owner, self))
            owner = self;
        if (owner != self && !channel::isServerRunning()) {
            serverEndedBeforeItAnswered(label);
            return -1;
        }
        if (number == 0)
            number = nextRequestNumber(c);
        const Outcome outcome = exchangeInSlot(ptail, c, pipcParms, number);
        if (outcome != Outcome::refused)
            return outcome == Outcome::answered ? 0 : -1;
    }
    return -1;
}

int Pym::lock() {
    if (!s_pmutex) {
        PYM_TRACE(1, "Pym::lock()", pymSource, "wait failed for semaphore.  rc = %d", -1);
        diag::setLastError(Pym::Error::notConnected);
        return -1;
    }
    // Threads of one process share its slot and take turns; other processes are not involved.
    clientChannel().callLock.lock();
    return 0;
}

int Pym::unlock() {
    clientChannel().callLock.unlock();
    return 0;
}
