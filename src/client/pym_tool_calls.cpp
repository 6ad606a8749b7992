// pym_tool_calls.cpp - what pymctl asks of the library beyond the client API, without a
// connection: the running server, the end of a process, and the shutdown of a server of the
// either width through its area's shutdown desk.
#include <cstddef>

#include "channel/pym_channel_client.h"
#include "channel/pym_ipc_layout.h"
#include "channel/pym_server_presence.h"
#include "channel/pym_shutdown_desk.h"
#include "diag/pym_last_error.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"

namespace channel = pym::channel;
namespace diag = pym::diag;
namespace platform = pym::platform;

int Pym::waitForProcess(int pid, int timeoutMs) {
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return 0;
    const platform::WaitResult result = platform::waitFor(process, timeoutMs);
    platform::closeHandle(process);
    switch (result) {
        case platform::WaitResult::signalled:
            return 0;
        case platform::WaitResult::timedOut:
            return 1;
        default:
            return -1;
    }
}

int Pym::runningServerPid() {
    return channel::runningServerPid();
}

int Pym::shutdownAtDesk(bool force, bool isOtherWidth, int* pholders, int capacity,
                        int* pcount) {
    using Outcome = channel::DeskAnswer::Outcome;
    diag::clearLastError();
    if (pcount)
        *pcount = 0;
    // As long as any client waits for the server to take a request.
    const channel::DeskAnswer answer = channel::askShutdownAtDesk(
        force, channel::requestTimeoutMs(),
        isOtherWidth ? channel::otherWidthTailOffset : channel::tailOffset);
    switch (answer.outcome) {
        case Outcome::ending:
            return 0;
        case Outcome::noDesk:
            return 2;
        case Outcome::refused:
            if (pcount)
                *pcount = answer.holderCount;
            for (std::size_t i = 0; pholders && i < answer.holders.size() &&
                                    static_cast<int>(i) < capacity;
                 ++i)
                pholders[i] = answer.holders[i];
            return 1;
        case Outcome::noServer:
            diag::setLastError(Error::noServer, "%s", answer.reason.c_str());
            return -1;
        case Outcome::busy:
        case Outcome::noAnswer:
            diag::setLastError(Error::timedOut, "%s", answer.reason.c_str());
            return -1;
        case Outcome::failed:
            break;
    }
    diag::setLastError(Error::exchangeFailed, "%s", answer.reason.c_str());
    return -1;
}
