// norvanepym/pym.h - the client API of the named shared-memory manager (libnorvanepym.so,
// norvanepym.dll).
//
// Applications call the static functions of class Pym: Pym::initialize first, then allocate,
// attach, query, access, complete and release named regions of shared memory. Also here: the
// exported semaphore classes, the memory-manager log and the registration entry points. The
// server's functions, and those pymctl takes from the library, close class Pym in a section of
// their own, since they are members of the class (their exported names name it); the request
// block and the IPC area the server's take, which only the server host norvanepym.exe and the
// library use, are in norvanepym/pym_server.h.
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
class PymIpcMemory;
class PymSharedMemory;
class PymSubAllocation;
class OruMutexSemaphore;
class OruEventSemaphore;

// ---------------------------------------------------------------------------------------------
// The memory manager: named regions of shared memory, one server for all processes of a shared
// resource name (the environment variable ORUINI, default "ORUINI").
//
// Every function is static. Call Pym::initialize first, in every process. All client functions
// may be called from any thread: the threads of one process take turns for the exchange with
// the server (one at a time per process; other processes are not held up). A call that fails
// leaves its reason for Pym::lastErrorText, per thread; the texts quoted below are the start of
// what it then says. Every client function may also fail with "not connected to a server:
// initialize has not succeeded", "the server has ended; initialize connects again" or "the
// exchange with the server failed", and those taking a name with "no name given" or "name longer
// than 259 bytes". Addresses returned are valid in the calling process only.

class Pym {
public:
    /// What a client function found: the region is new (`doesNotExist`: for allocate, you
    /// created it and must fill it, then complete it), is being filled by its creator
    /// (`beingInitialized`: ask again later), is there (`exists`), or the call failed
    /// (`callFailed`: see lastErrorText).
    enum Status { doesNotExist = 0, beingInitialized = 1, exists = 2, callFailed = 3 };
    /// Flags of waitFor: also wait while no region has the name.
    enum WaitFlags { waitWhileMissing = 1 };

    /// Why a client half failed: stable numbers, the same as pym_c.h's PYM_ERROR_* constants
    /// and Python's norvanepym.ErrorCode. New reasons get new numbers; none is ever reused.
    enum class Error : std::int32_t {
        none = 0,              ///< the call succeeded
        notConnected = 1,      ///< initialize has not succeeded in this process
        noServer = 2,          ///< no server runs and none could be started
        serverEnded = 3,       ///< the server ended; initialize connects again
        timedOut = 4,          ///< the server took no request within the request time-out
        exchangeFailed = 5,    ///< the exchange with the server failed otherwise
        slotsExhausted = 6,    ///< every request slot is owned by a running client
        wrongWidth = 7,        ///< the server of this name is a process of the other width
        nameTooLong = 8,       ///< a name or path longer than 259 bytes
        badArgument = 9,       ///< a null name, a size over 32 bits, ...
        badAddress = 10,       ///< an address that lies in no region of this process
        noRoom = 11,           ///< no room for the region
        memoryCeiling = 12,    ///< no room: a new segment would pass the memory ceiling
        beingInitialized = 13, ///< the region (or reservation) is another process's still
        doesNotExist = 14,     ///< no region of that name
        tooSmall = 15,         ///< the region holds fewer bytes than were asked for
        notReserved = 16,      ///< the name is not reserved by this process
        fileFailed = 17,       ///< the server could not create or write the file
        mapFailed = 18,        ///< the region's segment could not be mapped here
        systemFailed = 19,     ///< a system object could not be made or used
    };

