// pym_module.cpp - what happens when the library is loaded and unloaded.
//
// At load: record the library's own path (the server host is started from its directory, and
// registration records it). At unload, or at the end of the process: close the adopted call
// mutex and events and unmap the view of the IPC area.
#include "client/pym_connection.h"
#include "diag/oru_trace.h"
#include "norvanepym/pym.h"
#include "platform/platform.h"

char Pym::s_moduleFileName[512] = {};
std::uint32_t Pym::s_moduleFileNameLength = 0;

namespace {

std::uint32_t recordModuleFileName() {
    Pym::s_moduleFileNameLength =
        pym::platform::moduleFileName(reinterpret_cast<const void*>(&recordModuleFileName),
                                      Pym::s_moduleFileName, sizeof Pym::s_moduleFileName);
    return Pym::s_moduleFileNameLength;
}

// Runs when the library (or a program linking its archive) is loaded, with the static objects
// of this file.
[[maybe_unused]] const std::uint32_t s_recordedLength = recordModuleFileName();

// Built on first connection, so it is destroyed before every static the connection used (the
// trace object, the platform's tables), at unload or at exit.
struct ConnectionTeardown {
    ~ConnectionTeardown() { pym::client::releaseConnection(); }
};

}  // namespace

void pym::client::ensureUnloadTeardown() {
    oruTrace();
    static ConnectionTeardown s_teardown;
}
