// norvanepym/pym.h - everything the library (libnorvanepym.so, norvanepym.dll) exports.
//
// Applications call the client halves of class Pym: Pym::initialize first, then allocate,
// attach, query, access, complete and release named regions of shared memory. The server host
// norvanepym.exe calls the server halves (the overloads taking a PymAllIpcParms*) in its loop.
// Also here: the request block and the IPC area formats, the exported semaphore classes, the
// memory-manager log and the registration entry points.
#pragma once

#include <cstddef>
#include <cstdint>

/// Marks what the shared library exports; everything else in it is hidden. On Windows the
/// library's own sources export it and its users import it from norvanepym.dll.
#if defined(_WIN32)
#if defined(PYM_BUILDING_LIBRARY)
#define PYM_API __declspec(dllexport)
#else
#define PYM_API __declspec(dllimport)
#endif
#else
#define PYM_API __attribute__((visibility("default")))
#endif

/// Lets the compiler check the arguments of a printf-like function: `f` is the position of the
/// format, `a` that of its first argument. MinGW's C++ runtime links the C99 printf family.
#if defined(__MINGW32__)
#define PYM_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define PYM_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define PYM_PRINTF_FORMAT(f, a)
#endif

class PymAllIpcParms;

// ---------------------------------------------------------------------------------------------
// Semaphores. A semaphore object holds one handle, valid only in the process that holds it;
// 0 means none. Waits take milliseconds (-1: no limit) and answer 0 (signalled or owned),
// 1 (time-out) or -1 (failure).

using PymSemaphoreId = std::uint32_t;
using OruSemaphoreId = std::uint32_t;
enum PymSemaphoreState { PymSemOwned = 0, PymSemUnowned = 1 };
enum OruSemaphoreState { OruSemOwned = 0, OruSemUnowned = 1 };

/// Manual-reset event, exported for applications; reports failures through log().
class PYM_API PymEventSemaphore {
public:
    PymEventSemaphore();                                  ///< unnamed, signalled
    PymEventSemaphore(const char* baseName, const char* suffix);  ///< create or open by name
    PymEventSemaphore(PymSemaphoreId id, int pid);        ///< adopt another process's handle
    ~PymEventSemaphore();
    PymEventSemaphore& operator=(const PymEventSemaphore& other);  ///< copies the handle value
    int post();
    int reset();
    int wait(int milliSeconds);
    int close();
    int open(const char* baseName, const char* suffix);   ///< ends the process when it cannot
    PymSemaphoreId getSema4Id() const { return d_sema4Id; }

private:
    PymSemaphoreId d_sema4Id;
};

/// Thread-owned, re-entrant mutex, exported for applications; reports failures through log().
class PYM_API PymMutexSemaphore {
public:
    PymMutexSemaphore();                                  ///< unnamed, not owned
    PymMutexSemaphore(const char* baseName, const char* suffix);  ///< state PymSemUnowned
    PymMutexSemaphore(const char* baseName, const char* suffix, PymSemaphoreState state);
    PymMutexSemaphore(PymSemaphoreId id, int pid);        ///< adopt another process's handle
    ~PymMutexSemaphore();
    PymMutexSemaphore& operator=(const PymMutexSemaphore& other);  ///< copies the handle value
    /// -1 also when the mutex was abandoned (its owner's process ended holding it); the calling
    /// thread then owns it, and wasAbandoned() tells the two apart.
    int wait(int milliSeconds);
    int release();
    int close();
    PymSemaphoreId getSema4Id() const { return d_sema4Id; }
    /// Right after a wait, or an owned creation, that answered -1: true when the mutex was
    /// abandoned and this thread owns it now (it must release it), false for a real failure.
    static bool wasAbandoned();

private:
    PymSemaphoreId d_sema4Id;
};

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

/// The memory-manager log: appends "Level: pid  label: message" to "pym.log" in the current
/// directory under the machine-wide mutex "pym.sem". level: 0 Trace, 1 Error, 2 Debug.
PYM_API void log(int level, const char* label, const char* source, int line, const char* format,
                 ...) PYM_PRINTF_FORMAT(5, 6);

