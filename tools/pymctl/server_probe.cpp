// server_probe.cpp - reads the server's process id out of the IPC area, whose format is public,
// and asks the platform whether that process runs.
#include "server_probe.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"

namespace pymctl {

namespace platform = pym::platform;

std::optional<int> runningServerPid() {
    std::string name = std::string(Pym::getSharedResourceName()) + "mem";
    platform::Handle segment = platform::openSegment(name.c_str());
    if (segment == platform::noHandle)
        return std::nullopt;
    std::optional<int> pid;
    if (platform::segmentSize(segment) >= sizeof(PymIpcMemory)) {
        if (void* view = platform::mapSegment(segment)) {
            std::int32_t serverPid = 0;
            std::memcpy(&serverPid,
                        static_cast<const char*>(view) + offsetof(PymIpcMemory, d_serverPid),
                        sizeof serverPid);
            (void)platform::unmapView(view);
            if (serverPid > 0)
                pid = serverPid;
        }
    }
    (void)platform::closeHandle(segment);
    if (!pid)
        return std::nullopt;
    platform::Handle process = platform::openProcess(*pid);
    if (process == platform::noHandle)
        return std::nullopt;
    bool running = platform::processState(process) == platform::ProcessState::running;
    (void)platform::closeHandle(process);
    return running ? pid : std::nullopt;
}

bool isProcessRunning(int pid) {
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return false;
    bool running = platform::processState(process) == platform::ProcessState::running;
    (void)platform::closeHandle(process);
    return running;
}

bool waitForProcessEnd(int pid, int timeoutMs) {
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return true;
    platform::WaitResult result = platform::waitFor(process, timeoutMs);
    (void)platform::closeHandle(process);
    return result == platform::WaitResult::signalled;
}

}  // namespace pymctl
