// pym_load_probe - a process that loads libnorvanepym.so, for tests of what the library does
// when it is loaded and unloaded (trace configuration, debug log) and of registration.
//
//   pym_load_probe                 load the library, and unload it at exit
//   pym_load_probe register        also call DllRegisterServer
//   pym_load_probe unregister      also call DllUnregisterServer
//
// Exit status: 0 when the call answered 0 (or there was none), 3 for 0x80004005, 4 for any
// other answer, 2 for a command it does not know.
#include <cstdint>
#include <cstring>

#include "norvanepym/pym.h"

namespace {

int statusOf(std::int32_t result) {
    if (result == 0)
        return 0;
    return static_cast<std::uint32_t>(result) == 0x80004005u ? 3 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 0;
    if (std::strcmp(argv[1], "register") == 0)
        return statusOf(DllRegisterServer());
    if (std::strcmp(argv[1], "unregister") == 0)
        return statusOf(DllUnregisterServer());
    return 2;
}