// ---------------------------------------------------------------------------------------------
// The request block: one record that travels whole from client to server and back.
// Words holding server addresses are pointer-wide; sizes, pids, handles, times are 32-bit.
// On a 32-bit build the block is exactly 296 bytes (74 words).

using PymAddressWord = std::uintptr_t;  ///< an address valid in the server process only

struct PymIpcHeaderParms {  // shutdown, and the common start of every layout
    std::int32_t op;
    std::int32_t rc;
    char name[260];
};
struct PymAccessParms {  // op 0
    std::int32_t op;
    std::int32_t rc;
    char name[260];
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
    char name[260];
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
    char name[260];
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
    char name[260];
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
    char name[260];
    PymAddressWord serverSharedMemory;
    std::int32_t pid;
};
struct PymServerPidParms {  // op 6 initialize, op 15 waitForTermination
    std::int32_t op;
    std::int32_t rc;
    std::int32_t serverPid;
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
        /// name holds (Pym::listing).
        opListing = 16,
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
static_assert(offsetof(PymServerPidParms, rc) == 4 && offsetof(PymServerPidParms, serverPid) == 8);
#endif

// ---------------------------------------------------------------------------------------------
// The IPC area: one named segment, built by the server. Its semaphore words are handles valid in
// the server process; clients adopt them by (handle, d_serverPid). This head is 312 bytes on a
// 32-bit build; the request slots of every client follow it (src/client/pym_channel.h).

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

class PymSharedMemory;
class PymSubAllocation;
class PymServer;

// ---------------------------------------------------------------------------------------------
// The memory manager. Client halves return 0 / -1, or an address valid in this process / null.

class Pym {
public:
    enum Status { doesNotExist = 0, beingInitialized = 1, exists = 2, callFailed = 3 };

    // ---- client halves ----
    PYM_API static int initialize();
    PYM_API static void* allocate(const char* name, std::size_t size, Status* pstatus);
    PYM_API static void* attach(const char* name, std::size_t* psize, Status* pstatus);
    PYM_API static void* query(const char* name, std::size_t* psize, int* pclientCount,
                               Status* pstatus);
    PYM_API static int access(const char* prefix, Status* pstatus);
    PYM_API static int complete(void* pclientSharedMemory);
    PYM_API static int release(void* pclientSharedMemory);
    PYM_API static int release(const char* prefix);
    PYM_API static int releaseNow(void* pclientSharedMemory);
    PYM_API static int releaseNow(const char* prefix);
    PYM_API static int startAllocations(const char* name, Status* pstatus);
    PYM_API static int finishAllocations(const char* name);
    PYM_API static int memoryTimeout(int timeout);
    PYM_API static int serverTimeout(int timeout);
    PYM_API static int shutdown();
    PYM_API static int waitForTermination();
    PYM_API static int dump(const char* path);
    PYM_API static char* getSharedResourceName();
    /// Why the calling thread's last call of a client half failed, in words (for instance
    /// "name longer than 259 characters"); empty when that call succeeded. Valid until the
    /// thread's next call.
    PYM_API static const char* lastErrorText();
    /// Has the server write a listing of its regions, segments and reservations to `path`, a
    /// file it creates (readable by this account only; nothing may stand there yet). Names are
    /// escaped, so no name can break the listing; the format is told in pym_listing.cpp. 0, or
    /// -1 when the request failed or the file could not be created.
    PYM_API static int listing(const char* path);
    /// Suspends the calling thread for `seconds` seconds.
    PYM_API static void sleep(int seconds);
    /// Waits without limit until process pid has ended; 0, or -1 when it cannot be waited for.
    PYM_API static int wait(int pid);

