// pym_ipc_memory.cpp - the call channel: every client process makes its requests in a slot of
// its own behind the IPC area's head, and the server serves the slots in turn.
//
// Client side: sendCall under Pym::lock / Pym::unlock, which exclude the threads of one process
// only; a process stopped anywhere in a call delays nobody else. A client spins briefly for its
// answer where that pays, then sleeps on its slot's state word; between sleeps it tests the
// server's liveness, so liveness costs nothing while answers come in time.
// Server side: recvCall and retCall. The server keeps its own record of each slot (owner, last
// request number and answer), so a spoiled word in the area is repaired, never believed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/pym_channel.h"
#include "client/pym_connection.h"
#include "client/pym_last_error.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "registry/pym_registry_key.h"
#include "requests/pym_request.h"
#include "store/pym_client_watch.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

namespace client = pym::client;
namespace platform = pym::platform;

namespace {

constexpr const char* pymSource = "pym";
using Clock = std::chrono::steady_clock;

constexpr int readyWords = (client::slotCount + 31) / 32;

template <class T>
std::atomic_ref<T> atomicWord(T& word) {
    return std::atomic_ref<T>(word);
}

void copyBlock(PymAllIpcParms* pto, const PymAllIpcParms* pfrom) {
    std::memcpy(pto->word, pfrom->word, sizeof pto->word);
}

int elapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// ---------------------------------------------------------------------------------------------
// Client side.

// How long a client watches its slot for the answer before it sleeps. An answer that the
// server gives at once comes within a few microseconds; one that has to wake the server costs
// more than a sleep would.
constexpr auto clientSpinLimit = std::chrono::microseconds(30);
// However busy the server, the client watches for the answer this long at most.
constexpr auto servingSpinLimit = std::chrono::microseconds(200);
// After this many calls in a row in which the server made no progress while the client watched,
// the client stops spinning; it tries again once every spinProbeInterval calls, to notice when the
// server answers promptly again.
constexpr int spinMissLimit = 3;
constexpr unsigned spinProbeInterval = 64;
// The first sleep is short, so an ended server is noticed within milliseconds; later ones
// are longer.
constexpr int firstSliceMs = 2;

struct ClientChannel {
    std::recursive_mutex callLock;
    int slot = -1;
    std::uint32_t number = 0;
    int missStreak = 0;
    unsigned calls = 0;
};

ClientChannel& clientChannel() {
    static ClientChannel s_channel;
    return s_channel;
}

bool claimFreeSlot(client::ChannelTail* ptail, int self, ClientChannel& c) {
    for (int i = 0; i < client::slotCount; ++i) {
        client::ChannelSlot& slot = ptail->d_slots[i];
        std::int32_t expected = 0;
        if (atomicWord(slot.d_ownerPid).compare_exchange_strong(expected, self)) {
            atomicWord(slot.d_state).store(client::slotWord(0, client::slotIdle));
            c.slot = i;
            c.number = 0;
            return true;
        }
    }
    return false;
}

// With every slot owned: takes one whose owner has ended before the server noticed.
bool claimEndedOwnersSlot(client::ChannelTail* ptail, int self, ClientChannel& c) {
    for (int i = 0; i < client::slotCount; ++i) {
        client::ChannelSlot& slot = ptail->d_slots[i];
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
            atomicWord(slot.d_state).store(client::slotWord(0, client::slotIdle));
            c.slot = i;
            c.number = 0;
            return true;
        }
    }
    return false;
}

bool claimSlot(PymIpcMemory* parea, ClientChannel& c) {
    client::ChannelTail* ptail = client::tailOf(parea);
    if (ptail->d_magic != client::tailMagic || ptail->d_slotCount != client::slotCount) {
        PYM_TRACE(1, "PymIpcMemory::sendCall(PymAllIpcParms*)", pymSource,
                  "the IPC area carries no request slots");
        client::setLastError("the IPC area carries no request slots");
        return false;
    }
    const int self = platform::currentProcessId();
    if (claimFreeSlot(ptail, self, c) || claimEndedOwnersSlot(ptail, self, c))
        return true;
    PYM_TRACE(1, "PymIpcMemory::sendCall(PymAllIpcParms*)", pymSource,
              "all %d request slots are owned by running clients", client::slotCount);
    client::setLastError("all %d request slots are owned by running clients", client::slotCount);
    return false;
}

