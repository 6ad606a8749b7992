// pym_channel_server.cpp - the server side of the call channel: recvCall takes the next waiting
// request from the clients' slots, in turn; retCall answers it in the slot it came from.
//
// The server keeps its own record of each slot (owner, last request number and answer), so a
// spoiled word in the area is repaired, never believed: it records a slot's owner only from a
// claim that process proves (pym_ipc_layout.h), serves no other request in a slot without one,
// and acts for the recorded owner whatever pid a request names.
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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "channel/pym_ipc_layout.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "requests/pym_client_watch.h"
#include "requests/pym_request.h"
#include "primitives/pym_security.h"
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
constexpr int pageWords = readyWords;  // ready words of one set of slots

// How long the server watches the slots for the next request before it sleeps on the doorbell.
constexpr auto serverSpinLimit = std::chrono::microseconds(50);
// The server looks after the area (puts back its server words, finds requests whose bit was
// lost) when no request waits, and under steady load at most this often.
constexpr auto checkInterval = std::chrono::milliseconds(2);
// Slots whose state each look after the area reads, in turn: reading every slot's word each
// time would cost a cache miss per client (0.4 ms at 4096) every few milliseconds.
constexpr int scanSlice = 128;
// While waits are kept the server looks at its clients at least this often, even with no
// request coming: the end of a region's allocator ends the waits for it.
constexpr int keptCheckIntervalMs = 5;
// An owner word that no proved claim followed for this long is cleared: the slot is free again.
// A client claims and proves within microseconds; one stopped in between claims afresh.
constexpr auto claimGrace = std::chrono::milliseconds(500);
// The progress word that spinning clients watch is advanced at most this often: written on
// every answer, its cache line would travel to every spinning client each time.
constexpr auto progressInterval = std::chrono::microseconds(4);
// Answers between two reads of the clock for it (and for the time of the last answer).
constexpr int answersPerClockRead = 4;

struct SlotRecord {
    int pid = 0;  ///< the owner that proved its claim; 0: none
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
    // Of a slot without a recorded owner: the owner word seen there since claimSeen.
    std::int32_t claimSeenOwner = 0;
    Clock::time_point claimSeen{};
};

// A helper thread of the server that makes the wake-up calls for answers whose client sleeps,
// so that the serving thread does not: a wake-up costs the waker a system call and a pass of
// the scheduler. The serving thread only queues the word; while the helper is busy, answers
// queue without any call, and it wakes their clients in one batch. It touches no store.
class AnswerWaker {
  public:
    /// Starts the helper with the channel, not at the first answer that needs it: so that it
    /// starts with the CPUs the server was given, not with those its serving thread was later
    /// held to (a thread inherits its creator's).
    void start() {
        std::lock_guard guard(d_lock);
        startLocked();
    }

    void wake(std::uint32_t* pword) {
        bool isToNotify = false;
        {
            std::lock_guard guard(d_lock);
            startLocked();
            d_words.push_back(pword);
            isToNotify = d_isWaiting;
        }
        if (isToNotify)
            d_ready.notify_one();
    }

    /// Waits (boundedly) until every queued wake-up call has been made: before the server ends.
    void finish() {
        std::unique_lock guard(d_lock);
        if (d_isStarted)
            d_idle.wait_for(guard, std::chrono::milliseconds(500),
                            [this] { return d_words.empty() && d_isWaiting; });
    }

  private:
    void startLocked() {
        if (!d_isStarted) {
            d_isStarted = true;
            std::thread([this] { run(); }).detach();
        }
    }

    void run() {
        std::vector<std::uint32_t*> batch;
        for (;;) {
            {
                std::unique_lock guard(d_lock);
                d_isWaiting = true;
                if (d_words.empty())
                    d_idle.notify_all();
                d_ready.wait(guard, [this] { return !d_words.empty(); });
                d_isWaiting = false;
                batch.swap(d_words);
            }
            for (std::uint32_t* pword : batch)
                platform::wakeWord(pword);
            batch.clear();
        }
    }

    std::mutex d_lock;
    std::condition_variable d_ready;
    std::condition_variable d_idle;
    std::vector<std::uint32_t*> d_words;
    bool d_isWaiting = false;
    bool d_isStarted = false;
};

AnswerWaker& answerWaker() {
    static AnswerWaker* s_pwaker = new AnswerWaker;  // never destroyed: its thread runs to the end
    return *s_pwaker;
}

// The call event, for the watch's helper to ring when a client has ended.
std::atomic<platform::Handle> s_callEventForEnds{platform::noHandle};
void ringForEnd() {
    const platform::Handle event = s_callEventForEnds.load();
    if (event != platform::noHandle)
        platform::setEvent(event);
}

// After this many waits in a row in which no request came within a watch's length of the
// moment the server found nothing to do, it stops watching and sleeps at once, until a request
// comes that soon again: requests that come far apart then cost the client no more than a
// sleeping server's wake-up, and the server burns no CPU watching for them. The time counts
// from that moment, not from the start of the sleep, so that a server held back on its way to
// sleep (by other work on its CPU) does not take a request that waited for it for one that
// came soon.
constexpr int serverMissLimit = 3;
/// The longest slice of an ended client's references while no request waits; one that comes
/// ends it within a few references.
constexpr auto idleSliceTime = std::chrono::microseconds(250);

struct ServerChannel {
    PymIpcMemory* parea = nullptr;
    platform::Handle areaSegment = platform::noHandle;  ///< through which claim locks are seen
    int pid = 0;
    std::uint32_t handles[3] = {};
    // Slot g is slot g % slotCount of set g / slotCount: set 0 in the tail, set k in page k.
    std::vector<channel::SlotPage*> pages;        ///< pages[k - 1] is page k, mapped
    std::vector<platform::Handle> pageSegments;   ///< their segments
    std::vector<SlotRecord> records;
    std::vector<std::uint32_t> pending;
    int pendingCount = 0;  ///< bits set in pending
    std::uint32_t groupsSeen = 0;  ///< bits of d_readyPages whose pages had requests lately
    int next = 0;
    int serving = -1;
    std::uint32_t servingNumber = 0;
    PymAllIpcParms request{};  ///< the slot's block when the request being served was taken
    bool servingHasDeadline = false;  ///< the request being served is a wait with a deadline
    Clock::time_point servingDeadline{};
    std::vector<std::uint32_t> kept;  ///< slots whose record keeps a wait
    int keptCount = 0;
    Clock::time_point lastCheck{};
    int scanCursor = 0;  ///< the next slot the slice of a look after the area reads
    Clock::time_point lastProgress{};
    Clock::time_point lastAnswer{};
    std::uint32_t progress = 0;
    int answersUnclocked = 0;  ///< answers since the clock was last read
    std::uint32_t answers = 0;
    std::vector<std::uint32_t> known;  ///< slots whose owner the server has a record of
    bool isPageRefused = false;        ///< the last request for a page was not met
    std::vector<int> goneOwners;           ///< owners that ended, or could not be watched
    int spinMisses = 0;
    // The shutdown desk: the last ask looked at (each once), and the one being served.
    std::uint32_t seenAsk = 0;
    int seenAskerPid = 0;
    std::uint32_t servingAsk = 0;
    bool hasWokenClient = false;  ///< the last answer woke its client from the serving thread
};

