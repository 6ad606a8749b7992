// pym_server_presence.cpp - whether a server serves this process's shared resource name.
#include "channel/pym_server_presence.h"

#include "channel/pym_ipc_layout.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "primitives/pym_security.h"
#include "primitives/pym_shared_memory.h"

namespace channel = pym::channel;
namespace platform = pym::platform;

namespace {

constexpr const char* pymSource = "pym";

}  // namespace

std::string channel::serverLockName() {
    return std::string(Pym::getSharedResourceName()) + "srv";
}

bool channel::isServerLockHeld() {
    platform::SecurityAttributes attributes;
    if (pym::createSecurityAttributes(&attributes) != 0)
        return false;
    bool existed = false;
    platform::Handle lock =
        platform::createMutex(&attributes, false, serverLockName().c_str(), &existed);
    if (lock == platform::noHandle)
        return false;
    bool isHeld = false;
    if (existed) {
        platform::WaitResult rc = platform::waitFor(lock, 0);
        isHeld = rc == platform::WaitResult::timedOut;
        if (rc == platform::WaitResult::signalled || rc == platform::WaitResult::abandoned)
            platform::releaseMutex(lock);
    }
    platform::closeHandle(lock);
    return isHeld;
}

int channel::runningServerPid() {
    const char* name = Pym::getSharedResourceName();
    // An area of this width names its server by its checked words, and counts only while that
    // process holds the mutex it published there, as for a client that adopts it.
    if (auto* parea = static_cast<PymIpcMemory*>(
            PymSharedMemory::openNamed(name, "mem", 1, static_cast<std::uint32_t>(areaSize)))) {
        const int pid = isLiveServerArea(parea) ? namedServerPid(parea) : 0;
        platform::unmapView(parea);
        if (pid > 0)
            return pid;
    }
    // A server of the other width, whose objects this width cannot check: the head's first word
    // (where both widths put it) while that process runs. A hint, as in a refused connection.
    auto* parea = static_cast<PymIpcMemory*>(PymSharedMemory::openNamed(
        name, "mem", 1, static_cast<std::uint32_t>(otherWidthAreaSize)));
    if (!parea)
        return 0;
    const int pid = isOtherWidthArea(parea) ? parea->d_serverPid : 0;
    platform::unmapView(parea);
    if (pid <= 0)
        return 0;
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return 0;
    const bool isRunning = platform::processState(process) == platform::ProcessState::running;
    platform::closeHandle(process);
    return isRunning ? pid : 0;
}

bool channel::isLiveServerArea(const PymIpcMemory* parea) {
    const int pid = namedServerPid(parea);
    if (pid <= 0)
        return false;
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return false;
    bool isLive = platform::processState(process) == platform::ProcessState::running;
    if (isLive) {
        // A reused pid or a server that took its channel down holds no such mutex.
        isLive = false;
        for (bool isCopy : {false, true}) {
            const std::uint32_t id = namedHandle(parea, 0, pid, isCopy);
            platform::Handle mutex =
                id != 0 ? platform::duplicateHandle(process, id) : platform::noHandle;
            if (mutex != platform::noHandle) {
                platform::closeHandle(mutex);
                isLive = true;
                break;
            }
        }
    }
    platform::closeHandle(process);
    return isLive;
}

bool channel::hasNamedObjectPlace(const char* label) {
    const char* notice = nullptr;
    const bool isAvailable = platform::checkNamedObjectPlace(&notice);
    const int error = platform::lastError();
    if (notice)
        PYM_TRACE(1, label, pymSource, "%s", notice);
    if (!isAvailable)
        PYM_TRACE(1, label, pymSource, "no place for named objects.  Error = %d", error);
    platform::setLastError(error);
    return isAvailable;
}
