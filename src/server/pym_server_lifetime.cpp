// pym_server_lifetime.cpp - the server's start and end: building the IPC area and its objects
// under the server lock, and taking them down. The host (src/server/host/) serves in between.
#include <cstdlib>
#include <new>

#include "channel/pym_channel_server.h"
#include "channel/pym_ipc_layout.h"
#include "channel/pym_server_presence.h"
#include "client/pym_connection.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "primitives/pym_security.h"
#include "primitives/pym_shared_memory.h"

namespace channel = pym::channel;
namespace client = pym::client;
namespace platform = pym::platform;

namespace {

constexpr const char* pymSource = "pym";
// How long a starting server waits for one that is ending to give the server lock up.
constexpr int serverLockWaitMs = 2000;

// Held for the server's whole life, so that no second server runs for one name.
platform::Handle s_serverLock = platform::noHandle;

void destroy(PymSharedMemory*& pobject) {
    delete pobject;
    pobject = nullptr;
}

}  // namespace

PymIpcMemory* Pym::initializeServer() {
    static const char* const label = "Pym::initializeServer()";
    if (!channel::hasNamedObjectPlace(label))
        return nullptr;
    const char* name = getSharedResourceName();
    auto* pstartupEvent = new (std::nothrow) OruEventSemaphore(name, "sem");
    if (!pstartupEvent || pstartupEvent->getSema4Id() == 0) {
        PYM_TRACE(1, label, pymSource, "access to startup semaphore failed.");
        std::exit(1);
    }

    // One server per name: a second one started while the first runs (or ends) waits a little
    // for the lock, then gives up without touching the first one's area.
    platform::SecurityAttributes attributes;
    if (pym::createSecurityAttributes(&attributes) != 0)
        std::exit(1);
    platform::Handle serverLock =
        platform::createMutex(&attributes, false, channel::serverLockName().c_str());
    const platform::WaitResult locked = serverLock != platform::noHandle
                                            ? platform::waitFor(serverLock, serverLockWaitMs)
                                            : platform::WaitResult::failed;
    if (locked != platform::WaitResult::signalled && locked != platform::WaitResult::abandoned) {
        PYM_TRACE(1, label, pymSource, "a server already runs for this name");
        if (serverLock != platform::noHandle)
            platform::closeHandle(serverLock);
        delete pstartupEvent;
        return nullptr;
    }

    PYM_TRACE(4, label, pymSource, "allocating Ipc shared memory");
    s_pipcSharedMemory = new (std::nothrow)
        PymSharedMemory(name, "mem", static_cast<std::uint32_t>(channel::areaSize));
    auto giveUp = [&] {
        if (s_pipcSharedMemory && s_pipcSharedMemory->getAddress())
            platform::unmapView(s_pipcSharedMemory->getAddress());
        destroy(s_pipcSharedMemory);
        platform::releaseMutex(serverLock);
        platform::closeHandle(serverLock);
        delete pstartupEvent;
        return nullptr;
    };
    if (!s_pipcSharedMemory || !s_pipcSharedMemory->getAddress() ||
        s_pipcSharedMemory->getSize() < channel::areaSize) {
        PYM_TRACE(1, label, pymSource, "the IPC area cannot be made or is too small");
        return giveUp();
    }
    auto* parea = static_cast<PymIpcMemory*>(s_pipcSharedMemory->getAddress());
    if (channel::isLiveServerArea(parea)) {
        // Building over it would take the channel from under a running server.
        PYM_TRACE(1, label, pymSource, "a server already runs for this name: pid %d",
                  channel::namedServerPid(parea));
        return giveUp();
    }
    s_serverLock = serverLock;

    PYM_TRACE(4, label, pymSource, "creating IPC memory");
    parea->d_serverPid = 0;  // names no server until the channel is built
    new (parea) PymIpcMemory;
    parea->d_callEvent.reset();
    parea->d_serverPid = platform::currentProcessId();
    channel::buildTail(parea, s_pipcSharedMemory->getMemoryId());
    s_pipcMemory = parea;
    client::ensureUnloadTeardown();

    PymIpcMemory* presult = parea;
    if (pstartupEvent->post() != 0) {
        PYM_TRACE(1, label, pymSource, "post failed.");
        presult = nullptr;
    }
    delete pstartupEvent;
    return presult;
}

bool Pym::isServerRunning() {
    return channel::isServerLockHeld();
}

int Pym::freeMemory() {
    static const char* const label = "Pym::freeMemory()";
    PYM_TRACE(4, label, pymSource, "executing...");
    channel::finishWakes();
    if (s_pipcMemory) {
        // Clients that look for a server from now on find none and start a new one.
        s_pipcMemory->d_serverPid = 0;
        channel::ChannelTail* ptail = channel::tailOf(s_pipcMemory);
        ptail->d_serverPid = 0;
        ptail->d_serverPidCheck = ~0;
        s_pipcMemory->d_callEvent.post();
        PYM_TRACE(4, label, pymSource, "deleting s_pipcMemory");
        s_pipcMemory->~PymIpcMemory();  // return event, call event, call mutex
    }
    PYM_TRACE(4, label, pymSource, "deleting s_pipcSharedMemory");
    destroy(s_pipcSharedMemory);
    if (s_serverLock != platform::noHandle) {
        platform::releaseMutex(s_serverLock);
        platform::closeHandle(s_serverLock);
        s_serverLock = platform::noHandle;
    }
    PYM_TRACE(4, label, pymSource, "returning");
    return 0;
}
