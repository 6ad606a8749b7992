// memory.cpp - private memory in large pieces (small pages: large ones need a privilege that
// an ordinary account lacks).
#include <windows.h>

#include "platform/platform.h"

namespace pym::platform {

void* mapPrivate(std::size_t bytes) {
    if (bytes == 0)
        return nullptr;
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapPrivate(void* memory, std::size_t) {
    if (memory)
        ::VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace pym::platform
