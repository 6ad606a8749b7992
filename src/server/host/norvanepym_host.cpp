// norvanepym_host.cpp - the server host norvanepym.exe: builds the call channel, serves one
// request at a time, takes the channel down at its end.
//
// All of its work goes through the library's exported server functions. It ends after it has
// answered a shutdown request (exit status 0), when it cannot build the channel or waiting for
// requests fails outright (1), or at once when another server already serves the shared
// resource name (2): a supervisor must not start it again for that (the systemd unit says so).
#include "norvanepym/pym_server.h"

namespace {

constexpr int alreadyServedStatus = 2;

}  // namespace

int main() {
    PymIpcMemory* parea = Pym::initializeServer();
    if (!parea)
        return Pym::isServerRunning() ? alreadyServedStatus : 1;

    int status = 0;
    PymAllIpcParms parms{};
    for (;;) {
        const int rc = parea->recvCall(&parms);
        if (rc == 1) {
            // Idle for the server time-out: a good moment to drop ended clients.
            Pym::checkClients();
            continue;
        }
        if (rc != 0) {
            status = 1;
            break;
        }
        Pym::watchClients(&parms);
        const std::int32_t op = parms.header.op;
        Pym::serve(&parms);
        parea->retCall(&parms);
        if (op == PymAllIpcParms::opShutdown)
            break;
    }
    Pym::freeMemory();
    return status;
}