    /// Connects this process to the server of its shared resource name, starting the server
    /// (norvanepym.exe beside the library) when none runs. 0, or -1 when no server could be
    /// reached or started ("no server could be started: ..."; "this account has no place for its
    /// named objects ..."). Called again after the server ended, it connects anew.
    PYM_API static int initialize();
    /// Finds the region `name` or creates it with `size` bytes. New (*pstatus doesNotExist): its
    /// address; fill it and call complete, until then others hear beingInitialized. There and
    /// filled (exists): its address, when it is at least `size` bytes. Otherwise null with
    /// *pstatus beingInitialized ("region 'n' is being initialized"), doesNotExist ("no room for
    /// a region of n bytes"), exists ("region 'n' is smaller than the n bytes asked for") or
    /// callFailed ("size larger than ... bytes", or the failures above). pstatus may be null.
    PYM_API static void* allocate(const char* name, std::size_t size, Status* pstatus);
    /// The existing, filled region `name`, mapped here; its size goes to *psize. Null with
    /// *pstatus doesNotExist ("no region named 'n'"), beingInitialized ("region 'n' is being
    /// initialized") or callFailed (*psize 0 then). psize and pstatus may be null.
    PYM_API static void* attach(const char* name, std::size_t* psize, Status* pstatus);
    /// Asks about region `name` without attaching: size, number of client processes holding
    /// it and status. The address only when the region is mapped in this process already, else
    /// null; when the region is not there, *pstatus says why ("no region named 'n'", "region 'n'
    /// is being initialized"). Null without touching the outputs when the call failed.
    PYM_API static void* query(const char* name, std::size_t* psize, int* pclientCount,
                               Status* pstatus);
    /// Attaches every filled region whose name begins with `prefix` ("" for all), as attach
    /// does each; *pstatus is the last region's status (doesNotExist when none matched). 0, or
    /// -1 ("a region under prefix 'p' is being initialized", or a failed call).
    PYM_API static int access(const char* prefix, Status* pstatus);
    /// Marks the region at `pclientSharedMemory` (as allocate gave it) filled; others may attach
    /// it from now on. 0, or -1 ("address p lies in no region of this process"; without a text of
    /// its own when the server refuses: no region starts there, or this process does not use it).
    PYM_API static int complete(void* pclientSharedMemory);
    /// Gives back this process's hold of the region at that address. A region nobody holds
    /// keeps its name and contents for at least the memory time-out and is reclaimed only when
    /// space is needed. 0, or -1 ("address p lies in no region of this process", or a failed
    /// call).
    PYM_API static int release(void* pclientSharedMemory);
    /// Gives back every region of this process whose name begins with `prefix`; 0 or -1.
    PYM_API static int release(const char* prefix);
    /// As release(void*), and the region is reclaimable at once; 0 or -1.
    PYM_API static int releaseNow(void* pclientSharedMemory);
    /// As release(const char*), and the regions are reclaimable at once; 0 or -1.
    PYM_API static int releaseNow(const char* prefix);
    /// Reserves `name` for this process until finishAllocations (or its end): *pstatus
    /// doesNotExist when the name is now this process's, beingInitialized when another process
    /// holds it (or the server had no room to record it), callFailed when the call failed.
    /// 0, or -1 for a failed call.
    PYM_API static int startAllocations(const char* name, Status* pstatus);
    /// Gives the reservation of `name` up; 0, or -1 ("'n' is not reserved by this process").
    PYM_API static int finishAllocations(const char* name);
    /// Removes the name at once: attach, query and the prefix scan no longer see it, and the
    /// next allocate of the name makes a new region (status doesNotExist). Processes holding the
    /// old region keep it, at their addresses, until they release it or end; then its space is
    /// freed at once. A removed region being initialised may still be completed by its
    /// allocator; nobody else can attach it. 0, or -1 ("no region named 'n'").
    PYM_API static int remove(const char* name);
    /// remove for every name that starts with `prefix` ("" is every name); 0 when at least one
    /// was removed, -1 when none was there ("no region name begins with 'p'"). How many were
    /// removed goes to *pcount (which may be null).
    PYM_API static int removePrefix(const char* prefix, int* pcount = nullptr);
    /// attach that waits while the region is being initialised, and with waitWhileMissing in
    /// `flags` also while no region has the name, at most timeoutMs milliseconds (-1: no
    /// limit, 0: not at all), without asking again: the server answers when the region is
    /// complete (its address, *pstatus exists, its size in *psize), when it is removed or its
    /// allocator gives it up or ends (null, doesNotExist: the next allocate initialises it anew),
    /// or at the time-out (null, beingInitialized, or doesNotExist when there is still no such
    /// name). The region's own allocator is answered at once. While one thread waits, the other
    /// threads of its process wait for it before their calls; other processes are not held up.
    /// psize and pstatus may be null.
    PYM_API static void* waitFor(const char* name, int timeoutMs, Status* pstatus,
                                 std::size_t* psize, int flags = 0);
    /// Sets how long, in seconds, a released region is kept before it may be reclaimed; the
    /// previous value, or -1 for a failed call.
    PYM_API static int memoryTimeout(int timeout);
    /// Sets how often, in ms, the server looks after its clients while no request comes (-1:
    /// only when one comes); the previous value, or -1 for a failed call.
    PYM_API static int serverTimeout(int timeout);
    /// Asks the server to end once it has answered; 0 or -1.
    PYM_API static int shutdown();
    /// Waits until the server has ended; 0, or -1 ("the server's process could not be waited
    /// for", or a failed call).
    PYM_API static int waitForTermination();
    /// Has the server append a text dump of its tables to `path`; 0, or -1 ("the server could
    /// not append to 'p'").
    PYM_API static int dump(const char* path);
    /// The shared resource name this process uses (ORUINI, or "ORUINI"); never null.
    PYM_API static char* getSharedResourceName();
    /// Whether initialize has succeeded in this process and its server is not known to have
    /// ended, as far as this process knows without asking the system. Quiet: a caller may ask
    /// it before every call and connect only when it answers false.
    PYM_API static bool isConnected();
    /// Why the calling thread's last call of a client half failed, in words (for instance
    /// "name longer than 259 bytes"); empty when that call succeeded. Valid until the
    /// thread's next call.
    PYM_API static const char* lastErrorText();
    /// The library's version, "MAJOR.MINOR.PATCH", as it was built; never null.
    PYM_API static const char* version();
    /// The code of the same reason: Error::none when that call succeeded.
    PYM_API static Error lastError();
    /// The code's name as the enumeration spells it ("noRoom"), or "unknown".
    PYM_API static const char* errorName(Error code);
    /// Has the server write a listing of its regions, segments and reservations to `path`, a
    /// file it creates (readable by this account only; nothing may stand there yet). Names are
    /// escaped, so no name can break the listing; the format is told in pym_listing.cpp. The
    /// server writes it in slices, a request each, serving other clients between them; what
    /// it tells of regions that change meanwhile is told there too. 0, or -1 when the request
    /// failed ("no path, or one longer than 259 bytes"), the file could not be created ("the
    /// server could not create 'p' (it must not exist yet)") or not be written whole.
    PYM_API static int listing(const char* path);
    /// Suspends the calling thread for `seconds` seconds.
    PYM_API static void sleep(int seconds);
    /// Waits without limit until process pid has ended; 0, or -1 when it cannot be waited for.
    PYM_API static int wait(int pid);

