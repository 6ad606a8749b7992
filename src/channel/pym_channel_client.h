// pym_channel_client.h - the client side of the call channel: this process's slot, the exchange
// through it, and the server at the other end.
//
// The connection (src/client/) finds or starts the server and adopts its objects; from then on
// every exchange goes through PymIpcMemory::sendCall, under Pym::lock / Pym::unlock. Not
// exported.
#pragma once

#include <cstdint>
#include <mutex>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"

namespace pym::channel {

/// The slice in which every wait of the client is cut, to test the server's liveness between
/// slices.
inline constexpr int waitSliceMs = 50;

/// How long a client waits for the server to take its request before it gives up, in ms; a
/// setting ("RequestTimeout" in the library's settings, default 30000). The request is then
/// withdrawn: never carried out.
int requestTimeoutMs();
/// How long a client waits for the answer to a request the server has taken, in ms; a setting
/// ("AnswerTimeout", default 120000). The request is then abandoned: the server, once it has
/// served it, takes back what the answer would have given (references, a reservation). A wait
/// for a region gets its own time-out on top; one without a limit is waited for while the
/// server runs.
int answerTimeoutMs();

/// Client: the lock that the threads of this process take in turn for a call (Pym::lock). A
/// reconnection holds it while it takes the old connection down.
std::recursive_mutex& callLock();

/// Client: forgets the slot this process held (at reconnection and unload).
void leaveSlot();
/// Client: tells the server that this copy of the library gives its slot back (at unload and
/// at the process's end), without waiting for an answer; nothing when no server runs, or when
/// the slot holds a request the server may still serve. leaveSlot forgets it here.
void giveSlotBack();
/// For tests: when set, called by a claimer between the writing of its pid into a slot's owner
/// word and the taking of the slot's claim lock (a test stops the process there).
extern void (*claimGapHook)();
/// Client: the slot this process holds, or -1.
int ownSlot();
/// Client: whether the server marked the last answer in this process's slot of `parea` as an
/// allocate that found no room only because of the memory ceiling. Any process could have
/// spoiled the mark: it only chooses between two codes of one "no room" answer.
bool lastAnswerMetCeiling(const PymIpcMemory* parea);

/// Client: the server this process's channel talks to from now on, and a handle to its process
/// (which the channel owns and closes), so that every wait of an exchange can tell a slow server
/// from one that has ended; and the handle its IPC area was mapped through (owned and closed by
/// the channel too; noHandle: none), through which claims of the tail's slots are proved.
void joinServer(int pid, platform::Handle process, platform::Handle area);
/// Client: no server any more (handles closed, pid -1).
void leaveServer();
/// Whether the server this process is connected to still runs (false when not connected).
/// Asks the system; a server found ended stays ended for hasServerEnded.
bool isServerRunning();
/// Whether this process has no running server to talk to, as far as it knows without asking
/// the system: not connected, or its server was found ended.
bool hasServerEnded();
/// The pid of the server this process is connected to, or -1.
int connectedServerPid();

}  // namespace pym::channel
