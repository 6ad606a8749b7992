// pym_ipc_layout.h - the layout of the IPC area: its head, and the request slots that follow it.
//
// Each connected client process owns one slot and makes its requests there, so no lock is held
// across processes while a client waits: a client stopped anywhere in a call holds back only its
// own slot. The one server thread serves the slots in turn.
//
// Layout of the IPC area (32-bit build; 64-bit words where the head's block has address words):
//
//   offset  size  field
//   0       312   PymIpcMemory: d_serverPid, d_mutex, d_callEvent, d_returnEvent, d_parms
//   312     8     (unused, so that the tail starts on a cache line)
//   320     4     ChannelTail::d_magic          tailMagic once the server has built the tail
//   324     4     ChannelTail::d_slotCount      slotCount
//   328     4     ChannelTail::d_serverPid      copy of the head's server pid
//   332     4     ChannelTail::d_serverPidCheck its complement, so a stray write shows
//   336     12    ChannelTail::d_handles[3]     copies of the head's mutex, call event and
//                                               return event handles
//   348     4     ChannelTail::d_serverSleeps   1 while the server sleeps waiting for requests
//   352     4     ChannelTail::d_pageCount      pages of further slots the server has added
//   356     4     ChannelTail::d_firstPage      the first page's segment, a handle valid in the
//                                               server (0: none yet)
//   360     4     ChannelTail::d_pageWanted     a client that found no free slot writes here the
//                                               page count it waits for
//   364     4     ChannelTail::d_pageRefused    1 when the server could not add the last page
//                                               asked for (no memory)
//   368     4     ChannelTail::d_progress       advanced (wrapping) while the server answers, at
//                                               most every few microseconds: a spinning client
//                                               watches it to tell a busy server from an idle one
//   372     4     ChannelTail::d_readyPages     one bit per 32nd page: bit k % 32 "a request may
//                                               wait in page k" (the tail's own slots are page
//                                               0); a client sets its page's bit after its
//                                               ready bit, only when it is clear
//   376     4     ChannelTail::d_serverCpu      1 + the CPU the server last went to sleep on (0:
//                                               not known): a client that runs elsewhere may
//                                               watch for the answer of the server it wakes,
//                                               one that shares it sleeps at once
//   380     4     (unused)
//   384     16    ChannelTail::d_ready[4]       one bit per slot: "a request may wait here"
//   400     48    (unused)
//   448     4     ChannelTail::d_answers        answers the server has given (wraps), for tools
//                                               and benchmarks: no client reads it, so its line
//                                               stays with the server
//   452     16    ChannelTail::d_atCeiling[4]   one bit per slot: the allocate answered last in
//                                               the slot found no room only because of the
//                                               memory ceiling (the block cannot say so)
//   468     44    ChannelTail::d_shutdown       the shutdown desk: words that mean the same to a
//                                               server and a tool of either width (below)
//   512     320*N ChannelTail::d_slots[N]       N = slotCount request slots of 320 bytes (384 on
//                                               64-bit builds):
//                   +0  4    d_state      the slot's state word (below), a futex word
//                   +4  4    d_check      requestCheck of the request the client wrote, written
//                                         just before the state word, on the same line
//                   +8  296  d_parms      the request, then the answer (312 on 64-bit builds)
//                   +304 4   d_ownerPid   pid of the owning client process, 0 when free (+320
//                                         on 64-bit builds); written at a claim only, so its
//                                         line stays in the caches of both sides
//                   +308 12  (unused; 60 on 64-bit builds)
//
// The shutdown desk: the one request that a process of the other width may make. Its words
// are 32-bit and the tail's layout is the same in both widths, so a tool of either width finds
// them (at the other width's tail offset when the server is of the other width):
//
//   +0   4    ShutdownDesk::d_open       deskOpen: the server looks at the desk (a server
//                                        without it never answers, so an asker stops at once)
//   +4   4    ShutdownDesk::d_askerPid   the asking process; it claims the desk by changing 0
//                                        to its pid and gives it back with 0
//   +8   4    ShutdownDesk::d_ask        the ask: (number << 1) | 1 for --force; 0 none
//   +12  4    ShutdownDesk::d_askCheck   askCheckOf(pid, ask), written before the ask
//   +16  4    ShutdownDesk::d_answeredAsk  the ask the server answered, written last
//   +20  4    ShutdownDesk::d_result     shutdownEnding or shutdownRefused
//   +24  4    ShutdownDesk::d_holderCount  refused: how many live processes hold regions
//   +28  16   ShutdownDesk::d_holders[4] the first of them, lowest pid first
//
// The asker rings the doorbell (the call event, duplicated from the server). The server looks
// at each new ask once, as it takes requests: without --force it refuses while live processes
// hold regions, as a same-width tool does; otherwise it serves a shutdown request as any
// client's and answers the desk before it ends. A forged ask makes it do only what any client's
// shutdown request could.
//
// Pages: with every slot owned, a client asks for one more page (d_pageWanted, then the
// doorbell), and the server adds it when every slot indeed has a running owner: an unnamed
// segment of a page head and slotCount slots, linked from the tail (d_firstPage) and from
// page to page (d_next), so the number of clients is bounded by memory only. Page k's slots are
// slots k * slotCount to k * slotCount + slotCount - 1; the tail's own slots are page 0. A client
// maps the pages up to its own by duplicating their segments from the server, and believes a
// page only when its head names its number and the server:
//
//   offset  size  field
//   0       4     SlotPage::d_magic             pageMagic
//   4       4     SlotPage::d_index             the page's number, 1 for the first
//   8       4     SlotPage::d_serverPid         the server that added it
//   12      4     SlotPage::d_slotCount         slotCount
//   16      4     SlotPage::d_next              the next page's segment (handle in the server), 0
//   20      16    SlotPage::d_atCeiling[4]      as the tail's, for this page's slots
//   36      28    (unused)
//   64      16    SlotPage::d_ready[4]          one bit per slot of this page
//   80      48    (unused)
//   128     320*N SlotPage::d_slots[N]          as in the tail (384*N on 64-bit builds)
//
// A page costs 41,088 bytes of shared memory (49,280 on 64-bit builds) (the server's one view, and each client's view of
// the pages up to its own) and about 700 bytes a slot of the server's heap (its record keeps
// the last answer and a kept wait).
//
// The words that clients and the server write often (the ready bits, the answer count, each
// slot) lie on cache lines of their own, so that one client's request does not slow another's.
//
// The state word: bits 0-2 the state, bit 3 "the client sleeps on the word", bits 4-31 the
// request number the client gave the request it holds. States: free, idle (owned, no request),
// requested, taken (the server is serving it), answered, refused (the server does not know the
// writer as the slot's owner, and did nothing), abandoned (the client gave up on a request the
// server had taken). Only the owner moves idle/answered/refused to requested, requested to idle
// (a withdrawal) and taken to abandoned; only the server moves requested to taken or refused,
// taken to answered, and abandoned to idle. The head's events stay: the call event is the
// server's doorbell, the mutex proves which process is the server; the head's block carries no
// requests.
//
// Claiming a slot: a client sets a free slot's owner word to its pid, takes the lock on byte
// claimLockOffset(i) of the segment that holds slot i of its set (the area's for the tail's
// slots, the page's own for a page's), then sends a claim (an initialize request) and holds the
// lock until it is answered. The server asks the system who holds that lock: only the process
// the owner word names can, so only then does it record that pid as the slot's owner. Where the system does not tell a lock's holder, the claim's word
// claimProofWord is instead the handle of an unnamed segment of the claimer's own that holds a
// SlotProof naming the slot, which the server duplicates from the pid the owner word names. (A
// proof is not used where the lock can tell: any process that shares a segment with the
// claimer can write a proof's bytes into it.) The server serves no other request in a slot
// without a recorded owner, acts for the recorded owner whatever pid a request names, puts its
// owner word back, and clears an owner word that no proved claim followed within half a second.
// A request goes again under its own number after a refusal (asked again as it stands first,
// then after its claim was proved anew), and the server answers a number it carried out from its
// record: a "refused" that another process writes over a request being served makes it run
// once. A copy of the library gives its slot back as it is unloaded (an initialize marked with
// leaveMark); the server frees it. The check word beside each request (requestCheck) lets the
// server refuse a request changed in the slot before it read it.
//
// Everything here can be spoiled by any client: the server trusts its own records, and a client
// checks the words against what it holds itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "norvanepym/pym_server.h"