    // ---- server halves: read the request from the block and answer in it ----
    PYM_API static void access(PymAllIpcParms* pipcParms);
    PYM_API static void allocate(PymAllIpcParms* pipcParms);
    PYM_API static void attach(PymAllIpcParms* pipcParms);
    PYM_API static void complete(PymAllIpcParms* pipcParms);
    PYM_API static void dump(PymAllIpcParms* pipcParms);
    PYM_API static void finishAllocations(PymAllIpcParms* pipcParms);
    PYM_API static void initialize(PymAllIpcParms* pipcParms);
    PYM_API static void memoryTimeout(PymAllIpcParms* pipcParms);
    PYM_API static void query(PymAllIpcParms* pipcParms);
    PYM_API static void release(PymAllIpcParms* pipcParms);
    PYM_API static void releaseNow(PymAllIpcParms* pipcParms);
    PYM_API static void serverTimeout(PymAllIpcParms* pipcParms);
    PYM_API static void startAllocations(PymAllIpcParms* pipcParms);
    PYM_API static void shutdown(PymAllIpcParms* pipcParms);
    PYM_API static void waitForTermination(PymAllIpcParms* pipcParms);
    PYM_API static void listing(PymAllIpcParms* pipcParms);
    /// Calls the server half that op names; op 12 and unknown codes answer rc -1.
    PYM_API static void serve(PymAllIpcParms* pipcParms);

    // ---- server side ----
    /// Builds the IPC area and its semaphores and posts the startup event; null on failure.
    PYM_API static PymIpcMemory* initializeServer();
    /// Whether a running server holds the server lock of this process's shared resource name
    /// (what a host whose initializeServer failed asks). Quiet.
    PYM_API static bool isServerRunning();
    /// Takes the IPC area down at the server's end; 0.
    PYM_API static int freeMemory();
    /// Drops the clients whose processes have ended; the number of live clients and
    /// reservations.
    PYM_API static int checkClients();
    /// Host, before serving each request: when a client process that an earlier request spoke
    /// for has ended, drops what ended clients held (checkClients); then notes the process that
    /// this request speaks for. Liveness is tested only when the call channel has asked for it
    /// (after a wait for requests, or every few milliseconds), not once per request.
    PYM_API static void watchClients(const PymAllIpcParms* pipcParms);
    /// Consistency hook of the store, called before and after each change; does nothing.
    PYM_API static void checkMemory(const char* label);

    // ---- library internals (not exported) ----
    static int lock();
    static int unlock();
    static int connectToServer();
    /// Starts `fileName` from the library's own directory, detached; 0 with its pid, or -1.
    static int startProcess(const char* fileName, int* ppid);
    static void releaseAll(int pid);
    static int getMemoryTimeout();
    /// Attaches process pid to the region named `name`; the outputs are server addresses and
    /// sizes (all 0 unless the region exists and is initialised). 0 when attached, else -1.
    static int attachClient(const char* name, Status* pstatus, void** pserverSharedMemory,
                            std::uint32_t* psize, void** pserverSharedMemorySegment,
                            std::uint32_t* psegmentSize, std::uint32_t* psharedMemoryId, int pid);
    /// Drops pid's reference to `region` (or, when it is null, to every region whose name
    /// starts with `prefix`); a region left without references is released at `timeReleased`.
    static int releaseMemory(PymSubAllocation region, const char* prefix, int pid,
                             std::int32_t timeReleased);

    static PymIpcMemory* s_pipcMemory;
    static PymSharedMemory* s_pipcSharedMemory;
    static OruMutexSemaphore* s_pmutex;
    static OruEventSemaphore* s_pcallEvent;
    static OruEventSemaphore* s_preturnEvent;
    static PymServer s_server;  ///< the client's record of the server process
    static std::int32_t s_memoryTimeout;  ///< seconds; initially 0
    static std::int32_t s_serverTimeout;  ///< milliseconds; initially -1
    static char s_moduleFileName[512];    ///< full path of the library's own file
    static std::uint32_t s_moduleFileNameLength;
};

// ---------------------------------------------------------------------------------------------
// Registration: records the library's path as "Path_Pym" in the machine's settings.
// 0 on success, 0x80004005 on failure.

extern "C" PYM_API std::int32_t DllRegisterServer(void);
extern "C" PYM_API std::int32_t DllUnregisterServer(void);
