// pym_shutdown_desk.h - asking the server to end through the shutdown desk of the IPC area's
// tail (pym_ipc_layout.h): the one request that a tool of the other width can make, since the
// desk's words mean the same in both widths. Not exported.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pym::channel {

struct DeskAnswer {
    enum class Outcome {
        ending,     ///< the server has taken the shutdown and ends now
        refused,    ///< live processes hold regions and the ask was not forced
        noServer,   ///< no server serves the name (none runs, or none of that width)
        busy,       ///< another process held the desk for the whole wait
        noAnswer,   ///< the server did not answer within the wait
        noDesk,     ///< the server has no shutdown desk (it is of an earlier version)
        failed,     ///< the server's doorbell could not be reached
    };
    Outcome outcome = Outcome::failed;
    int serverPid = 0;
    int holderCount = 0;       ///< refused: how many live processes hold regions
    std::vector<int> holders;  ///< refused: the first of them (at most askHolderWords)
    std::string reason;        ///< what went wrong, for every outcome but ending and refused
};

/// Asks the server of this process's shared resource name to end, through the desk of the tail
/// that lies `tailOffset` bytes into the IPC area (otherWidthTailOffset for a server of the
/// other width); without `force`, a server whose regions live processes hold refuses. Waits at
/// most `timeoutMs` for the desk and for the answer. Every word read is checked: a forged area
/// can make this fail or name wrong pids, never wait longer.
DeskAnswer askShutdownAtDesk(bool force, int timeoutMs, std::size_t tailOffset);

}  // namespace pym::channel