namespace pym::channel {

/// Request slots in the IPC area's tail, and in each page of slots the server adds.
inline constexpr int slotCount = 128;
inline constexpr std::uint32_t tailMagic = 0x50594D43u;  // "PYMC"
inline constexpr std::uint32_t pageMagic = 0x50594D50u;  // "PYMP"

enum SlotState : std::uint32_t { slotFree = 0, slotIdle = 1, slotRequested = 2, slotTaken = 3,
                                 slotAnswered = 4, slotRefused = 5, slotAbandoned = 6 };
inline constexpr std::uint32_t slotStateMask = 7;
inline constexpr std::uint32_t slotSleeperBit = 8;
inline constexpr int requestNumberShift = 4;

/// The state word for request number `number` in `state`.
constexpr std::uint32_t slotWord(std::uint32_t number, SlotState state) {
    return (number << requestNumberShift) | state;
}
constexpr std::uint32_t requestNumberOf(std::uint32_t word) {
    return word >> requestNumberShift;
}
constexpr std::uint32_t stateOf(std::uint32_t word) {
    return word & slotStateMask;
}

/// The word of a claim request (op initialize) that holds the handle of the claimer's proof: past
/// the words an initialize gives a meaning.
inline constexpr std::size_t claimProofWord = 6;
static_assert(claimProofWord * sizeof(std::uint32_t) >= sizeof(PymServerPidParms));
inline constexpr std::uint32_t proofMagic = 0x50594D4Bu;  // "PYMK"
/// The word of a claim that marks it as one: claimMark for a slot the claimer has just taken
/// (its numbering starts anew: the server starts the slot's record anew), renewMark for the
/// claim that its owner proves anew after a refusal, which the server answers at once, leaving
/// the record of the owner's last request as it was, so that the request it then sends again
/// under its own number is answered from that record when it was carried out already.
inline constexpr std::size_t claimMarkWord = 7;
inline constexpr std::uint32_t claimMark = 0x50594D52u;  // "PYMR"
inline constexpr std::uint32_t renewMark = 0x50594D4Eu;  // "PYMN"
static_assert(claimMarkWord > claimProofWord);
/// In the same word of an initialize: the copy of the library that sends it gives its slot back
/// (it is being unloaded). Sent by the slot's owner and not waited for; the server forgets the
/// slot and frees it.
inline constexpr std::uint32_t leaveMark = 0x50594D4Cu;  // "PYML"
/// The byte whose lock a claimer of slot `index` of a set holds, in the segment that holds the
/// set: past the bytes the object files' own locks use. A page's segment has no name, and so
/// none of the holder locks that every process holding the area has on it: a claim lock there
/// is taken and found without walking past thousands of those.
constexpr std::uint64_t claimLockOffset(int index) {
    return (std::uint64_t{1} << 16) + static_cast<std::uint64_t>(index);
}

/// What a claimer's proof segment holds: that process `clientPid` claims slot `slot` of the
/// channel of server `serverPid`.
struct SlotProof {
    std::uint32_t d_magic;
    std::uint32_t d_slot;
    std::int32_t d_clientPid;
    std::int32_t d_serverPid;
};

inline constexpr std::size_t cacheLine = 64;
/// Bytes of a slot: five cache lines on 32-bit builds, six on 64-bit ones (whose request block
/// is 16 bytes longer).
inline constexpr std::size_t slotBytes = sizeof(void*) == 4 ? 320 : 384;
inline constexpr std::size_t otherWidthSlotBytes = 320 + 384 - slotBytes;

struct ChannelSlot {
    std::uint32_t d_state;
    std::uint32_t d_check;  ///< requestCheck of the request the client wrote last
    PymAllIpcParms d_parms;
    std::int32_t d_ownerPid;
    unsigned char d_unused[slotBytes - 12 - sizeof(PymAllIpcParms)];
};
static_assert(offsetof(ChannelSlot, d_parms) == 8 &&
              offsetof(ChannelSlot, d_ownerPid) == 8 + sizeof(PymAllIpcParms));

/// Whether request `op` carries a name (the header's name field).
constexpr bool isNamedOp(std::int32_t op) {
    switch (op) {
        case PymAllIpcParms::opAccess:
        case PymAllIpcParms::opAllocate:
        case PymAllIpcParms::opAttach:
        case PymAllIpcParms::opDump:
        case PymAllIpcParms::opFinishAllocations:
        case PymAllIpcParms::opQuery:
        case PymAllIpcParms::opRelease:
        case PymAllIpcParms::opReleaseNow:
        case PymAllIpcParms::opStartAllocations:
        case PymAllIpcParms::opListing:
        case PymAllIpcParms::opRemove:
        case PymAllIpcParms::opWaitFor:
            return true;
        default:
            return false;
    }
}

/// The end of the bytes that request `op` gives a meaning (its layout's size).
constexpr std::size_t usedEnd(std::int32_t op) {
    switch (op) {
        case PymAllIpcParms::opAccess: return sizeof(PymAccessParms);
        case PymAllIpcParms::opAllocate:
        case PymAllIpcParms::opAttach: return sizeof(PymAllocateParms);
        case PymAllIpcParms::opComplete: return sizeof(PymCompleteParms);
        case PymAllIpcParms::opDump:
        case PymAllIpcParms::opListing: return sizeof(PymIpcHeaderParms);
        case PymAllIpcParms::opFinishAllocations:
        case PymAllIpcParms::opStartAllocations: return sizeof(PymNamePidParms);
        case PymAllIpcParms::opInitialize:  // a claim's words too
        case PymAllIpcParms::opWaitForTermination: return 4 * (claimMarkWord + 1);
        case PymAllIpcParms::opMemoryTimeout:
        case PymAllIpcParms::opServerTimeout: return sizeof(PymTimeoutParms);
        case PymAllIpcParms::opQuery: return sizeof(PymQueryParms);
        case PymAllIpcParms::opRelease:
        case PymAllIpcParms::opReleaseNow: return sizeof(PymReleaseParms);
        case PymAllIpcParms::opRemove: return sizeof(PymRemoveParms);
        case PymAllIpcParms::opWaitFor: return sizeof(PymWaitParms);
        default: return 8;  // op and rc
    }
}
static_assert(4 * (claimMarkWord + 1) >= sizeof(PymServerPidParms));

/// The check word of request `parms`, over the bytes its op gives a meaning (a name up to its
/// terminator; in whole words of the build's width, so a few bytes beside them count too): the
/// client writes it beside the request, the server serves no request whose bytes do not match
/// it, so a block changed by a stray or careless write between the two is refused, not carried
/// out as changed. Cheap on purpose (a weighted sum of words): it is computed on both sides of
/// every request. It stops no determined forger, who can compute it as well.
inline std::uint32_t requestCheck(const PymAllIpcParms& parms) {
    using Word = std::uintptr_t;
    constexpr std::size_t step = sizeof(Word);
    constexpr Word ones = ~Word{0} / 255;  // 0x0101...
    const auto* bytes = reinterpret_cast<const unsigned char*>(parms.word);
    const std::int32_t op = parms.header.op;
    Word sum = 0x50594D57u;  // "PYMW"
    auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; i += step) {
            Word word;
            std::memcpy(&word, bytes + i, step);
            sum += word * static_cast<Word>(2 * i + 1);
        }
    };
    const std::size_t end = (usedEnd(op) + step - 1) / step * step;
    if (isNamedOp(op)) {
        // The name's words up to the one that holds its terminator, then the words behind the
        // name field.
        constexpr std::size_t nameAt = offsetof(PymIpcHeaderParms, name);
        constexpr std::size_t fieldsAt = (nameAt + pymNameFieldSize) / step * step;
        add(0, nameAt);
        for (std::size_t i = nameAt; i < fieldsAt; i += step) {
            Word word;
            std::memcpy(&word, bytes + i, step);
            sum += word * static_cast<Word>(2 * i + 1);
            if ((word - ones) & ~word & (ones << 7))
                break;  // a zero byte: the terminator
        }
        add(fieldsAt, end);
    } else {
        add(0, end);
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum) ^
                                      (static_cast<std::uint64_t>(sum) >> 32));
}
static_assert(offsetof(PymIpcHeaderParms, name) % sizeof(std::uintptr_t) == 0 &&
              sizeof(PymAllIpcParms) % sizeof(std::uintptr_t) == 0);

