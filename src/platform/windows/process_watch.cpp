// process_watch.cpp - watching processes for their end: copies of the process handles, looked
// at in groups of what one WaitForMultipleObjects takes, between sleeps on the watch's own
// event (its handle), which also interrupts a wait.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "platform/common.h"
#include "platform/windows/handles.h"

namespace pym::platform {
namespace {

// How long a wait sleeps between two looks at the processes.
constexpr int lookIntervalMs = 10;

struct Watched {
    HANDLE process;
    std::uint64_t key;
};
struct WatchState {
    std::mutex lock;
    std::vector<Watched> watched;
};
struct Watches {
    std::mutex lock;
    std::map<Handle, WatchState*> byHandle;
};
Watches& watches() {
    static Watches* s_pwatches = new Watches;
    return *s_pwatches;
}
WatchState* stateOf(Handle watch) {
    Watches& w = watches();
    std::lock_guard guard(w.lock);
    auto it = w.byHandle.find(watch);
    return it == w.byHandle.end() ? nullptr : it->second;
}

// One look, without waiting, at the group of at most MAXIMUM_WAIT_OBJECTS watched processes
// from `first` on (under the watch's lock): the index of one that has ended, or -1; the size
// of the group to *pcount.
std::ptrdiff_t endedInGroup(const WatchState& state, std::size_t first, std::size_t* pcount) {
    HANDLE group[MAXIMUM_WAIT_OBJECTS];
    const std::size_t count =
        std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, state.watched.size() - first);
    for (std::size_t i = 0; i < count; ++i)
        group[i] = state.watched[first + i].process;
    *pcount = count;
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(count), group, FALSE, 0);
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + count)
        return static_cast<std::ptrdiff_t>(first + (rc - WAIT_OBJECT_0));
    return -1;
}

// Takes the ended processes out of the watch, their keys into `keys`.
int collectEnded(WatchState& state, std::uint64_t* keys, int capacity) {
    std::lock_guard guard(state.lock);
    int found = 0;
    for (std::size_t first = 0; first < state.watched.size() && found < capacity;) {
        std::size_t count = 0;
        const std::ptrdiff_t ended = endedInGroup(state, first, &count);
        if (ended >= 0) {
            const auto at = static_cast<std::size_t>(ended);
            keys[found++] = state.watched[at].key;
            ::CloseHandle(state.watched[at].process);
            state.watched[at] = state.watched.back();
            state.watched.pop_back();
            continue;  // the same group again: others in it may have ended too
        }
        first += count;
    }
    return found;
}

// Whether a watched process has ended, taking nothing out.
bool hasEnded(WatchState& state) {
    std::lock_guard guard(state.lock);
    for (std::size_t first = 0; first < state.watched.size(); first += MAXIMUM_WAIT_OBJECTS) {
        std::size_t count = 0;
        if (endedInGroup(state, first, &count) >= 0)
            return true;
    }
    return false;
}

}  // namespace

void detail::closeWatch(Handle handle) {
    WatchState* pstate = nullptr;
    {
        Watches& w = watches();
        std::lock_guard guard(w.lock);
        auto it = w.byHandle.find(handle);
        if (it == w.byHandle.end())
            return;
        pstate = it->second;
        w.byHandle.erase(it);
    }
    for (const Watched& one : pstate->watched)
        ::CloseHandle(one.process);
    delete pstate;
}

Handle createProcessWatch() {
    HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event)
        return noHandle;
    const Handle handle = detail::toHandle(event);
    Watches& w = watches();
    std::lock_guard guard(w.lock);
    w.byHandle[handle] = new WatchState;
    return handle;
}

bool watchProcess(Handle watch, Handle process, std::uint64_t key) {
    WatchState* pstate = stateOf(watch);
    if (!pstate)
        return detail::failWith(ERROR_INVALID_HANDLE, false);
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), detail::toWin32(process), ::GetCurrentProcess(),
                           &copy, SYNCHRONIZE, FALSE, 0))
        return false;
    std::lock_guard guard(pstate->lock);
    pstate->watched.push_back({copy, key});
    return true;
}

int waitForEndedProcesses(Handle watch, std::uint64_t* keys, int capacity, int timeoutMs) {
    WatchState* pstate = stateOf(watch);
    if (!pstate || capacity <= 0)
        return detail::failWith(ERROR_INVALID_PARAMETER, -1);
    const Deadline deadline(timeoutMs);
    for (;;) {
        const int found = collectEnded(*pstate, keys, capacity);
        if (found > 0 || deadline.hasPassed())
            return found;
        const int sliceMs = deadline.isInfinite()
                                ? lookIntervalMs
                                : std::min(deadline.remainingMs(), lookIntervalMs);
        if (::WaitForSingleObject(detail::toWin32(watch), static_cast<DWORD>(sliceMs)) ==
            WAIT_OBJECT_0)
            return collectEnded(*pstate, keys, capacity);
    }
}

WaitResult waitForProcessWatch(Handle watch, int timeoutMs) {
    WatchState* pstate = stateOf(watch);
    if (!pstate) {
        detail::failWith(ERROR_INVALID_HANDLE, false);
        return WaitResult::failed;
    }
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (hasEnded(*pstate))
            return WaitResult::signalled;
        if (deadline.hasPassed())
            return WaitResult::timedOut;
        const int sliceMs = deadline.isInfinite()
                                ? lookIntervalMs
                                : std::min(deadline.remainingMs(), lookIntervalMs);
        // The interrupt stays set for the next waitForEndedProcesses, which takes it.
        if (::WaitForSingleObject(detail::toWin32(watch), static_cast<DWORD>(sliceMs)) ==
            WAIT_OBJECT_0) {
            ::SetEvent(detail::toWin32(watch));
            return WaitResult::signalled;
        }
    }
}

void interruptProcessWatch(Handle watch) {
    ::SetEvent(detail::toWin32(watch));
}

void raiseHandleLimit() {}

}  // namespace pym::platform
