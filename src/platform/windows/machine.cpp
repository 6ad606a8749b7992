// machine.cpp - what the machine has: its physical memory.
#include <windows.h>

#include "platform/platform.h"

namespace pym::platform {

std::uint64_t physicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        return 0;
    return status.ullTotalPhys;
}

}  // namespace pym::platform