// Tells the server that slot `index` may hold a request: its bit, then the doorbell. false
// when the doorbell cannot be rung.
bool ring(client::ChannelTail* ptail, int index) {
    atomicWord(ptail->d_ready[index / 32]).fetch_or(1u << (index % 32));
    return Pym::s_pcallEvent && Pym::s_pcallEvent->post() == 0;
}

// Takes request `number` back before the server has taken it. false when the server has taken
// or answered it already.
bool withdraw(client::ChannelSlot& slot, std::uint32_t number) {
    auto state = atomicWord(slot.d_state);
    std::uint32_t word = state.load();
    while (client::requestNumberOf(word) == number &&
           client::stateOf(word) == client::slotRequested) {
        if (state.compare_exchange_weak(word, client::slotWord(number, client::slotIdle)))
            return true;
    }
    return false;
}

enum class Spin { answered, serverIdle, slowlyServed };

// Watches the slot for the answer while the server makes progress: it stops when the server
// has answered nobody and not taken this request for the spin limit (it sleeps, or cannot run),
// and in any case after the serving limit. While others' requests are answered, this one comes
// soon, and a client that slept would cost the server a wake-up call. Between rounds it lets
// another runnable thread have the CPU, so that on a crowded machine the spinning clients do
// not keep the server itself from running.
Spin spinForAnswer(client::ChannelTail* ptail, client::ChannelSlot& slot, std::uint32_t answered) {
    auto state = atomicWord(slot.d_state);
    auto answers = atomicWord(ptail->d_answers);
    const std::uint32_t taken = (answered & ~client::slotStateMask) | client::slotTaken;
    const auto start = Clock::now();
    auto lastProgress = start;
    std::uint32_t seenAnswers = answers.load(std::memory_order_relaxed);
    for (;;) {
        std::uint32_t word = 0;
        for (int i = 0; i < 64; ++i) {
            word = state.load(std::memory_order_acquire) & ~client::slotSleeperBit;
            if (word == answered)
                return Spin::answered;
            platform::spinPause();
        }
        const auto now = Clock::now();
        const std::uint32_t nowAnswers = answers.load(std::memory_order_relaxed);
        if (word == taken || nowAnswers != seenAnswers) {
            seenAnswers = nowAnswers;
            lastProgress = now;
        }
        if (now - start >= servingSpinLimit)
            return Spin::slowlyServed;
        if (now - lastProgress >= clientSpinLimit)
            return Spin::serverIdle;
        if (word != taken)
            std::this_thread::yield();
    }
}