ServerChannel& serverChannel() {
    static ServerChannel s_server;
    return s_server;
}

int totalSlots(const ServerChannel& s) {
    return static_cast<int>(s.records.size());
}
std::uint32_t* readyOf(ServerChannel& s, int set) {
    return set == 0 ? channel::tailOf(s.parea)->d_ready : s.pages[set - 1]->d_ready;
}
channel::ChannelSlot& slotAt(ServerChannel& s, int g) {
    const int set = g / channel::slotCount;
    const int i = g % channel::slotCount;
    return set == 0 ? channel::tailOf(s.parea)->d_slots[i] : s.pages[set - 1]->d_slots[i];
}
void growRecords(ServerChannel& s, int sets) {
    s.records.resize(static_cast<std::size_t>(sets) * channel::slotCount);
    s.pending.resize(static_cast<std::size_t>(sets) * pageWords, 0);
    s.known.resize(static_cast<std::size_t>(sets) * pageWords, 0);
    s.kept.resize(static_cast<std::size_t>(sets) * pageWords, 0);
}

bool hasPending(const ServerChannel& s) {
    return s.pendingCount != 0;
}

// Marks the slots of `bits` in pending word `w` as possibly holding a request.
void addPending(ServerChannel& s, int w, std::uint32_t bits) {
    std::uint32_t& word = s.pending[static_cast<std::size_t>(w)];
    s.pendingCount += __builtin_popcount(bits & ~word);
    word |= bits;
}

// Writes what the server publishes in page `k` (1-based) and the link to it.
void publishPage(ServerChannel& s, int k) {
    channel::SlotPage* p = s.pages[k - 1];
    p->d_index = static_cast<std::uint32_t>(k);
    p->d_serverPid = s.pid;
    p->d_slotCount = channel::slotCount;
    p->d_next = k < static_cast<int>(s.pages.size()) ? s.pageSegments[k] : 0;
    atomicWord(p->d_magic).store(channel::pageMagic, std::memory_order_release);
}

// Adds a page of slots behind the last one: false when the system has no memory for it.
bool addPage(ServerChannel& s) {
    platform::SecurityAttributes attributes;
    if (pym::createSecurityAttributes(&attributes) != 0)
        return false;
    const platform::Handle segment =
        platform::createSegment(&attributes, sizeof(channel::SlotPage), nullptr);
    void* view = segment != platform::noHandle ? platform::mapSegment(segment) : nullptr;
    if (!view) {
        PYM_TRACE(1, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
                  "no memory for %d more request slots.  Error = %d", channel::slotCount,
                  platform::lastError());
        if (segment != platform::noHandle)
            platform::closeHandle(segment);
        return false;
    }
    std::memset(view, 0, sizeof(channel::SlotPage));
    s.pages.push_back(static_cast<channel::SlotPage*>(view));
    s.pageSegments.push_back(segment);
    const int k = static_cast<int>(s.pages.size());
    growRecords(s, k + 1);
    publishPage(s, k);
    channel::ChannelTail* ptail = channel::tailOf(s.parea);
    if (k == 1)
        atomicWord(ptail->d_firstPage).store(segment, std::memory_order_release);
    else
        atomicWord(s.pages[k - 2]->d_next).store(segment, std::memory_order_release);
    atomicWord(ptail->d_pageCount).store(static_cast<std::uint32_t>(k), std::memory_order_release);
    PYM_TRACE(4, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
              "request slots added: %d in all", totalSlots(s));
    return true;
}

// Whether process `pid` runs, asked of the system.
bool processRuns(int pid) {
    const platform::Handle process = platform::openProcess(pid);
    const bool runs = process != platform::noHandle &&
                      platform::processState(process) == platform::ProcessState::running;
    if (process != platform::noHandle)
        platform::closeHandle(process);
    return runs;
}

// Whether every slot is taken, each by a process of its own that runs: by its recorded owner,
// or, in a slot without one, by the claimer its owner word names (whose claim may not have been
// served yet). Only then does a client's request for a page add one: a client that writes
// owners into free slots, or claims several, makes the server add nothing, and owner words
// forged in the names of other running processes make it add no more pages than those
// processes would take as clients. Claims on their way count, so that clients connecting by
// the thousand are given pages as fast as they fill them, and one claimer stopped before its
// claim was served holds up nobody else.
bool isEverySlotTaken(ServerChannel& s) {
    PymClientWatch& watch = PymClientWatch::instance();
    std::unordered_set<int> owners;
    owners.reserve(s.records.size());
    std::vector<int> claimers;
    // From the last page, where a slot is free most likely.
    for (int g = totalSlots(s) - 1; g >= 0; --g) {
        int pid = s.records[static_cast<std::size_t>(g)].pid;
        if (pid > 0) {
            if (!watch.isWatched(pid))
                return false;
        } else {
            pid = atomicWord(slotAt(s, g).d_ownerPid).load(std::memory_order_relaxed);
            if (pid <= 0)
                return false;
            claimers.push_back(pid);
        }
        if (!owners.insert(pid).second)
            return false;
    }
    return std::all_of(claimers.begin(), claimers.end(), processRuns);
}

// A client that found no free slot asks for a page through the tail's word.
void meetPageRequest(ServerChannel& s) {
    channel::ChannelTail* ptail = channel::tailOf(s.parea);
    const std::uint32_t wanted = atomicWord(ptail->d_pageWanted).load(std::memory_order_relaxed);
    if (wanted <= s.pages.size())
        return;
    atomicWord(ptail->d_pageWanted).store(0, std::memory_order_relaxed);
    if (wanted != s.pages.size() + 1 || !isEverySlotTaken(s))
        return;  // not the next page, or a free slot remains
    s.isPageRefused = !addPage(s);
    atomicWord(ptail->d_pageRefused).store(s.isPageRefused ? 1u : 0u);
}

void dropKept(ServerChannel& s, int index) {
    SlotRecord& rec = s.records[static_cast<std::size_t>(index)];
    if (!rec.isKept)
        return;
    rec.isKept = false;
    s.kept[static_cast<std::size_t>(index / 32)] &= ~(1u << (index % 32));
    --s.keptCount;
}

