// store_invariants.h - a full consistency check of the server's store, for the fuzz target.
#pragma once

#include <string>

namespace pymfuzz {

/// Walks every block, chain, name and reference of the store; an empty text when everything
/// holds, otherwise what is broken.
std::string checkStore();

}  // namespace pymfuzz
