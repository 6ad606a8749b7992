// pym_connection.cpp - connection and start-up: finding or starting the server and joining the
// call channel.
//
// A client adopts the area's objects only from a server that runs and still holds them, so a
// reconnecting client never takes handles from the area an ended server left behind; it then
// starts a new server, which builds its channel over that area. Every wait here is bounded: a
// client joins a running server without the initialization mutex, which only serialises the
// start of a server, and waits for that mutex within initLockWaitMs.
#include "client/pym_connection.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "channel/pym_channel_client.h"
#include "channel/pym_ipc_layout.h"
#include "channel/pym_server_presence.h"
#include "client/pym_client_access.h"
#include "diag/oru_trace.h"
#include "diag/pym_last_error.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "primitives/pym_security.h"
#include "primitives/pym_shared_memory.h"
#include "primitives/semaphore_support.h"

namespace channel = pym::channel;
namespace client = pym::client;
namespace diag = pym::diag;
namespace platform = pym::platform;

PymIpcMemory* Pym::s_pipcMemory = nullptr;
PymSharedMemory* Pym::s_pipcSharedMemory = nullptr;
OruMutexSemaphore* Pym::s_pmutex = nullptr;
OruEventSemaphore* Pym::s_pcallEvent = nullptr;
OruEventSemaphore* Pym::s_preturnEvent = nullptr;