void forgetSlot(ServerChannel& s, int index) {
    dropKept(s, index);
    SlotRecord& rec = s.records[static_cast<std::size_t>(index)];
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
                     ptail->d_serverPidCheck != ~s.pid ||
                     atomicWord(ptail->d_shutdown.d_open).load() != channel::deskOpen;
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
    atomicWord(ptail->d_shutdown.d_open).store(channel::deskOpen);
    ptail->d_magic = channel::tailMagic;
}

// Puts back the links to the pages and their heads.
void repairPages(ServerChannel& s) {
    channel::ChannelTail* ptail = channel::tailOf(s.parea);
    const std::uint32_t count = static_cast<std::uint32_t>(s.pages.size());
    const platform::Handle first = count ? s.pageSegments[0] : 0;
    if (ptail->d_pageCount != count || ptail->d_firstPage != first) {
        ptail->d_firstPage = first;
        ptail->d_pageCount = count;
    }
    // A refusal stands only as the server's own answer to the last page asked for: a forged one
    // would fail newcomers at once with a false reason.
    const std::uint32_t refused = s.isPageRefused ? 1u : 0u;
    if (atomicWord(ptail->d_pageRefused).load(std::memory_order_relaxed) != refused)
        atomicWord(ptail->d_pageRefused).store(refused);
    for (int k = 1; k <= static_cast<int>(count); ++k) {
        const channel::SlotPage* p = s.pages[k - 1];
        const platform::Handle next = k < static_cast<int>(count) ? s.pageSegments[k] : 0;
        if (p->d_magic != channel::pageMagic || p->d_index != static_cast<std::uint32_t>(k) ||
            p->d_serverPid != s.pid || p->d_slotCount != channel::slotCount || p->d_next != next)
            publishPage(s, k);
    }
}

// Frees the slots whose owners the watch found ended.
void freeEndedOwners(ServerChannel& s) {
    PymClientWatch::instance().takeEndedPids(&s.goneOwners);
    if (s.goneOwners.empty())
        return;
    const std::unordered_set<int> gone(s.goneOwners.begin(), s.goneOwners.end());
    s.goneOwners.clear();
    for (std::size_t w = 0; w < s.known.size(); ++w) {
        for (std::uint32_t bits = s.known[w]; bits; bits &= bits - 1) {
            const int i = static_cast<int>(w) * 32 + __builtin_ctz(bits);
            const int pid = s.records[static_cast<std::size_t>(i)].pid;
            if (pid <= 0 || !gone.count(pid))
                continue;
            channel::ChannelSlot& slot = slotAt(s, i);
            std::int32_t owner = pid;
            if (atomicWord(slot.d_ownerPid).compare_exchange_strong(owner, 0))
                atomicWord(slot.d_state).store(channel::slotWord(0, channel::slotFree));
            forgetSlot(s, i);
        }
    }
}

// Moves the ready bits of set `set` into pending: whether there were any. With `isBusy` (the
// summary names the page) each word is taken with one exchange, which fetches its line once;
// otherwise a word is read first, so that the lines of quiet pages stay with their clients.
bool gatherSet(ServerChannel& s, int set, bool isBusy) {
    std::uint32_t* pready = readyOf(s, set);
    bool isAny = false;
    for (int w = 0; w < pageWords; ++w) {
        auto word = atomicWord(pready[w]);
        if (!isBusy && word.load() == 0)
            continue;
        if (const std::uint32_t bits = word.exchange(0)) {
            addPending(s, set * pageWords + w, bits);
            isAny = true;
        }
    }
    return isAny;
}

// Moves the ready bits of the pages that the summary names into pending; only when they hold
// none, those of every page. So while requests come, the ready lines of pages where nothing
// was asked lately are not read; a request whose page bit is missing (a stray write, a client
// that rang without it) is found once nothing else waits.
void gatherReady(ServerChannel& s) {
    const int sets = static_cast<int>(s.pages.size()) + 1;
    const std::uint32_t summary = atomicWord(channel::tailOf(s.parea)->d_readyPages).load();
    for (std::uint32_t bits = summary; bits; bits &= bits - 1) {
        const int group = __builtin_ctz(bits);
        for (int set = group; set < sets; set += channel::readyPageGroups)
            if (gatherSet(s, set, true))
                s.groupsSeen |= 1u << group;
    }
    if (hasPending(s))
        return;
    for (int set = 0; set < sets; ++set)
        gatherSet(s, set, false);
}

// Clears the summary's bits of pages where nothing was asked since the last call, then reads
// every page's ready line: a client that found its page's bit still set before the clear has
// set its ready bit before it too, and one that came later sets the page's bit again.
void sweepReady(ServerChannel& s) {
    auto summary = atomicWord(channel::tailOf(s.parea)->d_readyPages);
    const std::uint32_t quiet = summary.load() & ~s.groupsSeen;
    if (quiet)
        summary.fetch_and(~quiet);
    s.groupsSeen = 0;
    const int sets = static_cast<int>(s.pages.size()) + 1;
    for (int set = 0; set < sets; ++set)
        gatherSet(s, set, false);
}

void lookAtSlot(ServerChannel& s, int index, Clock::time_point now);

// Puts the server words back, mends the slots' words and finds requests whose bit a stray write
// cleared: a slice of the slots in turn, or with `isFull` every slot. Runs when no request
// waits, and under steady load at most every checkInterval.
void maintain(ServerChannel& s, bool isFull) {
    const auto now = Clock::now();
    s.lastCheck = now;
    repairArea(s);
    repairPages(s);
    sweepReady(s);
    const int total = totalSlots(s);
    const int count = isFull ? total : std::min(total, scanSlice);
    for (int k = 0; k < count; ++k)
        lookAtSlot(s, (s.scanCursor + k) % total, now);
    s.scanCursor = (s.scanCursor + count) % total;
}

// What the server does while no request waits: what ended clients held is dropped (the
// store's check), and the area is looked after when that is due.
void lookAfterClients(ServerChannel& s) {
    freeEndedOwners(s);
    if (PymClientWatch::instance().hasEndedClient()) {
        PYM_TRACE(4, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
                  "a client has ended: checking clients");
        Pym::checkClients();
    }
    if (Clock::now() - s.lastCheck >= checkInterval)
        maintain(s, false);
}

