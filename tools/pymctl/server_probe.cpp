// server_probe.cpp - the library's look at the server and at processes, in the tool's terms.
#include "server_probe.h"

#include "norvanepym/pym.h"

namespace pymctl {

std::optional<int> runningServerPid() {
    const int pid = Pym::runningServerPid();
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
}

bool isProcessRunning(int pid) {
    return Pym::waitForProcess(pid, 0) == 1;
}

bool waitForProcessEnd(int pid, int timeoutMs) {
    return Pym::waitForProcess(pid, timeoutMs) == 0;
}

}  // namespace pymctl
