// oru_shared_resource_name.h - the base of every kernel object name of one installation, and
// the Oru layer's copy of it.
//
// The rule: the value of the environment variable ORUINI when it has 1 to 259 characters, else
// the text ORUINI, read on the first call in a process only; later changes of the variable
// change nothing in this process. The Oru layer keeps its own copy here, with its own buffer
// and first-call flag; the Pym layer's (Pym::getSharedResourceName) follows the same rule.
#pragma once

#include <cstddef>

namespace pym::diag {

/// Room for the name and its terminator.
inline constexpr std::size_t sharedResourceNameCapacity = 260;

/// Fills `buffer` from the environment by the rule above; leaves it as it is when the variable
/// is unset, empty or too long. true, so that it can initialise a function-local static.
bool readSharedResourceName(char (&buffer)[sharedResourceNameCapacity]);

}  // namespace pym::diag

/// The static 260-byte buffer holding the name.
char* getOruSharedResourceName();