/// Writes the check word of the request that slot's block holds.
inline void sealRequest(ChannelSlot& slot) {
    std::atomic_ref<std::uint32_t>(slot.d_check)
        .store(requestCheck(slot.d_parms), std::memory_order_relaxed);
}

inline constexpr std::uint32_t askForceBit = 1;
inline constexpr int askHolderWords = 4;
inline constexpr std::uint32_t deskOpen = 0x50594D44u;  // "PYMD
enum ShutdownResult : std::uint32_t { shutdownEnding = 1, shutdownRefused = 2 };

/// The check word of an ask by process `pid`: a torn or half-written ask does not match it.
constexpr std::uint32_t askCheckOf(std::int32_t pid, std::uint32_t ask) {
    return static_cast<std::uint32_t>(pid) ^ ask ^ 0x50594D53u;  // "PYMS"
}

struct ShutdownDesk {
    std::uint32_t d_open;
    std::int32_t d_askerPid;
    std::uint32_t d_ask;
    std::uint32_t d_askCheck;
    std::uint32_t d_answeredAsk;
    std::uint32_t d_result;
    std::int32_t d_holderCount;
    std::int32_t d_holders[askHolderWords];
};
static_assert(sizeof(ShutdownDesk) == 44);

struct ChannelTail {
    std::uint32_t d_magic;
    std::uint32_t d_slotCount;
    std::int32_t d_serverPid;
    std::int32_t d_serverPidCheck;
    std::uint32_t d_handles[3];
    std::uint32_t d_serverSleeps;
    std::uint32_t d_pageCount;
    std::uint32_t d_firstPage;
    std::uint32_t d_pageWanted;
    std::uint32_t d_pageRefused;
    std::uint32_t d_progress;
    std::uint32_t d_readyPages;
    std::uint32_t d_serverCpu;
    unsigned char d_unused1[cacheLine - 60];
    std::uint32_t d_ready[(slotCount + 31) / 32];
    unsigned char d_unused2[cacheLine - 4 * ((slotCount + 31) / 32)];
    std::uint32_t d_answers;
    std::uint32_t d_atCeiling[(slotCount + 31) / 32];
    ShutdownDesk d_shutdown;
    ChannelSlot d_slots[slotCount];
};
static_assert(sizeof(ChannelSlot) == slotBytes && offsetof(ChannelTail, d_ready) == cacheLine &&
              offsetof(ChannelTail, d_serverCpu) == 56 &&
              offsetof(ChannelTail, d_answers) == 2 * cacheLine &&
              offsetof(ChannelTail, d_atCeiling) == 2 * cacheLine + 4 &&
              offsetof(ChannelTail, d_shutdown) == 2 * cacheLine + 20 &&
              offsetof(ChannelTail, d_slots) == 3 * cacheLine);

