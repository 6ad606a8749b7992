// pym_version.cpp - the version of the library as it was built (the project's version, passed
// in by the build), for tools that say which library they run with.
#include "norvanepym/pym.h"

#ifndef PYM_LIBRARY_VERSION
#error "the build passes PYM_LIBRARY_VERSION (the project's version)"
#endif

const char* Pym::version() {
    return PYM_LIBRARY_VERSION;
}