// Whether the claim in slot `index` proves that process `pid`, which its owner word names, made
// it (pym_ipc_layout.h). Where the system tells who holds a claim lock, only the lock counts: the
// bytes of any segment can be written by every process that holds it, so a proof read from a
// segment the named process holds (the IPC area itself, a store segment) may be another
// process's forgery. Where it cannot tell, the claimer's proof segment is all there is.
bool isClaimProved(const ServerChannel& s, int index, const PymAllIpcParms& claim,
                   std::int32_t pid) {
    if (s.areaSegment != platform::noHandle && platform::segmentByteHoldersKnown()) {
        const int set = index / channel::slotCount;
        const platform::Handle segment =
            set == 0 ? s.areaSegment : s.pageSegments[static_cast<std::size_t>(set - 1)];
        return platform::segmentByteHolder(
                   segment, channel::claimLockOffset(index % channel::slotCount)) == pid;
    }
    const platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return false;
    const platform::Handle proof =
        platform::duplicateHandle(process, claim.word[channel::claimProofWord]);
    platform::closeHandle(process);
    if (proof == platform::noHandle)
        return false;
    channel::SlotProof said{};
    if (platform::segmentSize(proof) >= sizeof said) {
        if (void* view = platform::mapSegment(proof)) {
            std::memcpy(&said, view, sizeof said);
            platform::unmapView(view);
        }
    }
    platform::closeHandle(proof);
    return said.d_magic == channel::proofMagic &&
           said.d_slot == static_cast<std::uint32_t>(index) && said.d_clientPid == pid &&
           said.d_serverPid == s.pid;
}

// Records process `pid` as the owner of slot `index` when the request there is its proved
// claim.
bool acceptClaim(ServerChannel& s, int index, const PymAllIpcParms& claim, std::int32_t pid) {
    if (claim.header.op != PymAllIpcParms::opInitialize || pid <= 0 ||
        !isClaimProved(s, index, claim, pid))
        return false;
    forgetSlot(s, index);
    s.records[static_cast<std::size_t>(index)].pid = pid;
    s.known[index / 32] |= 1u << (index % 32);
    if (!PymClientWatch::instance().watchPid(pid))
        s.goneOwners.push_back(pid);  // freed once its request is answered
    return true;
}

// Whether the recorded owner of a slot still runs: asked of the system, for the rare slot whose
// owner word names another process.
bool isRunning(int pid) {
    if (!PymClientWatch::instance().isWatched(pid))
        return false;
    const platform::Handle process = platform::openProcess(pid);
    const bool running = process != platform::noHandle &&
                         platform::processState(process) == platform::ProcessState::running;
    if (process != platform::noHandle)
        platform::closeHandle(process);
    return running;
}

void wakeIfAsleep(channel::ChannelSlot& slot, std::uint32_t old) {
    if (old & channel::slotSleeperBit)
        platform::wakeWord(&slot.d_state);
}

// Tells the writer of request `number` in slot `index` that nothing was done, and why (the
// trace's): the server knows no owner of the slot who could have made it, or its bytes are not
// those its writer wrote.
void refuseSlot(channel::ChannelSlot& slot, int index, std::uint32_t number, const char* why) {
    PYM_TRACE(2, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
              "slot %d: a request refused unserved: %s (owner word %d)", index, why,
              static_cast<int>(atomicWord(slot.d_ownerPid).load()));
    const std::uint32_t refused = channel::slotWord(number, channel::slotRefused);
    wakeIfAsleep(slot, atomicWord(slot.d_state).exchange(refused));
}

bool hasReadyBit(ServerChannel& s);

// Beside an allocate's answer: whether its "no room" was the memory ceiling's doing.
void noteCeiling(ServerChannel& s, int index, const PymAllIpcParms* panswer) {
    if (panswer->header.op != PymAllIpcParms::opAllocate)
        return;  // the mark is read only beside an allocate's answer
    const bool atCeiling = panswer->allocate.status == Pym::doesNotExist &&
                           panswer->allocate.serverSharedMemory == 0 &&
                           pym::requests::lastAllocateMetCeiling();
    const int set = index / channel::slotCount;
    const int i = index % channel::slotCount;
    std::uint32_t* pmarks =
        set == 0 ? channel::tailOf(s.parea)->d_atCeiling : s.pages[set - 1]->d_atCeiling;
    auto word = atomicWord(pmarks[i / 32]);
    const std::uint32_t bit = 1u << (i % 32);
    if (atCeiling)
        word.fetch_or(bit, std::memory_order_relaxed);
    else if (word.load(std::memory_order_relaxed) & bit)
        word.fetch_and(~bit, std::memory_order_relaxed);
}

// Marks request `number` answered, unless its client has given up on it (abandoned) or the slot
// holds another request by now: false then. One exchange in the usual case, from the word the
// server wrote as it took the request. Any other state under that number is marked too (a
// forged "refused" that the client asked again over, say): the client waits for this answer.
bool answerSlot(ServerChannel& s, channel::ChannelSlot& slot, std::uint32_t number) {
    const std::uint32_t abandoned = channel::slotWord(number, channel::slotAbandoned);
    auto state = atomicWord(slot.d_state);
    std::uint32_t old = channel::slotWord(number, channel::slotTaken);
    while (!state.compare_exchange_weak(old, channel::slotWord(number, channel::slotAnswered)))
        if ((old & ~channel::slotSleeperBit) == abandoned ||
            channel::requestNumberOf(old) != number)
            return false;
    channel::ChannelTail* ptail = channel::tailOf(s.parea);
    atomicWord(ptail->d_answers).store(++s.answers, std::memory_order_relaxed);
    // The clock is read every few answers only: a read waits for the loads before it, which
    // here are the transfers of slot lines from clients.
    if (++s.answersUnclocked >= answersPerClockRead) {
        const auto now = Clock::now();
        s.answersUnclocked = 0;
        s.lastAnswer = now;
        if (now - s.lastProgress >= progressInterval) {
            s.lastProgress = now;
            atomicWord(ptail->d_progress).store(++s.progress, std::memory_order_relaxed);
        }
    }
    s.hasWokenClient = false;
    if (!(old & channel::slotSleeperBit))
        return true;
    // With no other request waiting the wake-up delays nobody, and a hop through the helper
    // would cost this client a second one.
    if (hasPending(s) || hasReadyBit(s)) {
        answerWaker().wake(&slot.d_state);
    } else {
        platform::wakeWord(&slot.d_state);
        s.hasWokenClient = true;
    }
    return true;
}

// The number a client gives the request after request `number`.
std::uint32_t nextNumber(std::uint32_t number) {
    const std::uint32_t next = (number + 1) & (~0u >> channel::requestNumberShift);
    return next == 0 ? 1 : next;
}

// The first slot at or after s.next (in turn, wrapping round) whose pending bit is set; -1.
int nextPending(const ServerChannel& s) {
    const int words = static_cast<int>(s.pending.size());
    const int firstWord = s.next / 32;
    const int firstBit = s.next % 32;
    for (int step = 0; step <= words; ++step) {
        const int w = (firstWord + step) % words;
        std::uint32_t bits = s.pending[static_cast<std::size_t>(w)];
        if (step == 0)
            bits &= ~0u << firstBit;
        else if (step == words)
            bits &= (1u << firstBit) - 1;
        if (bits)
            return w * 32 + __builtin_ctz(bits);
    }
    return -1;
}