struct SlotPage {
    std::uint32_t d_magic;
    std::uint32_t d_index;
    std::int32_t d_serverPid;
    std::uint32_t d_slotCount;
    std::uint32_t d_next;
    std::uint32_t d_atCeiling[(slotCount + 31) / 32];
    unsigned char d_unused1[cacheLine - 20 - 4 * ((slotCount + 31) / 32)];
    std::uint32_t d_ready[(slotCount + 31) / 32];
    unsigned char d_unused2[cacheLine - 4 * ((slotCount + 31) / 32)];
    ChannelSlot d_slots[slotCount];
};
static_assert(offsetof(SlotPage, d_ready) == cacheLine &&
              offsetof(SlotPage, d_slots) == 2 * cacheLine &&
              sizeof(SlotPage) == 2 * cacheLine + slotCount * slotBytes);
static_assert(offsetof(ChannelTail, d_pageCount) == 32 && offsetof(ChannelTail, d_pageRefused) == 44 &&
              offsetof(ChannelTail, d_progress) == 48 && offsetof(ChannelTail, d_readyPages) == 52);
/// Pages that share a bit of ChannelTail::d_readyPages: page k has bit k % readyPageGroups.
inline constexpr int readyPageGroups = 32;
constexpr std::uint32_t readyPageBit(int page) {
    return 1u << (page % readyPageGroups);
}