// Waits for the answer to request `number`: 0 when it came (copied to *pipcParms), -1 when the
// server ended, the wait failed, or the server took no request within the request time-out
// (the request is then withdrawn, so it is never carried out unseen).
int awaitAnswer(client::ChannelTail* ptail, ClientChannel& c, std::uint32_t number,
                PymAllIpcParms* pipcParms) {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    client::ChannelSlot& slot = ptail->d_slots[c.slot];
    auto state = atomicWord(slot.d_state);
    const std::uint32_t answered = client::slotWord(number, client::slotAnswered);
    const std::uint32_t ownNumber = client::requestNumberOf(answered);

    // A sleeping server answers no sooner than a wake-up allows; a client that sleeps at once
    // leaves its CPU to the server it woke.
    const bool isServerAsleep = atomicWord(ptail->d_serverSleeps).load() != 0;
    const bool isSpinning = platform::mayRunOnSeveralCpus() && !isServerAsleep &&
                            (c.missStreak < spinMissLimit || ++c.calls % spinProbeInterval == 0);
    if (isSpinning) {
        const Spin spin = spinForAnswer(ptail, slot, answered);
        if (spin == Spin::answered) {
            c.missStreak = 0;
            copyBlock(pipcParms, &slot.d_parms);
            return 0;
        }
        // Only a server that made no progress while the client watched says that watching does
        // not pay (it sleeps, or is stopped); a slow request says nothing about the next.
        if (spin == Spin::serverIdle)
            c.missStreak = std::min(c.missStreak + 1, spinMissLimit);
    }

    const auto sent = Clock::now();
    int sliceMs = firstSliceMs;
    for (;;) {
        std::uint32_t word = state.load(std::memory_order_acquire);
        if ((word & ~client::slotSleeperBit) == answered) {
            copyBlock(pipcParms, &slot.d_parms);
            return 0;
        }
        const std::uint32_t st = client::stateOf(word);
        if (client::requestNumberOf(word) != ownNumber ||
            (st != client::slotRequested && st != client::slotTaken)) {
            // Spoiled by a stray write: the request goes back. The server answers a request it
            // has served already from its own record, so nothing is carried out twice.
            if (state.compare_exchange_strong(word, client::slotWord(number, client::slotRequested)))
                ring(ptail, c.slot);
            continue;
        }
        if (!(word & client::slotSleeperBit)) {
            if (!state.compare_exchange_weak(word, word | client::slotSleeperBit))
                continue;
            word |= client::slotSleeperBit;
        }
        platform::WaitResult rc = platform::waitOnWord(&slot.d_state, word, sliceMs);
        if (rc == platform::WaitResult::failed) {
            PYM_TRACE(1, label, pymSource, "wait for the answer failed.  Error = %d",
                      platform::lastError());
            client::setLastError("the wait for the answer failed (error %d)",
                                 platform::lastError());
            withdraw(slot, number);
            return -1;
        }
        if (rc != platform::WaitResult::timedOut)
            continue;
        sliceMs = client::waitSliceMs;
        if (!client::isServerRunning()) {
            PYM_TRACE(1, label, pymSource, "server ended before it answered");
            client::setLastError("the server ended before it answered");
            withdraw(slot, number);
            return -1;
        }
        word = state.load();
        if (client::stateOf(word) == client::slotRequested &&
            elapsedMs(sent) >= client::requestTimeoutMs()) {
            if (withdraw(slot, number)) {
                PYM_TRACE(1, label, pymSource,
                          "server took no request for %d ms; request withdrawn", elapsedMs(sent));
                client::setLastError("the server took no request for %d ms; call withdrawn",
                                     elapsedMs(sent));
                return -1;
            }
            continue;  // taken meanwhile: the server lives and will answer
        }
        // Cheap, and it mends a cleared bit or owner word.
        const int self = platform::currentProcessId();
        std::int32_t owner = atomicWord(slot.d_ownerPid).load();
        if (owner != self)
            atomicWord(slot.d_ownerPid).compare_exchange_strong(owner, self);
        if (client::stateOf(word) == client::slotRequested)
            ring(ptail, c.slot);
    }
}

// ---------------------------------------------------------------------------------------------
// Server side.

// How long the server watches the slots for the next request before it sleeps on the doorbell.
constexpr auto serverSpinLimit = std::chrono::microseconds(50);
// Under steady load the server looks at its clients' liveness at most this often; after every
// sleep it looks at once.
constexpr auto checkInterval = std::chrono::milliseconds(2);
// Every slot's state is looked at this often; the slots of known owners at every check.
constexpr auto fullScanInterval = std::chrono::milliseconds(100);

struct SlotRecord {
    int pid = 0;
    platform::Handle process = platform::noHandle;
    std::uint32_t lastNumber = 0;
    bool hasAnswer = false;
    PymAllIpcParms answer{};
};

// A prefix scan in progress for one slot: the names that matched when it began, and how far it
// has come. The client's cursor only says where in this list it stands, so a region freed
// between two steps is skipped, never reached.
struct ScanRecord {
    std::vector<std::string> names;
    std::size_t position = 0;
    std::int32_t serial = 0;
    bool isStep = false;
};

// After this many waits in a row in which no request came while the server watched, it stops
// watching and sleeps at once; it tries again once every serverProbeInterval waits. Requests
// that come far apart then cost the client no more than a sleeping server's wake-up.
constexpr int serverMissLimit = 3;
constexpr unsigned serverProbeInterval = 32;