namespace {

constexpr const char* pymSource = "pym";
constexpr const char* pymntSource = "pymnt";
constexpr const char* serverFileName = "norvanepym.exe";

// The handle values the connected server's area published when this process adopted them: what
// the client holds itself, to check the area against.
std::uint32_t s_serverHandles[3] = {};
bool s_isInitialized = false;

template <class T>
void destroy(T*& pobject) {
    delete pobject;
    pobject = nullptr;
}

// The size an IPC area has: a segment of that name that is smaller is no area of a server.
std::uint32_t areaBytes() {
    return static_cast<std::uint32_t>(channel::areaSize);
}

// The threads of this process connect one at a time; other processes are not involved.
std::mutex& connectionMutex() {
    static std::mutex s_mutex;
    return s_mutex;
}

// Closes the adopted objects, unmaps the area and forgets the server's process.
void dropConnection() {
    destroy(Pym::s_pmutex);
    destroy(Pym::s_preturnEvent);
    destroy(Pym::s_pcallEvent);
    if (Pym::s_pipcMemory)
        platform::unmapView(Pym::s_pipcMemory);
    Pym::s_pipcMemory = nullptr;
    channel::leaveServer();
    s_isInitialized = false;
    channel::leaveSlot();
}

// Adopts the call mutex and both events of a live server's area, mapped through `area` (which
// the channel then keeps). false, with nothing adopted and `area` left open, when the area names
// no live server or an object could not be adopted.
bool adoptServerObjects(PymIpcMemory* parea, platform::Handle area) {
    if (!channel::isLiveServerArea(parea))
        return false;
    const int pid = channel::namedServerPid(parea);
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return false;
    // Each object from the head's handle, or from the tail's copy when the head's is spoiled.
    std::uint32_t handles[3] = {};
    auto adopt = [&](auto*& pobject, int which) {
        using Object = std::remove_reference_t<decltype(*pobject)>;
        for (bool isCopy : {false, true}) {
            const std::uint32_t id = channel::namedHandle(parea, which, pid, isCopy);
            if (id == 0)
                continue;
            pobject = new (std::nothrow) Object(id, pid);
            if (pobject && pobject->getSema4Id() != 0) {
                handles[which] = id;
                return true;
            }
            destroy(pobject);
        }
        return false;
    };
    if (!adopt(Pym::s_pmutex, 0) || !adopt(Pym::s_pcallEvent, 1) ||
        !adopt(Pym::s_preturnEvent, 2)) {
        destroy(Pym::s_pmutex);
        destroy(Pym::s_pcallEvent);
        destroy(Pym::s_preturnEvent);
        platform::closeHandle(process);
        return false;
    }
    {
        // Threads of this process in a call read these.
        std::lock_guard<std::recursive_mutex> calls(channel::callLock());
        Pym::s_pipcMemory = parea;
        channel::joinServer(pid, process, area);
        std::memcpy(s_serverHandles, handles, sizeof handles);
    }
    client::ensureUnloadTeardown();
    return true;
}

// Whether the area's tail is whole and names the server its head names: a server that is still
// building its channel has not got there yet.
bool isAreaComplete(const PymIpcMemory* parea) {
    const channel::ChannelTail* ptail = channel::tailOf(parea);
    return std::atomic_ref<const std::uint32_t>(ptail->d_magic).load() == channel::tailMagic &&
           ptail->d_slotCount == channel::slotCount && ptail->d_serverPid > 0 &&
           ptail->d_serverPidCheck == ~ptail->d_serverPid &&
           ptail->d_serverPid == parea->d_serverPid;
}

// Refuses the name when a server of the other width built its area, with the reason: that
// server serves the name, and a second server of this width beside it would split the store.
// The area is mapped for as many bytes as the other width's area has, which holds the words of
// both widths' tails that tell them apart.
bool isRefusedForItsWidth(const char* name, const char* label) {
    auto* parea = static_cast<PymIpcMemory*>(PymSharedMemory::openNamed(
        name, "mem", 1, static_cast<std::uint32_t>(channel::otherWidthAreaSize)));
    if (!parea)
        return false;
    const bool isOther = channel::isOtherWidthArea(parea);
    const int pid = parea->d_serverPid;  // the head's first word lies where both widths put it
    platform::unmapView(parea);
    if (!isOther)
        return false;
    PYM_TRACE(1, label, pymSource, "client: the server is a %d-bit process", channel::otherWidth);
    diag::setLastError(Pym::Error::wrongWidth,
                       "the server of this name (pid %d) is a %d-bit process, which a %d-bit "
                       "client cannot use: clients of one name must have its server's width",
                       pid, channel::otherWidth, channel::ownWidth);
    return true;
}

// Joins the server of a complete area when one runs: 1, or 0 with nothing kept when none runs,
// or -1 when the server of the name is of the other width.
// After a failed open of the IPC area: whether it failed because another process held the
// area's name past the wait's bound (a process stopped while it opened or closed the area, or
// many opening at once on a crowded machine). A server started then could not make the area
// either, so the start-up is not tried and the connection fails with the reason set. Only the
// open under the initialization mutex asks: the joins before it retry.
bool isAreaNameHeld() {
    if (platform::lastError() != platform::timedOutCode())
        return false;
    diag::setLastError(Pym::Error::timedOut,
                       "the IPC area's name was held past the bound by another process (one "
                       "stopped while it opened or closed the area, or many opening it at once)");
    return true;
}

int connectToRunningServer() {
    if (isRefusedForItsWidth(Pym::getSharedResourceName(), "Pym::initialize()"))
        return -1;
    platform::Handle area = platform::noHandle;
    auto* parea = static_cast<PymIpcMemory*>(PymSharedMemory::openNamed(
        Pym::getSharedResourceName(), "mem", 1, areaBytes(), &area));
    if (!parea)
        return 0;
    if (isAreaComplete(parea) && adoptServerObjects(parea, area))
        return 1;
    platform::unmapView(parea);
    if (area != platform::noHandle)
        platform::closeHandle(area);
    return 0;
}

// Under the call lock, so that no thread of this process is in a call: the views of the dead
// server's segments are retired (they stay mapped while regions in them are held), the area
// unmapped and the adopted objects closed.
void retireConnection() {
    std::lock_guard<std::recursive_mutex> calls(channel::callLock());
    PymClientAccessList::retireAllElements();
    dropConnection();
}

// Waits for the initialization mutex at most initLockWaitMs, joining a server that comes up
// meanwhile. Answers whether this thread owns the mutex; *pisConnected tells whether it joined.
bool awaitInitializationMutex(platform::Handle mutex, bool* pisConnected) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    *pisConnected = false;
    for (;;) {
        const platform::WaitResult rc = platform::waitFor(mutex, channel::waitSliceMs);
        // An abandoned mutex (its holder died) is this thread's now, as one taken normally.
        if (rc == platform::WaitResult::signalled || rc == platform::WaitResult::abandoned)
            return true;
        if (rc == platform::WaitResult::failed)
            return false;  // nothing to wait for: go on without it
        if (connectToRunningServer() == 1) {
            *pisConnected = true;
            return false;
        }
        const auto waitedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waitedMs >= client::initLockWaitMs) {
            PYM_TRACE(2, "Pym::initialize()", pymSource,
                      "initialization mutex held for %d ms by a process that does not go on; "
                      "going on without it",
                      static_cast<int>(waitedMs));
            return false;
        }
    }
}