// A slot with a recorded owner: its owner word is put back while that process runs, and a state
// word the server did not write is mended. Nothing is being served while this runs, so a slot
// that says "taken" was not taken unless it keeps a wait under that number: its request is
// answered from the record when it was answered already, otherwise it waits again to be served.
void lookAtOwnedSlot(ServerChannel& s, int index, channel::ChannelSlot& slot,
                     std::uint32_t word, std::int32_t owner) {
    static const char* const label = "PymIpcMemory::recvCall(PymAllIpcParms*)";
    SlotRecord& rec = s.records[static_cast<std::size_t>(index)];
    if (owner != rec.pid && PymClientWatch::instance().isWatched(rec.pid)) {
        PYM_TRACE(2, label, pymSource, "slot %d: owner word put back to %d", index, rec.pid);
        atomicWord(slot.d_ownerPid).store(rec.pid);
    }
    auto state = atomicWord(slot.d_state);
    if (channel::stateOf(word) == channel::slotAbandoned && index != s.serving &&
        !(rec.isKept && rec.keptNumber == channel::requestNumberOf(word))) {
        // Given up on a request the server is not serving: the slot is its owner's again.
        state.compare_exchange_strong(
            word, channel::slotWord(channel::requestNumberOf(word), channel::slotIdle));
        return;
    }
    if (channel::stateOf(word) == channel::slotTaken && index != s.serving) {
        const std::uint32_t number = channel::requestNumberOf(word);
        if (rec.isKept && rec.keptNumber == number)
            return;  // a wait kept for later: taken, as it should be
        if (rec.hasAnswer && rec.lastNumber == number) {
            copyBlock(&slot.d_parms, &rec.answer);
            answerSlot(s, slot, number);
            return;
        }
        PYM_TRACE(2, label, pymSource, "slot %d: a \"taken\" the server did not write is mended",
                  index);
        if (!state.compare_exchange_strong(word, (word & ~channel::slotStateMask) |
                                                     channel::slotRequested))
            return;
        word = state.load();
    }
    if (channel::stateOf(word) == channel::slotRequested)
        addPending(s, index / 32, 1u << (index % 32));
}

// A slot without a recorded owner: a request waiting there is taken, to prove its claim or be
// refused; an owner word that no claim followed within claimGrace is cleared, so forged owner
// words keep no slot from the clients that need one; with no owner, every state but free is
// put back to free, or every claim would pass the slot over.
void lookAtUnownedSlot(ServerChannel& s, int index, channel::ChannelSlot& slot,
                       std::uint32_t word, std::int32_t owner, Clock::time_point now) {
    SlotRecord& rec = s.records[static_cast<std::size_t>(index)];
    auto state = atomicWord(slot.d_state);
    if (channel::stateOf(word) == channel::slotRequested) {
        addPending(s, index / 32, 1u << (index % 32));
        return;
    }
    if (owner == 0) {
        rec.claimSeenOwner = 0;
        if (channel::stateOf(word) != channel::slotFree)
            state.compare_exchange_strong(word, channel::slotWord(0, channel::slotFree));
        return;
    }
    if (rec.claimSeenOwner != owner) {
        rec.claimSeenOwner = owner;
        rec.claimSeen = now;
        return;
    }
    if (now - rec.claimSeen < claimGrace)
        return;
    rec.claimSeenOwner = 0;
    std::int32_t expected = owner;
    if (atomicWord(slot.d_ownerPid).compare_exchange_strong(expected, 0)) {
        PYM_TRACE(2, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
                  "slot %d: owner word %d without a proved claim cleared", index,
                  static_cast<int>(owner));
        state.compare_exchange_strong(word, channel::slotWord(0, channel::slotFree));
    }
}

void lookAtSlot(ServerChannel& s, int index, Clock::time_point now) {
    channel::ChannelSlot& slot = slotAt(s, index);
    const std::uint32_t word = atomicWord(slot.d_state).load();
    const std::int32_t owner = atomicWord(slot.d_ownerPid).load(std::memory_order_relaxed);
    if (s.records[static_cast<std::size_t>(index)].pid > 0)
        lookAtOwnedSlot(s, index, slot, word, owner);
    else
        lookAtUnownedSlot(s, index, slot, word, owner, now);
}

// Whether the processor fetches a line for writing ahead of time (prefetchw): elsewhere the
// instruction would not be known, or be a no-op.
bool hasPrefetchForWrite() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool s_has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) && (ecx & bit_PRFCHW) != 0;
    }();
    return s_has;
#else
    return false;
#endif
}

void prefetchForWrite(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1, 3);
#endif
}

// Asks for the lines of slot `i`'s state and request block ahead of their use, so that their
// transfer from the client's CPU overlaps the serving of the request before. The lines that the
// server is to write are asked for writing: the state word's (the exchange that takes the
// request, the answer's state and return code) and the last one (the answer's fields). Asked
// for reading, they would come shared, and each write would wait for the client's copy to be
// given up, a second trip between CPUs.
void prefetchSlot(ServerChannel& s, int i) {
    const auto* p = reinterpret_cast<const char*>(&slotAt(s, i));
    constexpr std::size_t lastLine = (sizeof(channel::ChannelSlot) - 1) / channel::cacheLine *
                                     channel::cacheLine;
    const bool isForWrite = hasPrefetchForWrite();
    for (std::size_t offset = 0; offset < sizeof(channel::ChannelSlot); offset += channel::cacheLine) {
        if (isForWrite && (offset == 0 || offset == lastLine))
            prefetchForWrite(p + offset);
        else
            __builtin_prefetch(p + offset, 0, 3);
    }
}

// Slots of a pass whose lines the server asks for ahead, at its start: beyond the next one, of
// which it asks every line while it serves a request, only the lines it is to write.
constexpr int passPrefetch = 8;