struct ServerChannel {
    PymIpcMemory* parea = nullptr;
    int pid = 0;
    std::uint32_t handles[3] = {};
    SlotRecord records[client::slotCount];
    ScanRecord scans[client::slotCount];
    std::uint32_t pending[readyWords] = {};
    int next = 0;
    int serving = -1;
    std::uint32_t servingNumber = 0;
    std::int32_t scanSerial = 0;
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

std::uint32_t handleWord(const void* psemaphore) {
    std::uint32_t word;
    std::memcpy(&word, psemaphore, sizeof word);
    return word;
}
void setHandleWord(void* psemaphore, std::uint32_t word) {
    std::memcpy(psemaphore, &word, sizeof word);
}

void forgetSlot(ServerChannel& s, int index) {
    SlotRecord& rec = s.records[index];
    if (rec.process != platform::noHandle)
        platform::closeHandle(rec.process);
    rec = SlotRecord{};
    s.scans[index] = ScanRecord{};
    s.known[index / 32] &= ~(1u << (index % 32));
}

// Puts back what the server published in the head and the tail, should a client have
// overwritten it.
void repairArea(ServerChannel& s) {
    PymIpcMemory* parea = s.parea;
    client::ChannelTail* ptail = client::tailOf(parea);
    void* const heads[3] = {&parea->d_mutex, &parea->d_callEvent, &parea->d_returnEvent};
    bool isSpoiled = parea->d_serverPid != s.pid || ptail->d_magic != client::tailMagic ||
                     ptail->d_slotCount != client::slotCount || ptail->d_serverPid != s.pid ||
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
    ptail->d_slotCount = client::slotCount;
    ptail->d_serverPid = s.pid;
    ptail->d_serverPidCheck = ~s.pid;
    ptail->d_magic = client::tailMagic;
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
    client::ChannelTail* ptail = client::tailOf(s.parea);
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
            client::ChannelSlot& slot = ptail->d_slots[i];
            if (rec.process != platform::noHandle &&
                platform::processState(rec.process) != platform::ProcessState::running) {
                std::int32_t owner = rec.pid;
                if (atomicWord(slot.d_ownerPid).compare_exchange_strong(owner, 0))
                    atomicWord(slot.d_state).store(client::slotWord(0, client::slotFree));
                forgetSlot(s, i);
                continue;
            }
            if (client::stateOf(atomicWord(slot.d_state).load()) == client::slotRequested)
                s.pending[i / 32] |= 1u << (i % 32);
        }
    }
    // The store's own watch looks at its clients on the same occasions.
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
    if (rec.process != platform::noHandle)
        platform::closeHandle(rec.process);
    rec = SlotRecord{};
    rec.pid = owner;
    rec.process = owner > 0 ? platform::openProcess(owner) : platform::noHandle;
    s.known[index / 32] |= 1u << (index % 32);
}

PymHashElement* elementNamed(const PymHashTable& table, const std::string& name, int* pbucket) {
    const int bucket = PymHashTable::bucketOf(name.c_str());
    for (PymHashElement* p = table.getHead(bucket); p; p = p->getNext())
        if (name == p->getName()) {
            *pbucket = bucket;
            return p;
        }
    return nullptr;
}

// Turns the client's scan cursor into the store's, so the handler answers the next name of the
// slot's scan that still exists.
void beginScanStep(ServerChannel& s, int index, PymAllIpcParms* pipcParms) {
    PymAccessParms& parms = pipcParms->access;
    ScanRecord& scan = s.scans[index];
    const PymHashTable& table = pym::store::hashTable();
    if (parms.hashIndex == 0 && parms.hashElement == 0) {
        const pym::requests::RequestName prefix(parms.name);
        scan = ScanRecord{};
        for (int bucket = 0; bucket < PymHashTable::bucketCount; ++bucket)
            for (PymHashElement* p = table.getHead(bucket); p; p = p->getNext())
                if (pym::requests::matchesPrefix(prefix.c_str(), p->getName()))
                    scan.names.emplace_back(p->getName());
        s.scanSerial = s.scanSerial == INT32_MAX ? 1 : s.scanSerial + 1;
        scan.serial = s.scanSerial;
    } else if (scan.serial == 0 || parms.hashIndex != scan.serial ||
               parms.hashElement != static_cast<PymAddressWord>(scan.position)) {
        parms.hashIndex = -1;  // a cursor this slot was not given: the handler refuses it
        scan.isStep = false;
        return;
    }
    scan.isStep = true;
    while (scan.position < scan.names.size()) {
        int bucket = 0;
        PymHashElement* pelement = elementNamed(table, scan.names[scan.position++], &bucket);
        if (pelement) {
            parms.hashIndex = bucket;
            parms.hashElement = pym::requests::addressWord(pelement);
            return;
        }
    }
    parms.hashIndex = PymHashTable::bucketCount;  // nothing left: the handler ends the scan
    parms.hashElement = 0;
}

