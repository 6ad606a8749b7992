// platform_test_support.h - small helpers shared by the tests of the platform seam and the primitives over it.
#pragma once

#include <chrono>
#include <fstream>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/error_codes.h"

namespace pymtest {

/// In a child: ends the role with `code` when `condition` does not hold, so the parent
/// sees which check failed from the exit status.
#define PYM_CHILD_CHECK(condition, code) \
    do {                                 \
        if (!(condition))                \
            return (code);               \
    } while (0)

/// Milliseconds since `start`, on the monotonic clock.
inline long long elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

/// A pid no process can have.
inline int impossiblePid() {
#if defined(_WIN32)
    // Windows hands out multiples of 4 and ignores the two low bits; this one is far beyond
    // any table.
    return 0x3ffffff0;
#else
    // The kernel hands out pids below pid_max. (A reaped child's pid may already belong to
    // another process.)
    int pidMax = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    return pidMax;
#endif
}

/// A handle closed at scope end.
class ScopedHandle {
  public:
    explicit ScopedHandle(pym::platform::Handle handle = pym::platform::noHandle)
        : d_handle(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    pym::platform::Handle get() const { return d_handle; }
    explicit operator bool() const { return d_handle != pym::platform::noHandle; }
    void reset(pym::platform::Handle handle = pym::platform::noHandle) {
        if (d_handle != pym::platform::noHandle)
            pym::platform::closeHandle(d_handle);
        d_handle = handle;
    }
    pym::platform::Handle release() {
        pym::platform::Handle handle = d_handle;
        d_handle = pym::platform::noHandle;
        return handle;
    }

  private:
    pym::platform::Handle d_handle;
};

}  // namespace pymtest