/// Where the tail starts in the area: behind the head, on the next cache line.
inline constexpr std::size_t tailOffset = (sizeof(PymIpcMemory) + cacheLine - 1) / cacheLine * cacheLine;
/// Bytes of the whole IPC area.
inline constexpr std::size_t areaSize = tailOffset + sizeof(ChannelTail);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(tailOffset == 320 && offsetof(ChannelTail, d_slots) == 192,
              "the documented layout of the IPC area's tail");
#else
static_assert(tailOffset == 384, "a 64-bit head holds a request block of 78 words");
#endif

/// This build's width in bits, and the other one's. A server of the other width lays out a head
/// of the other size (its request block's address words have its width), so its tail starts at
/// the other width's offset: 320 on 32-bit builds, 384 on 64-bit ones.
inline constexpr int ownWidth = sizeof(void*) == 8 ? 64 : 32;
inline constexpr int otherWidth = 96 - ownWidth;
inline constexpr std::size_t otherWidthTailOffset = ownWidth == 64 ? 320 : 384;
/// Bytes of an IPC area that a server of the other width builds (its slots are of its width).
inline constexpr std::size_t otherWidthAreaSize =
    otherWidthTailOffset + offsetof(ChannelTail, d_slots) + slotCount * otherWidthSlotBytes;