void endScanStep(ServerChannel& s, int index, PymAllIpcParms* pipcParms) {
    ScanRecord& scan = s.scans[index];
    if (!scan.isStep)
        return;
    PymAccessParms& parms = pipcParms->access;
    if (parms.hashIndex == -1 || parms.rc != 0) {
        scan = ScanRecord{};
        return;
    }
    parms.hashIndex = scan.serial;
    parms.hashElement = static_cast<PymAddressWord>(scan.position);
    scan.isStep = false;
}

void answerSlot(client::ChannelTail* ptail, client::ChannelSlot& slot, std::uint32_t number) {
    atomicWord(ptail->d_answers).fetch_add(1, std::memory_order_relaxed);
    std::uint32_t old =
        atomicWord(slot.d_state).exchange(client::slotWord(number, client::slotAnswered));
    if (old & client::slotSleeperBit)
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
    client::ChannelTail* ptail = client::tailOf(s.parea);
    for (int w = 0; w < readyWords; ++w)
        if (atomicWord(ptail->d_ready[w]).load(std::memory_order_relaxed) != 0)
            s.pending[w] |= atomicWord(ptail->d_ready[w]).exchange(0);
    for (int k = 0; k < client::slotCount; ++k) {
        const int i = nextPending(s);
        if (i < 0)
            return false;
        s.pending[i / 32] &= ~(1u << (i % 32));
        client::ChannelSlot& slot = ptail->d_slots[i];
        auto state = atomicWord(slot.d_state);
        std::uint32_t word = state.load(std::memory_order_acquire);
        bool isTaken = false;
        while (client::stateOf(word) == client::slotRequested) {
            if (state.compare_exchange_weak(word, (word & ~client::slotStateMask) |
                                                      client::slotTaken)) {
                isTaken = true;
                break;
            }
        }
        if (!isTaken)
            continue;
        const std::uint32_t number = client::requestNumberOf(word);
        SlotRecord& rec = s.records[i];
        noteOwner(s, i, atomicWord(slot.d_ownerPid).load());
        if (rec.hasAnswer && rec.lastNumber == number) {
            // Asked again after a stray write: the answer already given, not a second run.
            copyBlock(&slot.d_parms, &rec.answer);
            answerSlot(ptail, slot, number);
            continue;
        }
        copyBlock(pipcParms, &slot.d_parms);
        s.serving = i;
        s.servingNumber = number;
        s.next = (i + 1) % client::slotCount;
        if (pipcParms->header.op == PymAllIpcParms::opAccess)
            beginScanStep(s, i, pipcParms);
        return true;
    }
    return false;
}

bool hasReadyBit(const client::ChannelTail* ptail) {
    for (int w = 0; w < readyWords; ++w)
        if (std::atomic_ref<const std::uint32_t>(ptail->d_ready[w]).load(
                std::memory_order_relaxed) != 0)
            return true;
    return false;
}

bool spinForRequest(const ServerChannel& s) {
    if (!platform::mayRunOnSeveralCpus())
        return false;
    const client::ChannelTail* ptail = client::tailOf(s.parea);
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

int readRequestTimeout() {
    PymRegistryKey key;
    char* text = key.open() ? key.getValue("LanguageIndependent", "RequestTimeout") : nullptr;
    int value = 30000;
    if (text) {
        char* end = nullptr;
        long parsed = std::strtol(text, &end, 10);
        if (end != text && parsed > 0 && parsed <= INT32_MAX)
            value = static_cast<int>(parsed);
        std::free(text);
    }
    return value;
}

}  // namespace