// Asks for writing, all at once, for the state and answer lines of the first slots of the pass
// that a look at the ready lines has just found: their transfers from the clients' CPUs run
// side by side instead of one after the other as each slot comes.
void prefetchPass(ServerChannel& s) {
    if (!hasPrefetchForWrite() || !hasPending(s))
        return;
    constexpr std::size_t lastLine = (sizeof(channel::ChannelSlot) - 1) / channel::cacheLine *
                                     channel::cacheLine;
    const int words = static_cast<int>(s.pending.size());
    int asked = 0;
    for (int step = 0; step <= words && asked < passPrefetch; ++step) {
        const int w = (s.next / 32 + step) % words;
        std::uint32_t bits = s.pending[static_cast<std::size_t>(w)];
        if (step == 0)
            bits &= ~0u << (s.next % 32);
        else if (step == words)
            bits &= (1u << (s.next % 32)) - 1;
        for (; bits && asked < passPrefetch; bits &= bits - 1, ++asked) {
            const auto* p = reinterpret_cast<const char*>(&slotAt(s, w * 32 + __builtin_ctz(bits)));
            prefetchForWrite(p);
            prefetchForWrite(p + lastLine);
        }
    }
}

// As the last slot of a pass is taken: asks for writing for the ready lines of the pages that
// the summary names, which the look that starts the next pass takes with an exchange. A client
// that rings meanwhile takes its line back; otherwise the exchange need not wait for it.
void prefetchReadyLines(ServerChannel& s) {
    if (!hasPrefetchForWrite())
        return;
    const int sets = static_cast<int>(s.pages.size()) + 1;
    const std::uint32_t summary =
        atomicWord(channel::tailOf(s.parea)->d_readyPages).load(std::memory_order_relaxed);
    int asked = 0;
    for (std::uint32_t bits = summary; bits && asked < passPrefetch; bits &= bits - 1)
        for (int set = __builtin_ctz(bits); set < sets && asked < passPrefetch;
             set += channel::readyPageGroups, ++asked)
            prefetchForWrite(readyOf(s, set));
}

// Takes the next waiting request, in turn from the slot after the last one served. The ready
// lines, which clients write, are read only once every slot found in the last look has been
// served: a pass serves each waiting slot once, so none is served twice while another waits.
bool takeRequest(ServerChannel& s, PymAllIpcParms* pipcParms) {
    bool isGathered = !hasPending(s);
    if (isGathered) {
        gatherReady(s);
        prefetchPass(s);
    }
    for (;;) {
        const int i = nextPending(s);
        if (i < 0) {
            if (isGathered)
                return false;
            isGathered = true;  // what was pending is gone: look at the ready lines once
            gatherReady(s);
            prefetchPass(s);
            continue;
        }
        s.pending[static_cast<std::size_t>(i / 32)] &= ~(1u << (i % 32));
        --s.pendingCount;
        channel::ChannelSlot& slot = slotAt(s, i);
        auto state = atomicWord(slot.d_state);
        // A client numbers its requests one after the other: the word most likely holds the one
        // after the last answered, and the exchange that takes it then fetches the line once,
        // where a read first would fetch it twice. Any other word is read and decided as ever.
        const SlotRecord& last = s.records[static_cast<std::size_t>(i)];
        std::uint32_t word = channel::slotWord(last.hasAnswer ? nextNumber(last.lastNumber) : 0,
                                               channel::slotRequested);
        bool isTaken = last.hasAnswer &&
                       state.compare_exchange_strong(word, (word & ~channel::slotStateMask) |
                                                               channel::slotTaken);
        if (!last.hasAnswer)
            word = state.load(std::memory_order_acquire);
        while (!isTaken && channel::stateOf(word) == channel::slotRequested) {
            if (state.compare_exchange_weak(word, (word & ~channel::slotStateMask) |
                                                      channel::slotTaken)) {
                isTaken = true;
                break;
            }
        }
        if (!isTaken)
            continue;
        const std::uint32_t number = channel::requestNumberOf(word);
        SlotRecord& rec = s.records[static_cast<std::size_t>(i)];
        // The block as it is now, checked against the check word its writer wrote beside it:
        // one changed since (a stray write) is refused, never carried out as changed.
        copyBlock(&s.request, &slot.d_parms);
        if (atomicWord(slot.d_check).load(std::memory_order_relaxed) !=
            channel::requestCheck(s.request)) {
            refuseSlot(slot, i, number, "its bytes do not match its check word");
            continue;
        }
        const std::int32_t owner = atomicWord(slot.d_ownerPid).load();
        const bool isRenewedClaim = rec.pid > 0 && owner == rec.pid;
        if (rec.pid > 0 && owner != rec.pid) {
            if (isRunning(rec.pid)) {
                // Not the recorded owner's word: put back. A claim by another process is
                // refused; anything else is the recorded owner's request, as only the slot
                // says who asks.
                atomicWord(slot.d_ownerPid).store(rec.pid);
                if (s.request.header.op == PymAllIpcParms::opInitialize) {
                    refuseSlot(slot, i, number, "a claim while the slot's owner runs");
                    continue;
                }
            } else {
                forgetSlot(s, i);  // its owner has ended: claimed anew
            }
        }
        if (isRenewedClaim && channel::isClaim(s.request) && !channel::isRenewal(s.request))
            forgetSlot(s, i);  // its owner took the slot anew: its numbering starts again
        if (rec.pid <= 0 && !acceptClaim(s, i, s.request, owner)) {
            refuseSlot(slot, i, number, "no proved owner");
            continue;
        }
        if (isRenewedClaim && channel::isLeave(s.request)) {
            // Its owner's copy of the library is being unloaded: the slot is free again, so
            // that a process loading and unloading the library does not take a slot each time.
            PYM_TRACE(4, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
                      "slot %d given back by pid %d", i, rec.pid);
            std::int32_t leaving = rec.pid;
            forgetSlot(s, i);
            if (atomicWord(slot.d_ownerPid).compare_exchange_strong(leaving, 0))
                state.store(channel::slotWord(0, channel::slotFree));
            continue;
        }
        if (isRenewedClaim && channel::isRenewal(s.request)) {
            // The recorded owner proves its claim anew (after a refusal, which may have been
            // forged over a request being served): nothing to do, and the record of its last
            // request stays for that request to be answered from when it comes again.
            answerSlot(s, slot, number);
            continue;
        }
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
            answerSlot(s, slot, number);
            continue;
        }
        copyBlock(pipcParms, &s.request);
        // The server halves act for the slot's owner, whatever pid the block names.
        pym::requests::setRequester(*pipcParms, rec.pid);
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
        s.next = (i + 1) % totalSlots(s);
        if (pipcParms->header.op == PymAllIpcParms::opAccess)
            pym::requests::beginScanStep(i, pipcParms);
        if (hasPending(s))
            prefetchSlot(s, nextPending(s));
        else
            prefetchReadyLines(s);
        return true;
    }
}

