// norvanepym/pym_server.h - what the server host norvanepym.exe and the library itself use
// beside the client API: the request block and the IPC area formats, and the library's own
// semaphores laid into the area. Applications need none of it (norvanepym/pym.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "norvanepym/pym.h"

// ---------------------------------------------------------------------------------------------
// The library's own semaphores, as pym.h's (same waits and answers).

using OruSemaphoreId = std::uint32_t;
enum OruSemaphoreState { OruSemOwned = 0, OruSemUnowned = 1 };

/// The library's own event; traces under component "sem" without the trace file lock.
/// Exactly its 32-bit handle, since it is laid into a word of the IPC area.
class OruEventSemaphore {
public:
    OruEventSemaphore();
    OruEventSemaphore(const char* baseName, const char* suffix);
    OruEventSemaphore(OruSemaphoreId id, int pid);
    ~OruEventSemaphore();
    OruEventSemaphore(const OruEventSemaphore&) = delete;
    OruEventSemaphore& operator=(const OruEventSemaphore&) = delete;
    int post();
    int reset();
    int wait(int milliSeconds);
    int close();
    OruSemaphoreId getSema4Id() const { return d_sema4Id; }

private:
    OruSemaphoreId d_sema4Id;
};

/// The library's own mutex; traces under component "sem" without the trace file lock.
/// Exactly its 32-bit handle, since it is laid into a word of the IPC area.
class OruMutexSemaphore {
public:
    OruMutexSemaphore();
    OruMutexSemaphore(const char* baseName, const char* suffix, OruSemaphoreState state);
    OruMutexSemaphore(OruSemaphoreId id, int pid);
    ~OruMutexSemaphore();
    OruMutexSemaphore(const OruMutexSemaphore&) = delete;
    OruMutexSemaphore& operator=(const OruMutexSemaphore&) = delete;
    /// -1 also when the mutex was abandoned; the calling thread then owns it (wasAbandoned()).
    int wait(int milliSeconds);
    int release();
    int close();
    OruSemaphoreId getSema4Id() const { return d_sema4Id; }
    /// As PymMutexSemaphore::wasAbandoned().
    static bool wasAbandoned();

private:
    OruSemaphoreId d_sema4Id;
};

static_assert(sizeof(OruEventSemaphore) == 4 && sizeof(OruMutexSemaphore) == 4);

// ---------------------------------------------------------------------------------------------
// The request block: one record that travels whole from client to server and back.
// Words holding server addresses are pointer-wide; sizes, pids, handles, times are 32-bit.
// On a 32-bit build the block is exactly 296 bytes (74 words).

using PymAddressWord = std::uintptr_t;  ///< an address valid in the server process only

/// Bytes of the name field, terminator included: a name, prefix or path has at most 259.
inline constexpr std::size_t pymNameFieldSize = 260;

