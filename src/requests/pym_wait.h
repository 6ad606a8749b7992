// pym_wait.h - what the call channel needs to answer a waiting request later than it takes it.
//
// A server half that cannot answer yet (waitFor while the region is being initialised) answers
// rc answerLaterRc. The call channel then keeps the request in its own record of the slot,
// leaves the slot taken, and serves the request again when the names of its lane have changed
// (pym::store::nameChanges) or its time-out has passed, with the time left written into it;
// the answer that is not "later" goes to the client. Only ops that may wait are kept, so a
// client's rc word never makes the channel hold a request.
#pragma once

#include <cstdint>

#include "norvanepym/pym.h"

namespace pym::requests {

inline constexpr std::int32_t answerLaterRc = 1;

/// Whether `answer` (the block a server half has answered) asks to be served again later.
bool isAnsweredLater(const PymAllIpcParms& answer);
/// The milliseconds a request that may be answered later waits at most, -1 without limit;
/// read once, from the request as the channel took it.
int waitTimeoutMs(const PymAllIpcParms& request);
/// Writes the time the kept request has left (0: answer now) before it is served again.
void setWaitTimeLeft(PymAllIpcParms* prequest, int milliseconds);
/// The lane of the name that the request waits for (read once, when the request is kept).
int waitLane(const PymAllIpcParms& request);
/// Changes whenever a kept request of that lane may have an answer (a name of the lane entered
/// or removed, its region completed or given up).
std::uint32_t waitChanges(int lane);

}  // namespace pym::requests
