// common.h - OS-independent helpers shared by the platform backends.
//
// Nothing here calls the operating system: time-out arithmetic and the mapping of object names
// to the names a backend may use in its own namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pym::platform {

/// The end of a wait of `timeoutMs` milliseconds begun now; -1 (infiniteMs) never ends.
/// Waits retry against it, so an interruption never lengthens a time-out.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(int timeoutMs);

    bool isInfinite() const { return d_isInfinite; }
    Clock::time_point at() const { return d_at; }
    bool hasPassed() const { return !d_isInfinite && Clock::now() >= d_at; }
    /// Milliseconds left, rounded up, at least 0; -1 when infinite.
    int remainingMs() const;

  private:
    bool d_isInfinite;
    Clock::time_point d_at;
};

/// Longest stem that objectNameStem() returns.
inline constexpr std::size_t maxNameStemLength = 200;

/// A file-name-safe form of an object name, different for any two different names: bytes other
/// than [A-Za-z0-9._-] become %XX. A stem that would exceed maxNameStemLength is cut and ends
/// with '~' and 16 hex digits of a 64-bit hash of the whole name.
std::string objectNameStem(const char* name);

/// 64-bit FNV-1a hash of a byte string.
std::uint64_t fnv1a64(const char* bytes, std::size_t length);

}  // namespace pym::platform