// Connects under the initialization mutex: 0, or -1 (with the reason set) when no connection
// could be made, also when the mutex cannot be made at all.
int connectUnderInitializationMutex(const char* label) {
    platform::SecurityAttributes attributes;
    if (pym::createSecurityAttributes(&attributes) != 0)
        std::exit(1);
    bool existed = false;
    const platform::Handle mutex = pym::createNamedMutex(
        &attributes, Pym::getSharedResourceName(), "init", false, &existed);
    if (mutex == platform::noHandle) {
        const int error = platform::lastError();
        PYM_TRACE(1, label, pymSource, "client: Unable to create initialization mutex semaphore.");
        diag::setLastError(Pym::Error::systemFailed,
                           "the initialization mutex could not be made (error %d)", error);
        return -1;
    }
    bool isConnected = false;
    const bool isOwned = awaitInitializationMutex(mutex, &isConnected);
    const int rc = isConnected ? 0 : Pym::connectToServer();
    if (isOwned)
        platform::releaseMutex(mutex);
    platform::closeHandle(mutex);
    return rc;
}

// A connected client whose server lives puts back the server's words of the head and the tail
// from what it holds itself, should a stray write have spoiled them.
void repairArea() {
    PymIpcMemory* parea = Pym::s_pipcMemory;
    const int serverPid = channel::connectedServerPid();
    channel::ChannelTail* ptail = channel::tailOf(parea);
    void* const heads[3] = {&parea->d_mutex, &parea->d_callEvent, &parea->d_returnEvent};
    bool isSpoiled = parea->d_serverPid != serverPid || ptail->d_serverPid != serverPid ||
                     ptail->d_serverPidCheck != ~serverPid;
    for (int i = 0; i < 3; ++i) {
        std::uint32_t word;
        std::memcpy(&word, heads[i], sizeof word);
        isSpoiled = isSpoiled || word != s_serverHandles[i] ||
                    ptail->d_handles[i] != s_serverHandles[i];
    }
    if (!isSpoiled)
        return;
    PYM_TRACE(2, "Pym::initialize()", pymSource,
              "the IPC area was overwritten; the server's words are put back");
    parea->d_serverPid = serverPid;
    ptail->d_serverPid = serverPid;
    ptail->d_serverPidCheck = ~serverPid;
    for (int i = 0; i < 3; ++i) {
        channel::setHandleWord(heads[i], s_serverHandles[i]);
        ptail->d_handles[i] = s_serverHandles[i];
    }
}

// Waits for the server started as `pid` to post the startup event: 0, or -1 when it ended
// first, the wait failed or the start-up time-out passed.
int awaitStartup(OruEventSemaphore& startupEvent, int pid) {
    platform::Handle process = platform::openProcess(pid);
    int rc = -1;
    // The bound is kept by the clock: on a loaded machine a slice can last longer than asked.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(client::startupTimeoutMs);
    while (Clock::now() < end) {
        int waitRc = startupEvent.wait(channel::waitSliceMs);
        if (waitRc == 0) {
            rc = 0;
            break;
        }
        if (waitRc != 1)
            break;
        if (process == platform::noHandle ||
            platform::processState(process) != platform::ProcessState::running) {
            // It may have posted just before it ended; the area check that follows decides.
            rc = startupEvent.wait(0) == 0 ? 0 : -1;
            break;
        }
    }
    if (process != platform::noHandle)
        platform::closeHandle(process);
    return rc;
}

}  // namespace

bool client::isInitialized() {
    return s_isInitialized && Pym::s_pipcMemory;
}

void client::releaseConnection() {
    // The slot goes back first, while the doorbell can still be rung. At unload the adopted
    // objects go in this order; in the server there are none, and its own objects in the area
    // were taken down by freeMemory, or end with the process.
    if (Pym::s_pipcMemory && Pym::s_pcallEvent)
        channel::giveSlotBack();
    destroy(Pym::s_preturnEvent);
    destroy(Pym::s_pmutex);
    destroy(Pym::s_pcallEvent);
    dropConnection();
    // What threads may have read of a dead server's segments goes with the library.
    PymClientAccessList::removeRetiredElements();
}

