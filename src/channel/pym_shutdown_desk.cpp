// pym_shutdown_desk.cpp - the asking side of the shutdown desk. Quiet: it traces nothing, so
// that a tool which carries its own copy of this code writes no records of its own.
#include "channel/pym_shutdown_desk.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"

namespace channel = pym::channel;
namespace platform = pym::platform;

using channel::atomicWord;
using channel::DeskAnswer;

namespace {

// How long the asker sleeps between two looks at the desk: short at first, since a server
// that sleeps answers within a wake-up.
constexpr int firstPollMs = 1;
constexpr int longestPollMs = 10;

// The resources of one ask, given back at the end whatever happened.
class Visit {
  public:
    ~Visit() {
        if (d_doorbell != platform::noHandle)
            platform::closeHandle(d_doorbell);
        if (d_process != platform::noHandle)
            platform::closeHandle(d_process);
        if (d_view)
            platform::unmapView(d_view);
        if (d_segment != platform::noHandle)
            platform::closeHandle(d_segment);
    }

    platform::Handle d_segment = platform::noHandle;
    void* d_view = nullptr;
    platform::Handle d_process = platform::noHandle;
    platform::Handle d_doorbell = platform::noHandle;
};

DeskAnswer outcome(DeskAnswer::Outcome kind, int serverPid, std::string reason) {
    DeskAnswer answer;
    answer.outcome = kind;
    answer.serverPid = serverPid;
    answer.reason = std::move(reason);
    return answer;
}

bool isRunning(platform::Handle process) {
    return platform::processState(process) == platform::ProcessState::running;
}

// A number for a new ask, other than the desk's last one.
std::uint32_t freshAsk(std::uint32_t previous, int self, bool force) {
    const auto ticks = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint32_t number = static_cast<std::uint32_t>(ticks ^ (ticks >> 32)) ^
                           static_cast<std::uint32_t>(self) * 2654435761u;
    std::uint32_t ask = (number << 1) | (force ? channel::askForceBit : 0);
    while (ask == 0 || ask == previous)
        ask += 2;
    return ask;
}

}  // namespace

