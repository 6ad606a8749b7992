// pym_slot_scan.h - the prefix scan of each request slot (Pym::access, op 0), which the call
// channel keeps in step with the slot it serves.
//
// A prefix scan in progress for one slot holds the names that matched when it began, and how far
// it has come. The client's cursor (hashIndex, hashElement) only says where in this list it
// stands, so a region freed between two steps is skipped, never reached. Not exported.
#pragma once

#include "norvanepym/pym_server.h"

namespace pym::requests {

/// Before the access handler runs for the request of slot `slot`: turns the client's scan
/// cursor into the store's, so the handler answers the next name of the slot's scan that still
/// exists (hashIndex -1 for a cursor this slot was not given, bucketCount when nothing is left).
void beginScanStep(int slot, PymAllIpcParms* pipcParms);
/// After the handler: turns the store's cursor back into the client's, or ends the scan.
void endScanStep(int slot, PymAllIpcParms* pipcParms);
/// Drops the scan of slot `slot` (its owner has ended or changed).
void forgetScan(int slot);
/// Drops every scan, for a channel built anew.
void forgetScans();

}  // namespace pym::requests