// Answers the ask `ask` at the shutdown desk: the result, and the live holders of regions for a
// refusal. The asker reads the other words once it finds its ask in d_answeredAsk.
void answerAsk(ServerChannel& s, std::uint32_t ask, channel::ShutdownResult result,
               const std::vector<int>& holders) {
    channel::ShutdownDesk& desk = channel::tailOf(s.parea)->d_shutdown;
    atomicWord(desk.d_holderCount)
        .store(static_cast<std::int32_t>(holders.size()), std::memory_order_relaxed);
    for (int k = 0; k < channel::askHolderWords; ++k)
        atomicWord(desk.d_holders[k])
            .store(k < static_cast<int>(holders.size()) ? holders[static_cast<std::size_t>(k)] : 0,
                   std::memory_order_relaxed);
    atomicWord(desk.d_result).store(result, std::memory_order_relaxed);
    atomicWord(desk.d_answeredAsk).store(ask, std::memory_order_release);
}

// Takes a new ask at the shutdown desk (a tool of either width writes it): a shutdown request,
// served as any client's. Without --force, while live processes hold regions, the ask is
// refused with their pids instead and no request is taken. Each ask is looked at once; one
// whose check word does not match, or whose asker does not run, is ignored.
bool takeShutdownAsk(ServerChannel& s, PymAllIpcParms* pipcParms) {
    channel::ShutdownDesk& desk = channel::tailOf(s.parea)->d_shutdown;
    const std::uint32_t ask = atomicWord(desk.d_ask).load(std::memory_order_acquire);
    if (ask == 0)
        return false;
    const std::int32_t pid = atomicWord(desk.d_askerPid).load(std::memory_order_relaxed);
    if (ask == s.seenAsk && pid == s.seenAskerPid)
        return false;
    s.seenAsk = ask;
    s.seenAskerPid = pid;
    static const char* const label = "PymIpcMemory::recvCall(PymAllIpcParms*)";
    if (pid <= 0 ||
        atomicWord(desk.d_askCheck).load(std::memory_order_relaxed) != channel::askCheckOf(pid, ask))
        return false;
    platform::Handle process = platform::openProcess(pid);
    const bool isRunning = process != platform::noHandle &&
                           platform::processState(process) == platform::ProcessState::running;
    if (process != platform::noHandle)
        platform::closeHandle(process);
    if (!isRunning) {
        PYM_TRACE(2, label, pymSource, "a shutdown asked by pid %d, which does not run: ignored",
                  pid);
        return false;
    }
    if (!(ask & channel::askForceBit)) {
        const std::vector<int> holders = pym::requests::liveRegionHolders();
        if (!holders.empty()) {
            PYM_TRACE(3, label, pymSource,
                      "shutdown asked by pid %d refused: %d live processes hold regions", pid,
                      static_cast<int>(holders.size()));
            answerAsk(s, ask, channel::shutdownRefused, holders);
            return false;
        }
    }
    PYM_TRACE(3, label, pymSource, "shutdown asked by pid %d at the shutdown desk", pid);
    std::memset(pipcParms->word, 0, sizeof pipcParms->word);
    pipcParms->header.op = PymAllIpcParms::opShutdown;
    pym::requests::noteRequester(0);  // no slot's owner: nobody the channel watches
    s.serving = -1;
    s.servingAsk = ask;
    return true;
}

// Milliseconds from now until `deadline`, rounded up; 0 once it has passed.
int msUntil(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, INT32_MAX));
}

