// pym_module.cpp - the library's own path, recorded when the library is loaded.
//
// The server host is started from the library's directory, and registration records the path.
#include "norvanepym/pym.h"
#include "platform/platform.h"

char Pym::s_moduleFileName[512] = {};
std::uint32_t Pym::s_moduleFileNameLength = 0;

namespace {

// Runs when the library (or a program linking its archive) is loaded.
__attribute__((constructor)) void recordModuleFileName() {
    Pym::s_moduleFileNameLength = pym::platform::moduleFileName(
        reinterpret_cast<const void*>(&recordModuleFileName), Pym::s_moduleFileName,
        sizeof Pym::s_moduleFileName);
}

}  // namespace