DeskAnswer channel::askShutdownAtDesk(bool force, int timeoutMs, std::size_t tailOffset) {
    using Outcome = DeskAnswer::Outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto isPast = [&] { return std::chrono::steady_clock::now() >= deadline; };
    Visit v;
    const std::string areaName = std::string(Pym::getSharedResourceName()) + "mem";
    v.d_segment = platform::openSegment(areaName.c_str());
    if (v.d_segment == platform::noHandle)
        return outcome(Outcome::noServer, 0, "no IPC area exists for the name");
    // The desk's words lie before the slots, whose size is the server's width's.
    if (platform::segmentSize(v.d_segment) < tailOffset + offsetof(ChannelTail, d_slots) ||
        !(v.d_view = platform::mapSegment(v.d_segment)))
        return outcome(Outcome::noServer, 0, "the IPC area has no tail at that width's place");
    auto* ptail = reinterpret_cast<ChannelTail*>(static_cast<unsigned char*>(v.d_view) + tailOffset);
    const std::int32_t serverPid = atomicWord(ptail->d_serverPid).load();
    if (atomicWord(ptail->d_magic).load() != tailMagic || ptail->d_slotCount != slotCount ||
        serverPid <= 0 || ptail->d_serverPidCheck != ~serverPid)
        return outcome(Outcome::noServer, 0, "the IPC area names no server of that width");
    if (atomicWord(ptail->d_shutdown.d_open).load() != deskOpen)
        return outcome(Outcome::noDesk, serverPid,
                       "the server (pid " + std::to_string(serverPid) +
                           ") has no shutdown desk: it is of an earlier version; a pymctl of "
                           "its own width can shut it down");
    v.d_process = platform::openProcess(serverPid);
    if (v.d_process == platform::noHandle || !isRunning(v.d_process))
        return outcome(Outcome::noServer, serverPid, "the server the IPC area names has ended");
    // The call event is the server's doorbell; an id that the server does not hold for an
    // event of ours is refused.
    v.d_doorbell = platform::duplicateHandle(v.d_process, ptail->d_handles[1]);
    if (v.d_doorbell == platform::noHandle)
        return outcome(Outcome::failed, serverPid,
                       "the server's doorbell cannot be reached (error " +
                           std::to_string(platform::lastError()) + ")");

    ShutdownDesk& desk = ptail->d_shutdown;
    const std::int32_t self = platform::currentProcessId();
    int pollMs = firstPollMs;
    const auto pause = [&] {
        platform::sleepMs(pollMs);
        pollMs = std::min(pollMs * 2, longestPollMs);
    };
    // Claims the desk: free, or held by a process that has ended.
    for (;;) {
        std::int32_t holder = 0;
        if (atomicWord(desk.d_askerPid).compare_exchange_strong(holder, self))
            break;
        if (holder == self)
            break;  // a claim of this process left over; it is this ask's now
        platform::Handle other = platform::openProcess(holder);
        const bool isLive = other != platform::noHandle && isRunning(other);
        if (other != platform::noHandle)
            platform::closeHandle(other);
        if (!isLive && atomicWord(desk.d_askerPid).compare_exchange_strong(holder, self))
            break;
        if (!isRunning(v.d_process))
            return outcome(Outcome::noServer, serverPid, "the server ended");
        if (isPast())
            return outcome(Outcome::busy, serverPid,
                           "another process (pid " + std::to_string(holder) +
                               ") is asking the server to shut down");
        pause();
    }
    const auto giveBack = [&] {
        std::int32_t mine = self;
        atomicWord(desk.d_askerPid).compare_exchange_strong(mine, 0);
    };

    const std::uint32_t ask = freshAsk(atomicWord(desk.d_ask).load(), self, force);
    atomicWord(desk.d_askCheck).store(askCheckOf(self, ask), std::memory_order_relaxed);
    atomicWord(desk.d_ask).store(ask, std::memory_order_release);
    if (!platform::setEvent(v.d_doorbell)) {
        giveBack();
        return outcome(Outcome::failed, serverPid, "the server's doorbell cannot be rung");
    }
    pollMs = firstPollMs;
    for (;;) {
        if (atomicWord(desk.d_answeredAsk).load(std::memory_order_acquire) == ask) {
            DeskAnswer answer;
            answer.serverPid = serverPid;
            const std::uint32_t result = atomicWord(desk.d_result).load();
            if (result == shutdownEnding) {
                answer.outcome = Outcome::ending;
            } else if (result == shutdownRefused) {
                answer.outcome = Outcome::refused;
                answer.holderCount = std::max(0, atomicWord(desk.d_holderCount).load());
                const int shown = std::min(answer.holderCount, askHolderWords);
                for (int k = 0; k < shown; ++k)
                    answer.holders.push_back(atomicWord(desk.d_holders[k]).load());
            } else {
                answer.outcome = Outcome::failed;
                answer.reason = "the server's answer has no meaning (" + std::to_string(result) +
                                ")";
            }
            giveBack();
            return answer;
        }
        if (!isRunning(v.d_process)) {
            // Ended before its answer was seen: the shutdown was this one's or another's.
            giveBack();
            return outcome(Outcome::ending, serverPid, "");
        }
        if (isPast()) {
            // Withdrawn, so that a server that comes to it later does not act on it.
            std::uint32_t mine = ask;
            atomicWord(desk.d_ask).compare_exchange_strong(mine, 0);
            giveBack();
            return outcome(Outcome::noAnswer, serverPid,
                           "the server (pid " + std::to_string(serverPid) +
                               ") did not answer within " + std::to_string(timeoutMs) + " ms");
        }
        pause();
    }
}
