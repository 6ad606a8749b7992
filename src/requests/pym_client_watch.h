// pym_client_watch.h - the server's watch over client processes: it learns of their end without
// asking each one.
//
// Every process the server knows of (the pid of each request that can give a process references
// or reservations, and the owner of each request slot of the call channel) goes into one process
// watch. A helper thread of the server waits on it and raises a flag when a process has ended;
// the serving thread reads one word to learn whether there are any, and takes them out itself.
// What an ended client held is then dropped in slices (pym_client_ends.h): whenever no request
// waits, each slice ending as soon as one comes, and under steady load a short one before a
// request now and then (one per interval, however many requests wait). Pym::watchClients, which the
// host calls before it serves each request, runs the store's full check (Pym::checkClients)
// only when a process has ended, so what an ended client held is dropped before the next
// request is served, at no cost while clients run, however many.
//
// The helper thread touches nothing but the watch and the list it hands over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"

class PymClientWatch {
  public:
    PymClientWatch(const PymClientWatch&) = delete;
    PymClientWatch& operator=(const PymClientWatch&) = delete;

    /// Whether a watched process has ended (or could not be watched) since the last call. Reads
    /// one word unless the helper has found an end.
    bool hasEndedClient();
    /// Notes the process that request `parms` speaks for, if its op carries a pid.
    void note(const PymAllIpcParms& parms);
    /// Watches process `pid`; false when it cannot be opened (then it counts as ended).
    bool watchPid(int pid);
    /// Whether `pid` is watched and not known to have ended.
    bool isWatched(int pid);
    /// Whether the helper has found ended processes that nobody has taken yet (one word).
    bool hasNews() const { return d_hasFound.load(std::memory_order_relaxed); }
    /// Takes every ended process out of the watch at once (one system call), also those the
    /// helper has not had the time to tell of.
    void lookNow();
    /// Adds the pids found ended since the last call to `*ppids` (the call channel frees their
    /// slots with them).
    void takeEndedPids(std::vector<int>* ppids);
    /// What the helper calls after it found an end, so that a sleeping server wakes for it.
    void setEndSignal(void (*signal)()) { d_endSignal.store(signal); }

    /// Whether the op of `parms` carries a pid; then the pid goes to *ppid.
    static bool pidOf(const PymAllIpcParms& parms, int* ppid);

    /// Before a request: a short slice of what ended clients left, when the last was long
    /// enough ago (under load no moment is idle).
    void sliceBeforeRequest();

    /// Whether the store has references of ended clients still to drop.
    static bool hasIdleWork();
    /// Drops such references for at most about `time`, and no longer once `isRequestWaiting`
    /// says a request waits; for when none waits.
    static void doIdleWork(std::chrono::microseconds time, bool (*isRequestWaiting)() = nullptr);

    /// The server's one watch (never destroyed: its helper may wait on it until the end).
    static PymClientWatch& instance();

    /// Processes watched now.
    std::size_t size() const { return d_pids.size(); }

  private:
    PymClientWatch() = default;
    void collect();
    void runHelper();

    // Of the serving thread.
    std::unordered_set<int> d_pids;  ///< watched, not yet known to have ended
    std::vector<int> d_endedPids;    ///< ended, for the call channel
    bool d_isCheckDue = false;       ///< an end the store has not been told of
    pym::platform::Handle d_watch = pym::platform::noHandle;
    bool d_isWatchBroken = false;
    /// When the last slice before a request ended.
    std::chrono::steady_clock::time_point d_lastLoadedSlice{};

    // Shared with the helper thread.
    std::mutex d_lock;
    std::condition_variable d_taken;  ///< the serving thread has taken what the helper found
    std::atomic<bool> d_hasFound{false};
    std::atomic<void (*)()> d_endSignal{nullptr};
};