struct PymIpcHeaderParms {  // shutdown, and the common start of every layout
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
};
struct PymAccessParms {  // op 0
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    PymAddressWord serverSharedMemorySegment;
    std::uint32_t sharedMemorySegmentSize;
    std::uint32_t sharedMemoryId;
    std::int32_t pid;
    std::int32_t status;
    std::int32_t hashIndex;
    PymAddressWord hashElement;
};
struct PymAllocateParms {  // op 1 allocate and op 2 attach
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    PymAddressWord serverSharedMemory;
    std::uint32_t sharedMemorySize;
    PymAddressWord serverSharedMemorySegment;
    std::uint32_t sharedMemorySegmentSize;
    std::uint32_t sharedMemoryId;
    std::int32_t pid;
    std::int32_t status;
};
struct PymCompleteParms {  // op 3
    std::int32_t op;
    std::int32_t rc;
    PymAddressWord serverSharedMemory;
    std::int32_t pid;  ///< the completing process: only a process using the region completes it
};
struct PymNamePidParms {  // op 13 startAllocations, op 5 finishAllocations
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    std::int32_t pid;
    std::int32_t status;
};
struct PymTimeoutParms {  // op 7 memoryTimeout, op 11 serverTimeout
    std::int32_t op;
    std::int32_t rc;
    std::int32_t timeout;
};
struct PymQueryParms {  // op 8
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    PymAddressWord serverSharedMemory;
    std::uint32_t sharedMemorySize;
    PymAddressWord serverSharedMemorySegment;
    std::int32_t pid;
    std::int32_t clientCount;
    std::int32_t status;
};
struct PymReleaseParms {  // op 9 release, op 10 releaseNow
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    PymAddressWord serverSharedMemory;
    std::int32_t pid;
};
struct PymServerPidParms {  // op 6 initialize, op 15 waitForTermination
    /// newClientMark's value for newClientPid p: p ^ freshMark.
    static constexpr std::uint32_t freshMark = 0x50594E43u;  // "PYNC"
    std::int32_t op;
    std::int32_t rc;
    std::int32_t serverPid;
    /// initialize, beside the specified words, which give these no meaning: a copy of the
    /// library that has just connected (loaded anew, or reconnected) sends its pid here and
    /// pid ^ freshMark in newClientMark. The server then drops what it recorded of that process
    /// (an earlier copy's holdings, whose mappings went with that copy), so that every segment
    /// is handed out with its mapping anew. Any other contents mean nothing.
    std::int32_t newClientPid;
    std::uint32_t newClientMark;
};
/// op 17 remove. In: the name (or prefix), isPrefix (0: exactly this name; 1: every name that
/// starts with it), pid. Out: rc 0 when at least one name was removed, -1 when none was there;
/// count, the names removed.
struct PymRemoveParms {
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    std::int32_t isPrefix;
    std::int32_t pid;
    std::int32_t count;
};
/// op 18 waitFor: attach's words (op 2), and what the wait needs in two words that only the
/// answer overwrites. In: name, pid, timeout (overlays sharedMemorySize: milliseconds, -1 no
/// limit), flags (overlays sharedMemorySegmentSize: Pym::waitWhileMissing). The server answers
/// when the region is complete (status 2, rc 0, attached as by attach), is removed or given up
/// by its allocator (status 0), or the time-out passes (status 1, or 0 when there is still no
/// such name); rc -1 without an address. Until then the request stays taken in its slot.
struct PymWaitParms {
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    PymAddressWord serverSharedMemory;
    union {
        std::uint32_t sharedMemorySize;
        std::int32_t timeout;
    };
    PymAddressWord serverSharedMemorySegment;
    union {
        std::uint32_t sharedMemorySegmentSize;
        std::uint32_t flags;
    };
    std::uint32_t sharedMemoryId;
    std::int32_t pid;
    std::int32_t status;
};
/// op 16 listing, written in slices so that the server serves other clients between them. In:
/// the path (name) of the new file to write. Out: rc 0 when the listing is written whole, -1
/// when it failed, 1 when more is to be written: then `listing` numbers it and `listingMark`
/// is listing ^ continueMark, and the client asks again with the block as answered, which
/// writes the next slice. A block whose two words do not match so starts a new listing.
struct PymListingParms {
    static constexpr std::uint32_t continueMark = 0x4C53544Eu;  // "LSTN"
    std::int32_t op;
    std::int32_t rc;
    char name[pymNameFieldSize];
    std::uint32_t listing;
    std::uint32_t listingMark;
};

/// The request and reply block: a union of the layouts above, which share op and rc (and name
/// where they carry text). The dump request (op 4) uses the header layout's name as its path.
class PymAllIpcParms {
public:
    /// Operation codes (op). 12 is not assigned.
    enum Op : std::int32_t {
        opAccess = 0,
        opAllocate = 1,
        opAttach = 2,
        opComplete = 3,
        opDump = 4,
        opFinishAllocations = 5,
        opInitialize = 6,
        opMemoryTimeout = 7,
        opQuery = 8,
        opRelease = 9,
        opReleaseNow = 10,
        opServerTimeout = 11,
        opStartAllocations = 13,
        opShutdown = 14,
        opWaitForTermination = 15,
        /// Beside the codes above: the server writes a listing for tools to the new file that
        /// name holds, a slice per request (PymListingParms, Pym::listing).
        opListing = 16,
        /// Removes a name, or every name under a prefix (PymRemoveParms, Pym::remove).
        opRemove = 17,
        /// Attaches a region once it is complete; answered only then, when the wait ends
        /// otherwise, or at its time-out (PymWaitParms, Pym::waitFor).
        opWaitFor = 18,
    };
    static constexpr std::size_t words = (sizeof(void*) == 4) ? 74 : 78;
    union {
        PymIpcHeaderParms header;
        PymAccessParms access;
        PymAllocateParms allocate;  ///< also attach
        PymCompleteParms complete;
        PymNamePidParms names;
        PymTimeoutParms timeout;
        PymQueryParms query;
        PymReleaseParms release;
        PymServerPidParms serverPid;
        PymRemoveParms remove;
        PymWaitParms wait;
        PymListingParms listing;
        std::uint32_t word[words];
    };
};
static_assert(sizeof(PymAllIpcParms) == PymAllIpcParms::words * 4);
#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit build is the specified wire format: 74 words, every field at its fixed byte.
static_assert(sizeof(PymAllIpcParms) == 296, "the request block is 74 words");
static_assert(offsetof(PymIpcHeaderParms, op) == 0 && offsetof(PymIpcHeaderParms, rc) == 4 &&
              offsetof(PymIpcHeaderParms, name) == 8);
static_assert(offsetof(PymAccessParms, rc) == 4 && offsetof(PymAccessParms, name) == 8 &&
              offsetof(PymAccessParms, serverSharedMemorySegment) == 268 &&
              offsetof(PymAccessParms, sharedMemorySegmentSize) == 272 &&
              offsetof(PymAccessParms, sharedMemoryId) == 276 &&
              offsetof(PymAccessParms, pid) == 280 && offsetof(PymAccessParms, status) == 284 &&
              offsetof(PymAccessParms, hashIndex) == 288 &&
              offsetof(PymAccessParms, hashElement) == 292 && sizeof(PymAccessParms) == 296);