void client::buildTail(PymIpcMemory* parea) {
    ServerChannel& s = serverChannel();
    for (int i = 0; i < slotCount; ++i)
        forgetSlot(s, i);
    s = ServerChannel{};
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

int client::namedServerPid(const PymIpcMemory* parea) {
    const ChannelTail* ptail = tailOf(parea);
    const bool isCopyWhole =
        ptail->d_magic == tailMagic && ptail->d_serverPidCheck == ~ptail->d_serverPid;
    if (parea->d_serverPid > 0 && (!isCopyWhole || parea->d_serverPid == ptail->d_serverPid))
        return parea->d_serverPid;
    return isCopyWhole && ptail->d_serverPid > 0 ? ptail->d_serverPid : parea->d_serverPid;
}

std::uint32_t client::namedHandle(const PymIpcMemory* parea, int which, int pid, bool isCopy) {
    const ChannelTail* ptail = tailOf(parea);
    if (isCopy)
        return ptail->d_magic == tailMagic && ptail->d_serverPid == pid &&
                       ptail->d_serverPidCheck == ~pid
                   ? ptail->d_handles[which]
                   : 0;
    const void* const heads[3] = {&parea->d_mutex, &parea->d_callEvent, &parea->d_returnEvent};
    return handleWord(heads[which]);
}

int client::servingSlot() {
    return serverChannel().serving;
}

int client::requestTimeoutMs() {
    static const int s_timeoutMs = readRequestTimeout();
    return s_timeoutMs;
}

void client::leaveSlot() {
    ClientChannel& c = clientChannel();
    c.slot = -1;
    c.number = 0;
}

int client::ownSlot() {
    return clientChannel().slot;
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
        if (takeRequest(s, pipcParms))
            return 0;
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
        if (takeRequest(s, pipcParms))
            return 0;
        int waitMs = timeoutMs;
        if (timeoutMs > 0)
            waitMs = std::max(0, timeoutMs - elapsedMs(start));
        atomicWord(client::tailOf(s.parea)->d_serverSleeps).store(1);
        platform::WaitResult rc = platform::waitForEventAsleep(callEvent, waitMs);
        atomicWord(client::tailOf(s.parea)->d_serverSleeps).store(0);
        s.isCheckDue = true;
        if (rc == platform::WaitResult::timedOut) {
            if (!takeRequest(s, pipcParms))
                return 1;
            return 0;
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
        endScanStep(s, index, pipcParms);
    client::ChannelSlot& slot = client::tailOf(this)->d_slots[index];
    SlotRecord& rec = s.records[index];
    copyBlock(&rec.answer, pipcParms);
    rec.lastNumber = s.servingNumber;
    rec.hasAnswer = true;
    copyBlock(&slot.d_parms, pipcParms);
    answerSlot(client::tailOf(this), slot, s.servingNumber);
    return 0;
}

int PymIpcMemory::sendCall(PymAllIpcParms* pipcParms) {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    ClientChannel& c = clientChannel();
    if (c.slot < 0 && !claimSlot(this, c))
        return -1;
    client::ChannelTail* ptail = client::tailOf(this);
    const int self = platform::currentProcessId();
    std::int32_t owner = atomicWord(ptail->d_slots[c.slot].d_ownerPid).load();
    if (owner != self) {
        // Overwritten, or freed by a server that took this process for ended: start afresh.
        owner = 0;
        if (!atomicWord(ptail->d_slots[c.slot].d_ownerPid).compare_exchange_strong(owner, self)) {
            c.slot = -1;
            if (!claimSlot(this, c))
                return -1;
        }
    }
    client::ChannelSlot& slot = ptail->d_slots[c.slot];
    c.number = (c.number + 1) & 0x0FFFFFFFu;
    if (c.number == 0)
        c.number = 1;
    copyBlock(&slot.d_parms, pipcParms);
    atomicWord(slot.d_state).store(client::slotWord(c.number, client::slotRequested),
                                   std::memory_order_release);
    if (!ring(ptail, c.slot)) {
        PYM_TRACE(1, label, pymSource, "the server's doorbell cannot be rung");
        client::setLastError("the server cannot be told of the call");
        if (withdraw(slot, c.number))
            return -1;
    }
    return awaitAnswer(ptail, c, c.number, pipcParms);
}

int Pym::lock() {
    if (!s_pmutex) {
        PYM_TRACE(1, "Pym::lock()", pymSource, "wait failed for semaphore.  rc = %d", -1);
        client::setLastError("not connected to a server: initialize has not succeeded");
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