// Takes a kept wait that is due: one served before the store's names last changed, or one whose
// deadline has passed.
bool takeKept(ServerChannel& s, PymAllIpcParms* pipcParms) {
    if (s.keptCount == 0)
        return false;
    const auto now = Clock::now();
    for (std::size_t w = 0; w < s.kept.size(); ++w) {
        for (std::uint32_t bits = s.kept[w]; bits; bits &= bits - 1) {
            const int i = static_cast<int>(w) * 32 + __builtin_ctz(bits);
            SlotRecord& rec = s.records[static_cast<std::size_t>(i)];
            if (rec.keptChanges == pym::requests::waitChanges(rec.keptLane) &&
                !(rec.hasDeadline && rec.deadline <= now))
                continue;
            dropKept(s, i);
            copyBlock(pipcParms, &rec.kept);
            copyBlock(&s.request, &slotAt(s, i).d_parms);  // what the answer is written over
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

// Takes what is due next: an ask at the shutdown desk (first, so that no load of requests
// keeps it waiting; one word when there is none), a kept wait, or a request from a slot.
bool takeNext(ServerChannel& s, PymAllIpcParms* pipcParms) {
    return takeShutdownAsk(s, pipcParms) || takeKept(s, pipcParms) ||
           takeRequest(s, pipcParms);
}

// How long the server may sleep with waits kept: until the nearest deadline, and no longer
// than the check interval; -1 with none kept.
int keptSleepMs(const ServerChannel& s) {
    if (s.keptCount == 0)
        return -1;
    int sleepMs = keptCheckIntervalMs;
    const auto now = Clock::now();
    for (std::size_t w = 0; w < s.kept.size(); ++w)
        for (std::uint32_t bits = s.kept[w]; bits; bits &= bits - 1) {
            const SlotRecord& rec =
                s.records[w * 32 + static_cast<std::size_t>(__builtin_ctz(bits))];
            if (rec.hasDeadline)
                sleepMs = std::min(sleepMs, msUntil(rec.deadline, now));
        }
    return sleepMs;
}

// Whether a ready bit is set in a page that the summary names.
bool hasReadyBit(ServerChannel& s) {
    const int sets = static_cast<int>(s.pages.size()) + 1;
    const std::uint32_t summary = atomicWord(channel::tailOf(s.parea)->d_readyPages).load();
    for (std::uint32_t bits = summary; bits; bits &= bits - 1)
        for (int set = __builtin_ctz(bits); set < sets; set += channel::readyPageGroups) {
            const std::uint32_t* pready = readyOf(s, set);
            for (int w = 0; w < pageWords; ++w)
                if (std::atomic_ref<const std::uint32_t>(pready[w]).load() != 0)
                    return true;
        }
    return false;
}

bool spinForRequest(ServerChannel& s) {
    if (!platform::mayRunOnSeveralCpus())
        return false;
    const auto end = Clock::now() + serverSpinLimit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (hasReadyBit(s))
                return true;
            platform::spinPause();
        }
        if (Clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
}

}  // namespace

void channel::buildTail(PymIpcMemory* parea, platform::Handle areaSegment) {
    ServerChannel& s = serverChannel();
    for (std::size_t k = 0; k < s.pages.size(); ++k) {
        platform::unmapView(s.pages[k]);
        platform::closeHandle(s.pageSegments[k]);
    }
    s = ServerChannel{};
    growRecords(s, 1);
    pym::requests::forgetScans();
    s.parea = parea;
    s.areaSegment = areaSegment;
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
    ptail->d_shutdown.d_open = deskOpen;
    atomicWord(ptail->d_magic).store(tailMagic);
    s_callEventForEnds.store(s.handles[1]);
    PymClientWatch::instance().setEndSignal(ringForEnd);
    answerWaker().start();
}

void channel::finishWakes() {
    answerWaker().finish();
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
    // The time-out counts from the first moment no request waits: the clock is read then, not
    // on every request.
    Clock::time_point start{};
    bool isStartRead = false;
    PymClientWatch& watch = PymClientWatch::instance();
    bool isRungForNothing = false;
    for (;;) {
        // An ended owner's slot is freed before the next request is taken; under steady load
        // the area is looked after now and then between two requests.
        if (watch.hasNews())
            freeEndedOwners(s);
        meetPageRequest(s);
        if (s.lastAnswer - s.lastCheck >= checkInterval)
            maintain(s, false);
        if (takeNext(s, pipcParms))
            return 0;
        if (!isStartRead) {
            start = Clock::now();
            isStartRead = true;
        }
        // Nothing waits: the time to look after ended clients and the area. A doorbell that
        // rang for no request that the server could find asks for a look at every slot.
        lookAfterClients(s);
        if (isRungForNothing) {
            isRungForNothing = false;
            maintain(s, true);
        }
        if (takeNext(s, pipcParms))
            return 0;
        // No request waits: a slice of what ended clients left, until one comes, then look
        // again.
        if (PymClientWatch::hasIdleWork()) {
            PymClientWatch::doIdleWork(idleSliceTime, [] {
                ServerChannel& server = serverChannel();
                return hasPending(server) || hasReadyBit(server);
            });
            continue;
        }
        // A client that this thread has just woken may be waiting for this very CPU: the server
        // sleeps at once rather than watch for a request that the client is to make.
        const bool isWatching = !s.hasWokenClient && s.spinMisses < serverMissLimit;
        const auto idleAt = Clock::now();
        if (isWatching) {
            const bool isSeen = spinForRequest(s);
            if (isSeen && Clock::now() - idleAt < serverSpinLimit)
                s.spinMisses = 0;
            else
                s.spinMisses = std::min(s.spinMisses + 1, serverMissLimit);
            if (isSeen)
                continue;
        }
        if (!platform::resetEvent(callEvent)) {
            PYM_TRACE(1, label, pymSource, "wait for a request failed.  rc = %d", -1);
            return -1;
        }
        if (watch.hasNews())
            continue;
        if (takeNext(s, pipcParms))
            return 0;
        int waitMs = timeoutMs;
        if (timeoutMs > 0)
            waitMs = std::max(0, timeoutMs - elapsedMs(start));
        const int keptMs = keptSleepMs(s);
        const bool isKeptBound = keptMs >= 0 && waitMs != 0 && (waitMs < 0 || keptMs < waitMs);
        if (isKeptBound)
            waitMs = keptMs;
        // Where it sleeps tells a client whether watching for the answer can pay: a client on
        // another CPU sees it come sooner than a wake-up, one on this CPU only holds it back.
        channel::ChannelTail* ptail = channel::tailOf(s.parea);
        atomicWord(ptail->d_serverCpu).store(static_cast<std::uint32_t>(platform::currentCpu() + 1),
                                             std::memory_order_relaxed);
        atomicWord(ptail->d_serverSleeps).store(1);
        platform::WaitResult rc = platform::waitForEventAsleep(callEvent, waitMs);
        atomicWord(ptail->d_serverSleeps).store(0);
        if (rc == platform::WaitResult::signalled && Clock::now() - idleAt < serverSpinLimit)
            s.spinMisses = 0;  // a watch would have seen this request come
        if (rc == platform::WaitResult::timedOut) {
            if (takeNext(s, pipcParms))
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
        // The request that woke the server is served first: what ended while it slept, the
        // watch's helper has told (it rings for an end) or tells in a moment, and it is taken
        // when no request waits.
        if (watch.hasNews())
            continue;
        if (takeNext(s, pipcParms))
            return 0;
        isRungForNothing = true;
    }
}

int PymIpcMemory::retCall(PymAllIpcParms* pipcParms) {
    ServerChannel& s = serverChannel();
    if (s.parea == this && s.servingAsk != 0) {
        // The server ends once this answer is given: the asker can tell an end from a stall.
        answerAsk(s, std::exchange(s.servingAsk, 0), channel::shutdownEnding, {});
        return 0;
    }
    if (s.parea != this || s.serving < 0)
        return 0;
    const int index = s.serving;
    s.serving = -1;
    if (pipcParms->header.op == PymAllIpcParms::opAccess)
        pym::requests::endScanStep(index, pipcParms);
    channel::ChannelSlot& slot = slotAt(s, index);
    SlotRecord& rec = s.records[static_cast<std::size_t>(index)];
    if (pym::requests::isAnsweredLater(*pipcParms)) {
        // Kept, its slot left taken: no answer yet.
        copyBlock(&rec.kept, pipcParms);
        rec.isKept = true;
        rec.keptNumber = s.servingNumber;
        rec.keptLane = pym::requests::waitLane(*pipcParms);
        rec.keptChanges = pym::requests::waitChanges(rec.keptLane);
        rec.hasDeadline = s.servingHasDeadline;
        rec.deadline = s.servingDeadline;
        s.kept[static_cast<std::size_t>(index / 32)] |= 1u << (index % 32);
        ++s.keptCount;
        return 0;
    }
    copyBlock(&rec.answer, pipcParms);
    rec.lastNumber = s.servingNumber;
    rec.hasAnswer = true;
    if (channel::requestNumberOf(atomicWord(slot.d_state).load()) != s.servingNumber) {
        // The owner sent another request meanwhile (it proves its claim after a "refused"
        // written over this one): the answer stays in the record, for this request to be
        // answered from when it is sent again under its number; nothing is written over the
        // block the slot holds now.
        return 0;
    }
    channel::writeChangedLines(&slot.d_parms, s.request, *pipcParms);
    noteCeiling(s, index, pipcParms);
    if (!answerSlot(s, slot, s.servingNumber) &&
        channel::requestNumberOf(atomicWord(slot.d_state).load()) == s.servingNumber) {
        // The client gave up waiting: nobody reads this answer, so what it gave is taken back,
        // and the slot is the client's again for its next request. An answer taken back is not
        // one to give should the same request come again (a stray write of "abandoned" over a
        // client still waiting): that request is served afresh.
        if (pym::requests::takeBack(*pipcParms))
            rec.hasAnswer = false;
        std::uint32_t word = channel::slotWord(s.servingNumber, channel::slotAbandoned);
        atomicWord(slot.d_state)
            .compare_exchange_strong(word, channel::slotWord(s.servingNumber, channel::slotIdle));
    }
    return 0;
}
