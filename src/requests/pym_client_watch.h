// pym_client_watch.h - the server's cheap test for client processes that have ended.
//
// Pym::watchClients, which the host calls before it serves each request, notes the pid of every
// request that can give a process references or reservations, with a handle to that process. When
// the call channel asks for it (after every wait for requests, and every few milliseconds under
// load) it asks each noted process whether it still runs; only when one has ended does it run
// the store's full check (Pym::checkClients). So what an ended client held is dropped before the
// first request that follows its end is served, unless requests come back to back. What the
// ended client held is then dropped in slices (pym_client_ends.h): one before each request
// while any is left, and more whenever no request waits.
#pragma once

#include <chrono>
#include <vector>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"

class PymClientWatch {
  public:
    PymClientWatch() = default;
    ~PymClientWatch();
    PymClientWatch(const PymClientWatch&) = delete;
    PymClientWatch& operator=(const PymClientWatch&) = delete;

    /// Whether a noted process has ended (or could not be watched) since the last call; ended
    /// processes are forgotten. The processes are asked only after askForCheck (and at the
    /// first call), so serving a request costs no system call unless a check was asked for.
    bool hasEndedClient();
    /// Makes the next hasEndedClient ask every noted process. The call channel asks after each
    /// wait for requests and at most every few milliseconds under steady load.
    void askForCheck() { d_isPollDue = true; }
    /// Notes the process that request `parms` speaks for, if its op carries a pid.
    void note(const PymAllIpcParms& parms);

    /// Whether the op of `parms` carries a pid; then the pid goes to *ppid.
    static bool pidOf(const PymAllIpcParms& parms, int* ppid);

    /// Whether the store has references of ended clients still to drop.
    static bool hasIdleWork();
    /// Drops such references for at most about `time`; for when no request waits.
    static void doIdleWork(std::chrono::microseconds time);

    /// The server's one watch.
    static PymClientWatch& instance();

    std::size_t size() const { return d_clients.size(); }

  private:
    struct Client {
        int pid;
        pym::platform::Handle process;
    };
    std::vector<Client> d_clients;
    bool d_isCheckDue = false;  ///< a pid that could not be opened: it may have ended already
    bool d_isPollDue = true;    ///< ask the noted processes at the next hasEndedClient
};