bool Pym::isConnected() {
    return client::isInitialized() && !channel::hasServerEnded();
}

int Pym::initialize() {
    static const char* const label = "Pym::initialize()";
    PYM_TRACE(3, label, pymSource, "client: entering");
    diag::clearLastError();
    // Without a place for this account's named objects the mutex could not be made, and a
    // failed creation would end the process: answer -1 instead.
    if (!channel::hasNamedObjectPlace(label)) {
        diag::setLastError(Pym::Error::systemFailed,
                             "this account has no place for its named objects (error %d)",
                             platform::lastError());
        return -1;
    }
    std::lock_guard<std::mutex> connecting(connectionMutex());

    const bool wasConnected = s_pipcMemory != nullptr;
    if (wasConnected && !channel::isServerRunning()) {
        PYM_TRACE(4, label, pymSource, "server has died!");
        retireConnection();
    }
    bool isNewlyConnected = false;
    if (s_pipcMemory) {
        repairArea();
    } else {
        if (!wasConnected)
            PYM_TRACE(4, label, pymSource, "connecting to server.");
        // A running server is joined at once; only the start of one waits for the mutex.
        const int joined = connectToRunningServer();
        if (joined < 0 || (joined == 0 && connectUnderInitializationMutex(label) != 0)) {
            diag::setLastErrorIfUnset(Pym::Error::noServer);
            return -1;
        }
        isNewlyConnected = true;
    }
    if (wasConnected)
        PYM_TRACE(4, label, pymSource, "server should be alive now.");

    int rc = lock();
    if (rc != 0)
        return rc;
    PymAllIpcParms parms{};
    parms.serverPid.op = PymAllIpcParms::opInitialize;
    if (isNewlyConnected) {
        const int self = platform::currentProcessId();
        parms.serverPid.newClientPid = self;
        parms.serverPid.newClientMark =
            static_cast<std::uint32_t>(self) ^ PymServerPidParms::freshMark;
    }
    int result = -1;
    if (!channel::hasServerEnded() && s_pipcMemory->sendCall(&parms) == 0) {
        result = parms.serverPid.rc;
    } else {
        diag::setLastErrorIfUnset(Pym::Error::serverEnded, "the server ended before it answered");
    }
    s_isInitialized = result == 0;
    PYM_TRACE(4, label, pymSource, "returning");
    unlock();
    return result;
}

int Pym::connectToServer() {
    static const char* const label = "Pym::connectToServer()";
    const char* name = getSharedResourceName();
    if (isRefusedForItsWidth(name, label))
        return -1;
    platform::Handle area = platform::noHandle;
    auto* popened = static_cast<PymIpcMemory*>(
        PymSharedMemory::openNamed(name, "mem", 1, areaBytes(), &area));
    if (!popened && isAreaNameHeld())
        return -1;
    if (auto* parea = popened) {
        if (adoptServerObjects(parea, area))
            return 0;
        platform::unmapView(parea);
        if (area != platform::noHandle)
            platform::closeHandle(area);
        if (channel::isServerLockHeld()) {
            // A server runs, but its area names it nowhere: a second one would split the store.
            PYM_TRACE(1, label, pymSource,
                      "client: a server runs for this name but its IPC area names none");
            return -1;
        }
        PYM_TRACE(2, label, pymSource, "client: no live server behind the IPC area; starting one");
    }

    PYM_TRACE(4, label, pymSource, "client: creating startup sema4");
    auto* pstartupEvent = new (std::nothrow) OruEventSemaphore(name, "sem");
    if (!pstartupEvent) {
        diag::setLastError(Pym::Error::systemFailed, "the startup event could not be made");
        return -1;
    }
    pstartupEvent->reset();
    int pid = -1;
    int rc = startProcess(serverFileName, &pid);
    if (rc != 0) {
        PYM_TRACE(1, label, pymSource, "client: unable to start memory manager: %s  rc = %d",
                  serverFileName, rc);
        delete pstartupEvent;
        return -1;
    }
    PYM_TRACE(4, label, pymSource, "client: waiting for startup sema4");
    if (awaitStartup(*pstartupEvent, pid) != 0) {
        PYM_TRACE(1, label, pymSource, "client: unable wait for memory manager.");
        diag::setLastError(Pym::Error::noServer,
                             "no server could be started: %s ended or stayed silent for %d ms",
                             serverFileName, client::startupTimeoutMs);
        delete pstartupEvent;
        return -1;
    }
    PYM_TRACE(4, label, pymSource, "client: opening named shared memory");
    auto* parea = static_cast<PymIpcMemory*>(
        PymSharedMemory::openNamed(name, "mem", 0, areaBytes(), &area));
    delete pstartupEvent;
    if (!parea) {
        diag::setLastError(Pym::Error::noServer,
                             "the server's IPC area could not be opened (error %d)",
                             platform::lastError());
        return -1;
    }
    if (!adoptServerObjects(parea, area)) {
        PYM_TRACE(1, label, pymSource, "client: the server's IPC area names no live server");
        diag::setLastError(Pym::Error::noServer, "the server's IPC area names no live server");
        platform::unmapView(parea);
        if (area != platform::noHandle)
            platform::closeHandle(area);
        return -1;
    }
    return 0;
}

