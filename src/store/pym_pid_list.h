// pym_pid_list.h - the server's liveness tests of client processes.
#pragma once

class PymClient;
class PymName;

class PymPidList {
  public:
    /// 1 when the entry's process still runs, else 0 (also for an entry without a handle).
    int isActive(PymClient* pclient);
    /// 1 when the reserving process can be opened and still runs, else 0.
    int isActive(PymName* pname);
};
