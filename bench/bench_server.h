// bench_server.h - what the benchmarks that measure through the real server host share: the
// host built beside the library, a shared resource name of the run's own, a server holding the
// region the calls ask for, and the call itself.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "norvanepym/pym_server.h"

namespace pymbench {

/// Has the library start the server host of this build (from the library's directory,
/// PYM_LIBRARY_DIR) rather than look for its own file.
inline void useServerOfThisBuild() {
    std::snprintf(Pym::s_moduleFileName, sizeof Pym::s_moduleFileName, "%s/libnorvanepym.so",
                  PYM_LIBRARY_DIR);
    Pym::s_moduleFileNameLength = static_cast<std::uint32_t>(std::strlen(Pym::s_moduleFileName));
}

/// Sets ORUINI to `prefix` and this process's pid, and `_run` when a run is given, so that no
/// other run meets this one's server; the name.
inline std::string useNameOfThisRun(const std::string& prefix, int run = -1) {
    std::string name = prefix + std::to_string(::getpid());
    if (run >= 0) {
        name += '_';
        name += std::to_string(run);
    }
    ::setenv("ORUINI", name.c_str(), 1);
    return name;
}

/// The pid of the server this process is connected to.
inline pid_t connectedServer() {
    return Pym::s_pipcMemory ? Pym::s_pipcMemory->d_serverPid : 0;
}

/// Connects (starting the server) and allocates and completes `region`, 64 bytes, for the
/// calls to ask for; the server's pid. Ends the bench when there is no server to measure.
inline pid_t serverHolding(const char* region) {
    Pym::Status status;
    void* p = nullptr;
    if (Pym::initialize() != 0 || !(p = Pym::allocate(region, 64, &status)) ||
        Pym::complete(p) != 0) {
        std::fprintf(stderr, "no server to measure\n");
        std::exit(1);
    }
    return connectedServer();
}

/// One call of ours: Pym::query of `region`, which exists; a failure ends the process.
inline void queryExisting(const char* region) {
    std::size_t size;
    int count;
    Pym::Status status;
    if (!Pym::query(region, &size, &count, &status) || status != Pym::exists) {
        std::fprintf(stderr, "query failed: %s\n", Pym::lastErrorText());
        std::_Exit(1);
    }
}

}  // namespace pymbench
