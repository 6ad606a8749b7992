// pym_listing.h - the listing for tools in progress: how it is sliced, and for tests, its knobs.
//
// A listing is written a slice per request (PymListingParms): each slice writes records for
// about sliceTime and keeps its places, so the server serves the other clients between two
// slices of a listing of millions of regions. The listings in progress are the server's own,
// each known by the process that began it and its number; at most maxListings at once.
#pragma once

#include <chrono>
#include <cstddef>

namespace pym::requests {

/// How long one slice writes records at most (it ends after the batch that passes it).
inline constexpr std::chrono::microseconds listingSliceTime{250};
/// Listings in progress at once. Beginning one more ends first those whose process has ended,
/// then the one that asked for a slice longest ago.
inline constexpr std::size_t maxListings = 8;

/// For tests: each slice ends once it has written at least `records` records, whatever its
/// time; 0 (the start) lets time alone end a slice.
void limitListingSlices(std::size_t records);
/// Listings in progress.
std::size_t listingsInProgress();
/// Ends every listing in progress; their files stay without an end line.
void dropListings();

}  // namespace pym::requests
