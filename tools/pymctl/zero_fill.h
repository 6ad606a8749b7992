// zero_fill.h - zeroing the part of a new region that its input does not fill, without making
// the system back untouched pages of a large region with memory.
#pragma once

#include <cstddef>

namespace pymctl {

/// Sets `size` bytes at `address` to zero. Whole pages of shared memory are handed back to the
/// system where it allows (they then read as zeros and take no memory until written); the
/// rest is written.
void zeroFill(void* address, std::size_t size);

}  // namespace pymctl
