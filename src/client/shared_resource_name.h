// shared_resource_name.h - the base of every kernel object name of one installation.
//
// "ORUINI", or the value of the environment variable ORUINI when it has 1 to 259 characters,
// read on the first call in a process and never again. Pym::getSharedResourceName is the Pym
// layer's copy; the Oru layer keeps its own (diag/oru_shared_resource_name.h).
#pragma once

#include <cstddef>

namespace pym::client {

/// Room for the name and its terminator.
inline constexpr std::size_t sharedResourceNameCapacity = 260;

/// Fills `buffer` from the environment by the rule above; leaves it as it is when the variable
/// is unset, empty or too long. true, so that it can initialise a function-local static.
bool readSharedResourceName(char (&buffer)[sharedResourceNameCapacity]);

}  // namespace pym::client
