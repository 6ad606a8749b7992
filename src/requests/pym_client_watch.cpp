// pym_client_watch.cpp - the watch over client processes and its helper thread.
#include "requests/pym_client_watch.h"

#include <thread>

#include "diag/oru_trace.h"
#include "store/pym_client_ends.h"

namespace platform = pym::platform;

namespace {
/// Under steady load: a slice of what ended clients left before a request, at most one every
/// s_loadedSliceGap, so that however many requests wait, none waits behind more than one slice,
/// and the end still gets a fifth of the server's time.
constexpr std::chrono::microseconds s_sliceBeforeRequest{50};
constexpr std::chrono::microseconds s_loadedSliceGap{200};
}

bool PymClientWatch::hasIdleWork() {
    return pym::store::hasPendingEnds();
}

void PymClientWatch::doIdleWork(std::chrono::microseconds time, bool (*isRequestWaiting)()) {
    // A few references whatever waits: ready bits that no request stands behind (any client
    // can set them) hold back no end.
    using pym::store::WorkBudget;
    pym::store::dropEndedRefs(WorkBudget(WorkBudget::checkInterval, time, isRequestWaiting));
}

void PymClientWatch::sliceBeforeRequest() {
    if (!pym::store::hasPendingEnds())
        return;
    if (std::chrono::steady_clock::now() - d_lastLoadedSlice < s_loadedSliceGap)
        return;
    pym::store::dropEndedRefs(pym::store::WorkBudget(0, s_sliceBeforeRequest));
    d_lastLoadedSlice = std::chrono::steady_clock::now();
}

bool PymClientWatch::hasEndedClient() {
    if (hasNews())
        collect();
    const bool hasEnded = d_isCheckDue;
    d_isCheckDue = false;
    return hasEnded;
}

void PymClientWatch::collect() {
    {
        std::lock_guard guard(d_lock);
        d_hasFound.store(false, std::memory_order_relaxed);
    }
    lookNow();
    d_taken.notify_one();
}

void PymClientWatch::takeEndedPids(std::vector<int>* ppids) {
    if (hasNews())
        collect();
    ppids->insert(ppids->end(), d_endedPids.begin(), d_endedPids.end());
    d_endedPids.clear();
}

bool PymClientWatch::isWatched(int pid) {
    if (hasNews())
        collect();
    return d_pids.count(pid) != 0;
}

bool PymClientWatch::watchPid(int pid) {
    if (pid <= 0)
        return false;
    if (d_pids.count(pid))
        return true;
    if (d_watch == platform::noHandle && !d_isWatchBroken) {
        // The first process to watch starts the helper; the raised limit leaves room for a
        // descriptor per client where handles are descriptors.
        platform::raiseHandleLimit();
        d_watch = platform::createProcessWatch();
        if (d_watch == platform::noHandle) {
            d_isWatchBroken = true;
            PYM_TRACE(1, "PymClientWatch::watchPid(int)", "pym",
                      "the process watch cannot be made.  Error = %d", platform::lastError());
        } else {
            std::thread([this] { runHelper(); }).detach();
        }
    }
    platform::Handle process = platform::openProcess(pid);
    if (process == platform::noHandle)
        return false;
    const bool isWatched =
        d_watch != platform::noHandle && platform::watchProcess(d_watch, process, static_cast<std::uint64_t>(pid));
    platform::closeHandle(process);
    if (!isWatched) {
        PYM_TRACE(1, "PymClientWatch::watchPid(int)", "pym",
                  "process %d cannot be watched.  Error = %d", pid, platform::lastError());
        return false;
    }
    d_pids.insert(pid);
    return true;
}

// The helper only waits: the serving thread alone takes ended processes out of the watch, so
// that once it has looked (lookNow) it knows of every end the system has told.
void PymClientWatch::runHelper() {
    for (;;) {
        const platform::WaitResult rc = platform::waitForProcessWatch(d_watch, platform::infiniteMs);
        if (rc != platform::WaitResult::signalled) {
            // Should the wait fail, look again a little later rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        {
            std::unique_lock guard(d_lock);
            d_hasFound.store(true, std::memory_order_release);
        }
        if (void (*signal)() = d_endSignal.load())
            signal();
        // Until the serving thread has taken what ended, the watch stays ready.
        std::unique_lock guard(d_lock);
        d_taken.wait_for(guard, std::chrono::milliseconds(100),
                         [this] { return !d_hasFound.load(std::memory_order_relaxed); });
    }
}

void PymClientWatch::lookNow() {
    if (d_watch == platform::noHandle)
        return;
    constexpr int batch = 64;
    std::uint64_t keys[batch];
    bool isAny = false;
    int n = batch;
    while (n == batch) {
        n = platform::waitForEndedProcesses(d_watch, keys, batch, 0);
        for (int i = 0; i < n; ++i) {
            const int pid = static_cast<int>(keys[i]);
            d_pids.erase(pid);
            d_endedPids.push_back(pid);
            isAny = true;
        }
    }
    if (isAny)
        d_isCheckDue = true;
}

void PymClientWatch::note(const PymAllIpcParms& parms) {
    int pid = -1;
    if (!pidOf(parms, &pid))
        return;
    // No such process (or one that cannot be watched), but the store may record it: the next
    // check drops what it holds.
    if (!watchPid(pid))
        d_isCheckDue = true;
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
    static PymClientWatch* s_pwatch = new PymClientWatch;
    return *s_pwatch;
}

void Pym::watchClients(const PymAllIpcParms* pipcParms) {
    PymClientWatch& watch = PymClientWatch::instance();
    if (watch.hasEndedClient()) {
        PYM_TRACE(4, "Pym::watchClients(PymAllIpcParms*)", "pym",
                  "a client has ended: checking clients");
        Pym::checkClients();
    }
    // Under steady load the channel never finds a moment without requests: now and then a
    // short slice of what ended clients left goes before one.
    watch.sliceBeforeRequest();
    watch.note(*pipcParms);
}