int Pym::startProcess(const char* fileName, int* ppid) {
    static const char* const label = "Pym::startProcess";
    platform::SecurityAttributes attributes;
    if (pym::createSecurityAttributes(&attributes) != 0)
        std::exit(1);

    // The program lies in the library's own directory. A path the platform may have cut is
    // refused rather than guessed at.
    const std::uint32_t length = s_moduleFileNameLength;
    const char* pslash = length ? platform::lastPathSeparator(s_moduleFileName) : nullptr;
    if (length == 0 || length >= sizeof s_moduleFileName - 1 || !pslash) {
        PYM_TRACE(1, label, pymntSource, "library path unknown or too long: '%s'",
                  s_moduleFileName);
        diag::setLastError(Pym::Error::noServer,
                             "no server could be started: the library's own path is unknown");
        return -1;
    }
    char command[sizeof s_moduleFileName + 260];
    const int directoryLength = static_cast<int>(pslash + 1 - s_moduleFileName);
    int n = std::snprintf(command, sizeof command, "%.*s%s", directoryLength, s_moduleFileName,
                          fileName);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof command) {
        PYM_TRACE(1, label, pymntSource, "program path too long: '%s'", fileName);
        diag::setLastError(Pym::Error::noServer,
                             "no server could be started: its path is too long");
        return -1;
    }
    int pid = -1;
    if (!platform::startDetachedProcess(command, &pid)) {
        const int error = platform::lastError();
        PYM_TRACE(1, label, pymntSource, "CreateProcess failed.  Error = %d", error);
        std::error_code ignored;
        if (std::filesystem::exists(command, ignored))
            diag::setLastError(Pym::Error::noServer,
                                 "no server could be started: %s could not be run (error %d)",
                                 command, error);
        else
            diag::setLastError(Pym::Error::noServer,
                                 "no server could be started: %s not found beside the library",
                                 fileName);
        return -1;
    }
    *ppid = pid;
    return 0;
}

int Pym::wait(int pid) {
    static const char* const label = "Pym::wait(int)";
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle) {
        PYM_TRACE(1, label, pymntSource, "OpenProcess failed for pid %d.  Error = %d", pid,
                  platform::lastError());
        return -1;
    }
    platform::WaitResult result = platform::waitFor(process, platform::infiniteMs);
    const int error = platform::lastError();
    platform::closeHandle(process);
    if (result != platform::WaitResult::signalled) {
        PYM_TRACE(1, label, pymntSource, "WaitForSingleObject failed.  Error = %d", error);
        return -1;
    }
    PYM_TRACE(4, label, pymntSource, "returning %d", 0);
    return 0;
}

void Pym::sleep(int seconds) {
    // In slices whose milliseconds fit an int: seconds * 1000 overflows from 2147484 on.
    constexpr int maxSliceSeconds = std::numeric_limits<int>::max() / 1000;
    while (seconds > 0) {
        const int slice = seconds < maxSliceSeconds ? seconds : maxSliceSeconds;
        platform::sleepMs(slice * 1000);
        seconds -= slice;
    }
}
