// pym_dump.h - the store's tables as text, for the dump request (Pym::dump). Not exported.
#pragma once

#include <cstdio>

namespace pym::store {

/// Writes the name table, then every allocation block with its clients, allocated and free
/// regions, to `pfile`, and a closing rule.
void dump(std::FILE* pfile);

}  // namespace pym::store