/// Whether the area, which must be mapped for at least the smaller of areaSize and
/// otherWidthAreaSize, was built by a server of the other width: a whole tail stands at the
/// other width's offset and none at this build's. A hint only (any process can write the
/// words): it names the reason of a refusal, it grants nothing.
bool isOtherWidthArea(const PymIpcMemory* parea);

inline ChannelTail* tailOf(PymIpcMemory* parea) {
    return reinterpret_cast<ChannelTail*>(reinterpret_cast<unsigned char*>(parea) + tailOffset);
}
inline const ChannelTail* tailOf(const PymIpcMemory* parea) {
    return reinterpret_cast<const ChannelTail*>(reinterpret_cast<const unsigned char*>(parea) +
                                                tailOffset);
}

/// The server pid the area names: the head's, or the tail's copy when the head's is spoiled and
/// the copy is whole. 0 when neither can be read.
int namedServerPid(const PymIpcMemory* parea);
/// The head's handle `which` (0 mutex, 1 call event, 2 return event); with `isCopy`, the tail's
/// copy of it, or 0 when the tail is not whole or names a server other than `pid`. A reader
/// tries the head's first and the copy when the head's cannot be adopted.
std::uint32_t namedHandle(const PymIpcMemory* parea, int which, int pid, bool isCopy);

