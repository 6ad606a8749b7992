// pym_store_invariants.h - what must hold of the server's store between any two of its changes.
//
// Every header of a segment is in exactly one chain; the headers tile the segment; both chains
// are sorted by address, doubly linked and name their block; d_maxFree never overstates;
// d_oldestReleased is the least release time of its allocated regions; every allocated region
// is named once in its own bucket, and its references are of clients on its segment, one per
// process, none on a released region. Walks are bounded, so a broken chain is reported
// instead of looping.
//
// Pym::checkMemory runs checkStore around the changes in builds made with PYM_CHECK_STORE
// (the test and sanitizer builds) and stops the server on the first fault; in the others it
// does nothing. A small store is checked around every change; a large one once in as many
// calls as keep the walks to a bounded share of the work (a region count / 64 calls), so that
// a check build still serves a thousand clients.
#pragma once

#include <string>

class PymAllocationBlock;

namespace pym::store {

/// Whether Pym::checkMemory checks the store in this build.
#if defined(PYM_CHECK_STORE)
inline constexpr bool checksInvariants = true;
#else
inline constexpr bool checksInvariants = false;
#endif

/// The layout of one segment: its chains, their tiling, d_maxFree and d_oldestReleased. Empty
/// when it holds, otherwise what is broken.
std::string checkBlockLayout(const PymAllocationBlock& block);

/// Every block, chain, name and reference of the store; empty when everything holds,
/// otherwise what is broken.
std::string checkStore();

}  // namespace pym::store
