// memory.cpp - private memory in large pieces, backed by huge pages where the kernel has them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

namespace pym::platform {

void* mapPrivate(std::size_t bytes) {
    const auto smallPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes == 0 || bytes > SIZE_MAX - 2 * largePageBytes)
        return nullptr;
    // Mapped a large page longer than asked and cut to start on a large page's boundary: a huge
    // page can only back an aligned stretch. Only the whole large pages are asked to be huge, so
    // that the memory held stays what is used.
    const std::size_t length = (bytes + smallPage - 1) / smallPage * smallPage;
    const std::size_t span = length + largePageBytes;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (base + largePageBytes - 1) / largePageBytes * largePageBytes;
    if (start > base)
        ::munmap(p, start - base);
    if (const std::uintptr_t end = base + span, used = start + length; end > used)
        ::munmap(reinterpret_cast<void*>(used), end - used);
    void* memory = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    if (const std::size_t whole = length / largePageBytes * largePageBytes; whole > 0)
        ::madvise(memory, whole, MADV_HUGEPAGE);  // a request: without huge pages it still works
#endif
    return memory;
}

void unmapPrivate(void* memory, std::size_t bytes) {
    if (!memory)
        return;
    const auto smallPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::munmap(memory, (bytes + smallPage - 1) / smallPage * smallPage);
}

}  // namespace pym::platform