static_assert(offsetof(PymAllocateParms, rc) == 4 && offsetof(PymAllocateParms, name) == 8 &&
              offsetof(PymAllocateParms, serverSharedMemory) == 268 &&
              offsetof(PymAllocateParms, sharedMemorySize) == 272 &&
              offsetof(PymAllocateParms, serverSharedMemorySegment) == 276 &&
              offsetof(PymAllocateParms, sharedMemorySegmentSize) == 280 &&
              offsetof(PymAllocateParms, sharedMemoryId) == 284 &&
              offsetof(PymAllocateParms, pid) == 288 && offsetof(PymAllocateParms, status) == 292 &&
              sizeof(PymAllocateParms) == 296);
static_assert(offsetof(PymCompleteParms, rc) == 4 &&
              offsetof(PymCompleteParms, serverSharedMemory) == 8 &&
              offsetof(PymCompleteParms, pid) == 12);
static_assert(offsetof(PymNamePidParms, rc) == 4 && offsetof(PymNamePidParms, name) == 8 &&
              offsetof(PymNamePidParms, pid) == 268 && offsetof(PymNamePidParms, status) == 272);
static_assert(offsetof(PymTimeoutParms, rc) == 4 && offsetof(PymTimeoutParms, timeout) == 8);
static_assert(offsetof(PymQueryParms, rc) == 4 && offsetof(PymQueryParms, name) == 8 &&
              offsetof(PymQueryParms, serverSharedMemory) == 268 &&
              offsetof(PymQueryParms, sharedMemorySize) == 272 &&
              offsetof(PymQueryParms, serverSharedMemorySegment) == 276 &&
              offsetof(PymQueryParms, pid) == 280 && offsetof(PymQueryParms, clientCount) == 284 &&
              offsetof(PymQueryParms, status) == 288);
static_assert(offsetof(PymReleaseParms, rc) == 4 && offsetof(PymReleaseParms, name) == 8 &&
              offsetof(PymReleaseParms, serverSharedMemory) == 268 &&
              offsetof(PymReleaseParms, pid) == 272);
static_assert(offsetof(PymServerPidParms, rc) == 4 && offsetof(PymServerPidParms, serverPid) == 8 &&
              offsetof(PymServerPidParms, newClientPid) == 12 &&
              offsetof(PymServerPidParms, newClientMark) == 16);
static_assert(offsetof(PymRemoveParms, name) == 8 && offsetof(PymRemoveParms, isPrefix) == 268 &&
              offsetof(PymRemoveParms, pid) == 272 && offsetof(PymRemoveParms, count) == 276);
static_assert(offsetof(PymWaitParms, serverSharedMemory) == 268 &&
              offsetof(PymWaitParms, timeout) == 272 &&
              offsetof(PymWaitParms, serverSharedMemorySegment) == 276 &&
              offsetof(PymWaitParms, flags) == 280 && offsetof(PymWaitParms, sharedMemoryId) == 284 &&
              offsetof(PymWaitParms, pid) == 288 && offsetof(PymWaitParms, status) == 292 &&
              sizeof(PymWaitParms) == 296);
static_assert(offsetof(PymListingParms, name) == 8 && offsetof(PymListingParms, listing) == 268 &&
              offsetof(PymListingParms, listingMark) == 272);
#endif
static_assert(sizeof(PymWaitParms) <= sizeof(PymAllIpcParms) &&
              offsetof(PymWaitParms, status) == offsetof(PymAllocateParms, status));

// ---------------------------------------------------------------------------------------------
// The IPC area: one named segment, built by the server. Its semaphore words are handles valid in
// the server process; clients adopt them by (handle, d_serverPid). This head is 312 bytes on a
// 32-bit build; the request slots of every client follow it (src/channel/pym_ipc_layout.h).

class PymIpcMemory {
public:
    std::int32_t d_serverPid;
    OruMutexSemaphore d_mutex;
    OruEventSemaphore d_callEvent;
    OruEventSemaphore d_returnEvent;
    PymAllIpcParms d_parms;

    /// Server: waits for a request at most the server time-out; 0 with the request copied into
    /// *pipcParms, 1 when the time-out passed first.
    PYM_API int recvCall(PymAllIpcParms* pipcParms);
    /// Server: copies the answer into the slot it came from and wakes that client; 0.
    PYM_API int retCall(PymAllIpcParms* pipcParms);
    /// Client, under Pym::lock: one exchange through this process's slot; 0, or -1 when the
    /// server ended, took no request within the request time-out, or a step failed.
    int sendCall(PymAllIpcParms* pipcParms);
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PymIpcMemory) == 312, "the IPC area is 312 bytes");
#endif
