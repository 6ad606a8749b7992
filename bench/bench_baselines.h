// bench_baselines.h - the baselines that share no code with the project and that more than one
// benchmark measures beside ours: a bare futex ping-pong between two processes, an echo process
// at the other end of a Unix socket pair, and the abstract socket names of socket servers.
#pragma once

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_processes.h"

namespace pymbench {

/// The request block a baseline passes each way, as large as ours.
constexpr std::size_t blockBytes = 296;

inline long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr,
                     0);
}

/// Waits until `word` is no longer `seen`, sleeping in the kernel every time.
inline void futexAwait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    while (word.load(std::memory_order_acquire) == seen)
        futex(&word, FUTEX_WAIT, seen);
}

/// A bare futex ping-pong: a client and an echo process, two futex words in shared memory (not
/// private: the words are shared across processes, as ours are), both sides sleeping in the
/// kernel and always waking the other, the block copied each way. The floor of a request
/// whose server sleeps between requests.
class FutexPingPong {
  public:
    /// Forks the echo.
    void start() {
        d_channel = sharedArray<Channel>();
        d_echo = ::fork();
        if (d_echo == 0)
            echo(d_channel);
    }
    pid_t echoPid() const { return d_echo; }
    /// One round trip.
    void call() {
        std::memcpy(d_channel->block, d_local, sizeof d_local);
        d_channel->call.store(++d_number, std::memory_order_release);
        futex(&d_channel->call, FUTEX_WAKE, 1);
        futexAwait(d_channel->answer, d_number - 1);
        std::memcpy(d_local, d_channel->block, sizeof d_local);
    }
    /// Ends the echo.
    void stop() {
        endProcess(d_echo);
        ::munmap(d_channel, sizeof(Channel));
    }

  private:
    struct Channel {
        std::atomic<std::uint32_t> call;
        std::atomic<std::uint32_t> answer;
        char block[blockBytes];
    };
    [[noreturn]] static void echo(Channel* ch) {
        char copy[blockBytes];
        for (std::uint32_t seen = 0;;) {
            futexAwait(ch->call, seen);
            seen = ch->call.load(std::memory_order_acquire);
            std::memcpy(copy, ch->block, sizeof copy);
            std::memcpy(ch->block, copy, sizeof copy);
            ch->answer.store(seen, std::memory_order_release);
            futex(&ch->answer, FUTEX_WAKE, 1);
        }
    }

    Channel* d_channel = nullptr;
    pid_t d_echo = -1;
    std::uint32_t d_number = 0;
    char d_local[blockBytes] = {};
};

/// Reads `bytes` from stream `fd` into `to`, however the kernel splits them; false at the end
/// of the stream or on an error.
inline bool readWhole(int fd, void* to, std::size_t bytes) {
    for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = ::read(fd, static_cast<char*>(to) + got, bytes - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

/// An echo process at the other end of a Unix stream socket pair: it reads a block of `bytes`
/// whole and writes it back.
class SocketPairEcho {
  public:
    explicit SocketPairEcho(std::size_t bytes) : d_bytes(bytes) {}
    /// Forks the echo; false when there is no socket pair.
    bool start() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, d_fds) != 0)
            return false;
        d_echo = ::fork();
        if (d_echo == 0) {
            ::close(d_fds[0]);
            std::string copy(d_bytes, '\0');
            while (readWhole(d_fds[1], copy.data(), d_bytes) &&
                   ::write(d_fds[1], copy.data(), d_bytes) == static_cast<ssize_t>(d_bytes)) {
            }
            std::_Exit(0);
        }
        ::close(d_fds[1]);
        return true;
    }
    pid_t echoPid() const { return d_echo; }
    /// One round trip of `block` (`bytes` long); false when the echo failed.
    bool call(void* block) {
        return ::write(d_fds[0], block, d_bytes) == static_cast<ssize_t>(d_bytes) &&
               readWhole(d_fds[0], block, d_bytes);
    }
    /// Ends the echo.
    void stop() {
        endProcess(d_echo);
        ::close(d_fds[0]);
    }

  private:
    std::size_t d_bytes;
    int d_fds[2] = {-1, -1};
    pid_t d_echo = -1;
};

/// What one cache line costs to go between CPUs `a` and `b` and back at this moment, in
/// nanoseconds: two processes held to those CPUs take turns writing a word of one line that
/// the other watches (no system call, no code of ours). The median of 15 rounds of `trips`
/// round trips; 0 when a process cannot be held to its CPU. On a virtual machine the figure
/// depends on where the host runs the two virtual CPUs at the time, and changes when it moves
/// them.
inline double lineRoundTripNs(int a, int b, int trips = 2000) {
    struct Line {
        alignas(64) std::atomic<std::uint32_t> word;
        alignas(64) std::atomic<std::uint32_t> ready;
        double roundNs[15];
    };
    constexpr int rounds = 15;
    Line* line = sharedArray<Line>();
    const pid_t echo = ::fork();
    if (echo == 0) {
        if (!pin(0, {b})) {
            line->ready.store(2);
            std::_Exit(1);
        }
        line->ready.store(1);
        // Answers each odd value with the even one after it, until the caller writes 0.
        for (std::uint32_t seen = 0;;) {
            const std::uint32_t now = line->word.load(std::memory_order_acquire);
            if (now == seen || (now & 1) == 0) {
                if (now == 0 && seen != 0)
                    std::_Exit(0);
                continue;
            }
            seen = now + 1;
            line->word.store(seen, std::memory_order_release);
        }
    }
    const pid_t caller = ::fork();
    if (caller == 0) {
        if (!pin(0, {a}))
            std::_Exit(1);
        while (line->ready.load() == 0) {
        }
        if (line->ready.load() != 1)
            std::_Exit(1);
        std::uint32_t value = 1;
        for (int round = 0; round < rounds; ++round) {
            const std::int64_t start = nowNs();
            for (int i = 0; i < trips; ++i, value += 2) {
                line->word.store(value, std::memory_order_release);
                while (line->word.load(std::memory_order_acquire) != value + 1) {
                }
            }
            line->roundNs[round] = static_cast<double>(nowNs() - start) / trips;
        }
        line->word.store(0, std::memory_order_release);
        std::_Exit(0);
    }
    const bool isMeasured = waitForChildren({caller}) == 0;
    endProcess(echo);
    double sorted[rounds];
    std::copy(line->roundNs, line->roundNs + rounds, sorted);
    std::sort(sorted, sorted + rounds);
    ::munmap(line, sizeof(Line));
    return isMeasured ? sorted[rounds / 2] : 0;
}

/// The address of the abstract Unix socket `name` (nothing in the file system) in `address`;
/// its length.
inline socklen_t abstractAddress(const std::string& name, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(),
                std::min(name.size(), sizeof address->sun_path - 1));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                  std::min(name.size(), sizeof address->sun_path - 1));
}

}  // namespace pymbench
