// zero_fill.cpp - zeroing with page hole-punching where the system has it (Linux), writing
// zeros elsewhere.
#include "zero_fill.h"

#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pymctl {

void zeroFill(void* address, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(address);
#ifdef __linux__
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
    // Rounds the start up and the end down, so that pages shared with neighbouring data are not
    // dropped: with 4096-byte pages, begin 5000 and size 10000 give 8192 and 12288.
    const std::uintptr_t firstPage = (begin + page - 1) / page * page;
    const std::uintptr_t endPage = (begin + size) / page * page;
    if (page > 0 && endPage > firstPage &&
        ::madvise(reinterpret_cast<void*>(firstPage), endPage - firstPage, MADV_REMOVE) == 0) {
        // Partial pages at both ends remain, 3192 and 2712 bytes in that example.
        std::memset(bytes, 0, firstPage - begin);
        std::memset(reinterpret_cast<void*>(endPage), 0, begin + size - endPage);
        return;
    }
#endif
    // Also the fallback when madvise fails, as it does for private mappings.
    std::memset(bytes, 0, size);
}

}  // namespace pymctl
