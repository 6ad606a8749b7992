// pym_client_watch.cpp - noting client processes and telling when one has ended.
#include "requests/pym_client_watch.h"

#include "diag/oru_trace.h"
#include "store/pym_client_ends.h"

namespace platform = pym::platform;

namespace {
constexpr std::chrono::microseconds s_sliceBeforeRequest{50};
}

bool PymClientWatch::hasIdleWork() {
    return pym::store::hasPendingEnds();
}

void PymClientWatch::doIdleWork(std::chrono::microseconds time) {
    pym::store::dropEndedRefs(pym::store::WorkBudget(0, time));
}

PymClientWatch::~PymClientWatch() {
    for (const Client& c : d_clients)
        platform::closeHandle(c.process);
}

bool PymClientWatch::hasEndedClient() {
    bool hasEnded = d_isCheckDue;
    d_isCheckDue = false;
    if (!d_isPollDue)
        return hasEnded;
    d_isPollDue = false;
    for (std::size_t i = 0; i < d_clients.size();) {
        if (platform::processState(d_clients[i].process) == platform::ProcessState::running) {
            ++i;
            continue;
        }
        hasEnded = true;
        platform::closeHandle(d_clients[i].process);
        d_clients[i] = d_clients.back();
        d_clients.pop_back();
    }
    return hasEnded;
}

void PymClientWatch::note(const PymAllIpcParms& parms) {
    int pid = -1;
    if (!pidOf(parms, &pid))
        return;
    if (pid <= 0) {
        // No such process, but the store may record it: the next check drops what it holds.
        d_isCheckDue = true;
        return;
    }
    for (const Client& c : d_clients)
        if (c.pid == pid)
            return;
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle) {
        d_isCheckDue = true;
        return;
    }
    d_clients.push_back({pid, process});
}

bool PymClientWatch::pidOf(const PymAllIpcParms& parms, int* ppid) {
    switch (parms.header.op) {
        case 0:
            *ppid = parms.access.pid;
            return true;
        case 1:
        case 2:
            *ppid = parms.allocate.pid;
            return true;
        case PymAllIpcParms::opWaitFor:
            *ppid = parms.wait.pid;
            return true;
        case 5:
        case 13:
            *ppid = parms.names.pid;
            return true;
        case 9:
        case 10:
            *ppid = parms.release.pid;
            return true;
        default:
            return false;
    }
}

PymClientWatch& PymClientWatch::instance() {
    static PymClientWatch s_watch;
    return s_watch;
}

void Pym::watchClients(const PymAllIpcParms* pipcParms) {
    PymClientWatch& watch = PymClientWatch::instance();
    if (watch.hasEndedClient()) {
        PYM_TRACE(4, "Pym::watchClients(PymAllIpcParms*)", "pym",
                  "a client has ended: checking clients");
        Pym::checkClients();
    }
    // Under steady load the channel never finds a moment without requests: a short slice of
    // what ended clients left goes before each one.
    if (pym::store::hasPendingEnds())
        pym::store::dropEndedRefs(pym::store::WorkBudget(0, s_sliceBeforeRequest));
    watch.note(*pipcParms);
}