/// The 32-bit handle word of a semaphore laid into the head.
inline std::uint32_t handleWord(const void* psemaphore) {
    std::uint32_t word;
    std::memcpy(&word, psemaphore, sizeof word);
    return word;
}
inline void setHandleWord(void* psemaphore, std::uint32_t word) {
    std::memcpy(psemaphore, &word, sizeof word);
}

/// A word of the area, which other processes read and write at the same time.
template <class T>
std::atomic_ref<T> atomicWord(T& word) {
    return std::atomic_ref<T>(word);
}

/// Whether `parms` is a claim (an initialize marked as one), and one that its owner renews.
inline bool isClaim(const PymAllIpcParms& parms) {
    return parms.header.op == PymAllIpcParms::opInitialize &&
           (parms.word[claimMarkWord] == claimMark || parms.word[claimMarkWord] == renewMark);
}
inline bool isRenewal(const PymAllIpcParms& parms) {
    return parms.header.op == PymAllIpcParms::opInitialize &&
           parms.word[claimMarkWord] == renewMark;
}

/// Whether `parms` gives its slot back (an initialize marked so).
inline bool isLeave(const PymAllIpcParms& parms) {
    return parms.header.op == PymAllIpcParms::opInitialize &&
           parms.word[claimMarkWord] == leaveMark;
}

/// Copies a whole request block (to or from a slot).
inline void copyBlock(PymAllIpcParms* pto, const PymAllIpcParms* pfrom) {
    std::memcpy(pto->word, pfrom->word, sizeof pto->word);
}

/// The request block in a slot is written and read line by line of the slot: a line left as
/// it was stays in the caches of both sides instead of travelling to the writer and back to the
/// reader (most of a request's name; most of an answer's block). `blockLineEnd` gives the end
/// (a byte offset into the block) of the slot line that holds byte `offset` of the block.
inline constexpr std::size_t blockOffsetInSlot = 8;  // behind d_state and d_ownerPid
constexpr std::size_t blockLineEnd(std::size_t offset) {
    const std::size_t end = (offset + blockOffsetInSlot) / cacheLine * cacheLine + cacheLine -
                            blockOffsetInSlot;
    return end < sizeof(PymAllIpcParms) ? end : sizeof(PymAllIpcParms);
}

/// Whether `bytes` bytes (a multiple of 8) at `a` and `b` differ.
inline bool differs(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
    std::uint64_t difference = 0;
    for (std::size_t i = 0; i < bytes; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        difference |= x ^ y;
    }
    return difference != 0;
}

/// Writes into a slot's block the lines of `block` that differ from `was`, what the slot's
/// block holds (or held when it was read).
inline void writeChangedLines(PymAllIpcParms* pslotBlock, const PymAllIpcParms& was,
                              const PymAllIpcParms& block) {
    auto* pto = reinterpret_cast<unsigned char*>(pslotBlock->word);
    const auto* pwas = reinterpret_cast<const unsigned char*>(was.word);
    const auto* pfrom = reinterpret_cast<const unsigned char*>(block.word);
    for (std::size_t offset = 0; offset < sizeof(PymAllIpcParms);) {
        const std::size_t end = blockLineEnd(offset);
        if (differs(pwas + offset, pfrom + offset, end - offset))
            std::memcpy(pto + offset, pfrom + offset, end - offset);
        offset = end;
    }
}
static_assert(blockLineEnd(0) == 56 && blockLineEnd(56) == 120 &&
              blockLineEnd(248) == sizeof(PymAllIpcParms) && sizeof(PymAllIpcParms) % 8 == 0);

using Clock = std::chrono::steady_clock;
inline int elapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace pym::channel