    // =========================================================================================
    // For the server host, pymctl and the library only (norvanepym/pym_server.h has what the
    // host needs). They are members of this class so that their exported names stay as they
    // are; an application never calls them.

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
    PYM_API static void remove(PymAllIpcParms* pipcParms);
    /// Answers at once when the wait is over; otherwise answers rc 1, "later": the call channel
    /// keeps the request and serves it again when a name changes or its time-out passes.
    PYM_API static void waitFor(PymAllIpcParms* pipcParms);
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

    // ---- for pymctl: the machine's settings, and processes, without a connection ----
    /// The value of the machine's setting `name` (as `pymctl config --help` names them), copied
    /// with a terminator into `buffer` when it fits in `capacity` bytes: its length in bytes,
    /// or -1 when it is not set or no setting has that name. A length of `capacity` or more:
    /// ask again with a larger buffer.
    PYM_API static int readSetting(const char* name, char* buffer, std::uint32_t capacity);
    /// Writes `value` as the machine's setting `name`, or removes the setting when `value` is
    /// null (in the file stand-in with the key directories it leaves empty). 0, or why not: the
    /// system's error number (EINVAL when no setting has that name, EPERM for Path_Pym, which
    /// registration writes), -1 when it gave none.
    PYM_API static int writeSetting(const char* name, const char* value);
    /// Where the machine's settings lie, as an administrator looks for them (a directory, or a
    /// registry path), copied as readSetting copies a value; its length.
    PYM_API static int settingsLocation(char* buffer, std::uint32_t capacity);
    /// The pid of the server that runs for this process's shared resource name, found without
    /// connecting or starting one: the live server its IPC area names, or the running process
    /// that the area of a server of the other width names; 0 when none runs.
    PYM_API static int runningServerPid();
    /// Waits at most timeoutMs ms (0: only looks; -1: no limit) for process pid to end: 0 when
    /// it has ended or cannot be reached, 1 when it still runs, -1 when the wait failed.
    PYM_API static int waitForProcess(int pid, int timeoutMs);
    /// Asks the server of this process's shared resource name to end, through its IPC area's
    /// shutdown desk (with `isOtherWidth`, that of a server of the other width: the one request
    /// both widths can make): without `force` a server whose regions live processes hold
    /// refuses, and one that ends does so at once. Waits at most the request time-out. 0 when
    /// the server ends now; 1 when it refused: how many live processes hold regions to *pcount,
    /// the first of them (at most `capacity`, lowest first) to `pholders`; 2 when the server has
    /// no desk (an earlier version); -1 when no server of that width serves the name (lastError
    /// noServer) or the ask failed (timedOut, exchangeFailed), with the reason in lastErrorText.
    PYM_API static int shutdownAtDesk(bool force, bool isOtherWidth, int* pholders, int capacity,
                                      int* pcount);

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
    static std::int32_t s_memoryTimeout;  ///< seconds; initially 0
    static std::int32_t s_serverTimeout;  ///< milliseconds; initially -1
    static char s_moduleFileName[512];    ///< full path of the library's own file
    static std::uint32_t s_moduleFileNameLength;
};

// ---------------------------------------------------------------------------------------------
// Semaphores. A semaphore object holds one handle, valid only in the process that holds it;
// 0 means none. Waits take milliseconds (-1: no limit) and answer 0 (signalled or owned),
// 1 (time-out) or -1 (failure).

using PymSemaphoreId = std::uint32_t;
enum PymSemaphoreState { PymSemOwned = 0, PymSemUnowned = 1 };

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

/// The memory-manager log: appends "Level: pid  label: message" to "pym.log" in the current
/// directory under the machine-wide mutex "pym.sem". level: 0 Trace, 1 Error, 2 Debug.
PYM_API void log(int level, const char* label, const char* source, int line, const char* format,
                 ...) PYM_PRINTF_FORMAT(5, 6);

// ---------------------------------------------------------------------------------------------
// Registration: records the library's path as "Path_Pym" in the machine's settings.
// 0 on success, 0x80004005 on failure.

extern "C" PYM_API std::int32_t DllRegisterServer(void);
extern "C" PYM_API std::int32_t DllUnregisterServer(void);
