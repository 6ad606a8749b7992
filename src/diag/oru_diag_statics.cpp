// oru_diag_statics.cpp - the trace configuration and the debug log of this process, built when
// the library is loaded and taken down when it is unloaded.
//
// Only the shared library holds this file whole; programs that link the static archive (the
// unit tests) configure their own trace objects.
#include "diag/oru_debug_log.h"
#include "diag/oru_trace.h"
#include "diag/oru_trace_config.h"
#include "registry/pym_registry_key.h"

namespace {

// Configures the process's trace object from the settings key, which stays open while the
// library is loaded. At unload it destroys the file lock; the file stays open until the
// process ends, so records of later destructors still go out, unlocked.
class OruTraceSetup {
  public:
    OruTraceSetup() {
        d_key.open();
        configureOruTrace(oruTrace(), d_key);
    }
    ~OruTraceSetup() {
        releaseOruTraceLock(oruTrace());
        d_key.close();
    }
    OruTraceSetup(const OruTraceSetup&) = delete;
    OruTraceSetup& operator=(const OruTraceSetup&) = delete;

  private:
    PymRegistryKey d_key;
};

OruTraceSetup s_traceSetup;
OruDebugLog s_debugLog;

}  // namespace
