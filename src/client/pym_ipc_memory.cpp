// pym_ipc_memory.cpp - the call channel: one request at a time through the IPC area.
//
// Server side: recvCall and retCall. Client side: sendCall under Pym::lock / Pym::unlock. Every
// wait of a client is cut into slices between which it tests the server's liveness, so a client
// never waits for, nor holds the call mutex for, a server that has ended. The channel is idle
// when the call event is reset and the return event signalled; each failure path of a client
// leaves it idle or in a state that the server itself brings back to idle.
#include <atomic>
#include <cstring>

#include "client/pym_connection.h"
#include "client/pym_last_error.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"

namespace client = pym::client;
namespace platform = pym::platform;

namespace {

constexpr const char* pymSource = "pym";

// Copies the block whole, as words, in either direction.
void copyBlock(PymAllIpcParms* pto, const PymAllIpcParms* pfrom) {
    std::memcpy(pto->word, pfrom->word, sizeof pto->word);
}

// The op word of the area's block, read or written while the other side may look at it.
std::atomic_ref<std::int32_t> areaOp(PymIpcMemory* parea) {
    return std::atomic_ref<std::int32_t>(parea->d_parms.header.op);
}

// Step 1 of sendCall: waits until the channel is idle. A return event that stays reset while no
// request waits (call event reset) and none is held by the server (no taken mark in the area)
// was left by a client that died between its reset and its post: nobody would ever post it, so
// this client posts it and goes on. 0 when idle, -1 when the server ended, the wait failed or
// a live server held one request longer than the answer time-out.
int awaitIdleChannel(PymIpcMemory* parea) {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    int waitedMs = 0;
    int stuckMs = 0;
    for (;;) {
        int rc = Pym::s_preturnEvent->wait(client::waitSliceMs);
        if (rc == 0)
            return 0;
        if (rc != 1)
            return -1;
        if (!client::isServerRunning()) {
            PYM_TRACE(1, label, pymSource, "server ended while the channel was busy");
            client::setLastError("the server ended; initialize connects again");
            return -1;
        }
        waitedMs += client::waitSliceMs;
        const bool isRequestPending =
            Pym::s_pcallEvent->wait(0) == 0 || areaOp(parea).load() == client::requestTakenOp;
        stuckMs = isRequestPending ? 0 : stuckMs + client::waitSliceMs;
        if (stuckMs >= client::stuckChannelMs) {
            PYM_TRACE(2, label, pymSource,
                      "channel left half-way by an ended client; bringing it back to idle");
            if (Pym::s_preturnEvent->post() != 0)
                return -1;
            stuckMs = 0;
        } else if (waitedMs >= client::answerTimeoutMs) {
            PYM_TRACE(1, label, pymSource, "server busy for %d ms; call not sent", waitedMs);
            client::setLastError("the server stayed busy for %d ms; call not sent", waitedMs);
            return -1;
        }
    }
}

// Step 5 of sendCall: waits for the answer while the server lives. 0 when it came, -1 when the
// server ended, the wait failed or the answer time-out passed.
int awaitAnswer() {
    static const char* const label = "PymIpcMemory::sendCall(PymAllIpcParms*)";
    for (int waitedMs = 0; waitedMs < client::answerTimeoutMs; waitedMs += client::waitSliceMs) {
        int rc = Pym::s_preturnEvent->wait(client::waitSliceMs);
        if (rc == 0)
            return 0;
        if (rc != 1)
            return -1;
        if (!client::isServerRunning()) {
            PYM_TRACE(1, label, pymSource, "server ended before it answered");
            client::setLastError("the server ended before it answered");
            return -1;
        }
    }
    PYM_TRACE(1, label, pymSource, "no answer within %d ms", client::answerTimeoutMs);
    client::setLastError("the server gave no answer within %d ms", client::answerTimeoutMs);
    return -1;
}

}  // namespace

int PymIpcMemory::recvCall(PymAllIpcParms* pipcParms) {
    int rc = d_callEvent.wait(Pym::s_serverTimeout);
    if (rc == 1)
        return 1;
    if (rc != 0) {
        // No request arrived: the caller's block stays as it was and the host is told.
        PYM_TRACE(1, "PymIpcMemory::recvCall(PymAllIpcParms*)", pymSource,
                  "wait for a request failed.  rc = %d", rc);
        return -1;
    }
    // Copied and marked before the reset, so that at every moment either the call event is
    // signalled or the area carries the taken mark, until retCall.
    copyBlock(pipcParms, &d_parms);
    areaOp(this).store(client::requestTakenOp);
    d_callEvent.reset();
    return 0;
}

int PymIpcMemory::retCall(PymAllIpcParms* pipcParms) {
    copyBlock(&d_parms, pipcParms);
    // The taken mark means "held by the server"; an answer never carries it.
    if (d_parms.header.op == client::requestTakenOp)
        d_parms.header.op = -1;
    d_returnEvent.post();
    return 0;
}

int PymIpcMemory::sendCall(PymAllIpcParms* pipcParms) {
    if (awaitIdleChannel(this) != 0)
        return -1;
    if (Pym::s_preturnEvent->reset() != 0)
        return -1;
    copyBlock(&d_parms, pipcParms);
    if (Pym::s_pcallEvent->post() != 0) {
        // The server never saw the request: back to idle for the next client.
        Pym::s_preturnEvent->post();
        return -1;
    }
    if (awaitAnswer() != 0) {
        // An ended server will never post; a live one posts when it answers.
        if (!client::isServerRunning())
            Pym::s_preturnEvent->post();
        return -1;
    }
    copyBlock(pipcParms, &d_parms);
    return 0;
}

int Pym::lock() {
    static const char* const label = "Pym::lock()";
    if (!s_pmutex) {
        PYM_TRACE(1, label, pymSource, "wait failed for semaphore.  rc = %d", -1);
        client::setLastError("not connected to a server: initialize has not succeeded");
        return -1;
    }
    for (;;) {
        int rc = s_pmutex->wait(client::waitSliceMs);
        if (rc == 0)
            return 0;
        if (rc == 1) {
            if (client::isServerRunning())
                continue;
            PYM_TRACE(1, label, pymSource, "server is not alive; call mutex not taken");
            client::setLastError("the server has ended; initialize connects again");
            return -1;
        }
        if (platform::lastError() == platform::abandonedWaitCode) {
            // Its owner ended holding it; this thread owns it now. sendCall brings the channel
            // back to idle if that client stopped half-way.
            PYM_TRACE(2, label, pymSource, "call mutex abandoned by an ended client; taken over");
            return 0;
        }
        PYM_TRACE(1, label, pymSource, "wait failed for semaphore.  rc = %d", rc);
        client::setLastError("the call lock could not be taken (error %d)", platform::lastError());
        return rc;
    }
}

int Pym::unlock() {
    int rc = s_pmutex ? s_pmutex->release() : -1;
    if (rc != 0)
        PYM_TRACE(1, "Pym::lock()", pymSource, "release failed for semaphore.  rc = %d", rc);
    return rc;
}
