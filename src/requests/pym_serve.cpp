// pym_serve.cpp - the dispatch of a request block to the server half that its op names.
#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "requests/pym_request.h"

namespace {

using Handler = void (*)(PymAllIpcParms*);

// Indexed by op; 12 is not assigned.
constexpr Handler s_handlers[] = {
    &Pym::access,             // 0
    &Pym::allocate,           // 1
    &Pym::attach,             // 2
    &Pym::complete,           // 3
    &Pym::dump,               // 4
    &Pym::finishAllocations,  // 5
    &Pym::initialize,         // 6
    &Pym::memoryTimeout,      // 7
    &Pym::query,              // 8
    &Pym::release,            // 9
    &Pym::releaseNow,         // 10
    &Pym::serverTimeout,      // 11
    nullptr,                  // 12
    &Pym::startAllocations,   // 13
    &Pym::shutdown,           // 14
    &Pym::waitForTermination, // 15
    &Pym::listing,            // 16
    &Pym::remove,             // 17
    &Pym::waitFor             // 18
};
constexpr int s_handlerCount = sizeof s_handlers / sizeof s_handlers[0];
static_assert(s_handlerCount == PymAllIpcParms::opWaitFor + 1);

}  // namespace

void Pym::serve(PymAllIpcParms* pipcParms) {
    const std::int32_t op = pipcParms->header.op;
    if (op >= 0 && op < s_handlerCount && s_handlers[op]) {
        s_handlers[op](pipcParms);
        return;
    }
    // No client half sends an op outside the table.
    PYM_TRACE(1, "Pym::serve(PymAllIpcParms*)", pym::requests::traceSource, "unknown op = %d", op);
    pipcParms->header.rc = -1;
}
