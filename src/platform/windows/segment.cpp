// segment.cpp - shared-memory segments: file mappings backed by the paging file.
//
// A mapping's first page is its header, which records the size the segment was created with
// (the kernel rounds a mapping's size up to whole pages); the data follows from the next page
// on and is what a view shows. The kernel keeps a mapping's name only while a handle to it is
// open, even when views of it remain, so every view holds a handle of its own to its mapping
// until it is unmapped: a named segment then lives, under its name, as long as any process
// holds a handle or a view.
#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/windows/handles.h"

namespace pym::platform {
namespace {

// The header page. Its creator writes the size, then the magic; a process that opened the
// mapping meanwhile waits briefly for the magic.
struct SegmentHeader {
    std::uint32_t magic;
    std::uint32_t size;
};
constexpr std::uint32_t segmentMagic = 0x73796d50;  // "Pyms"
constexpr std::uint32_t headerBytes = 4096;
constexpr int headerWaitMs = 1000;

std::atomic_ref<std::uint32_t> magicOf(SegmentHeader* pheader) {
    return std::atomic_ref<std::uint32_t>(pheader->magic);
}

// Maps just the header page; nullptr on failure.
SegmentHeader* mapHeader(HANDLE mapping) {
    return static_cast<SegmentHeader*>(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, headerBytes));
}

// The size in a header that its creator has completed; 0 (ERROR_INVALID_HANDLE) when the
// mapping is not one of our segments or its header is not written in time.
std::uint32_t readHeaderSize(HANDLE mapping) {
    SegmentHeader* pheader = mapHeader(mapping);
    if (!pheader)
        return 0;
    std::uint32_t size = 0;
    for (int waited = 0; waited <= headerWaitMs; ++waited) {
        if (magicOf(pheader).load(std::memory_order_acquire) == segmentMagic) {
            size = pheader->size;
            break;
        }
        ::Sleep(1);
    }
    ::UnmapViewOfFile(pheader);
    return size ? size : detail::failWith<std::uint32_t>(ERROR_INVALID_HANDLE, 0);
}

// A view of the whole mapping, and the mapping handle it keeps. Never destroyed: static
// destructors elsewhere may still unmap views.
struct View {
    void* base;
    HANDLE kept;
};
struct Views {
    std::mutex lock;
    std::map<void*, View> byData;  // by the data address that mapSegment answered
};

Views& views() {
    static Views* s_pviews = new Views;
    return *s_pviews;
}

}  // namespace

Handle createSegment(const SecurityAttributes* attributes, std::uint32_t size, const char* name,
                     bool* alreadyExisted) {
    if (alreadyExisted)
        *alreadyExisted = false;
    if (attributes && !attributes->isValid)
        return detail::failWith(ERROR_INVALID_PARAMETER, noHandle);
    if (size == 0)
        return detail::failWith(ERROR_INVALID_PARAMETER, noHandle);
    SECURITY_ATTRIBUTES* psecurity = detail::ownerOnlySecurity();
    if (!psecurity)
        return noHandle;
    const std::string kernelName = detail::kernelObjectName(name);
    // An existing mapping of that name is opened with its own size, whatever `size` asks.
    const std::uint64_t total = std::uint64_t{size} + headerBytes;
    HANDLE mapping = ::CreateFileMappingA(
        INVALID_HANDLE_VALUE, psecurity, PAGE_READWRITE, static_cast<DWORD>(total >> 32),
        static_cast<DWORD>(total), kernelName.empty() ? nullptr : kernelName.c_str());
    const bool existed = mapping && ::GetLastError() == ERROR_ALREADY_EXISTS;
    Handle handle = detail::finishNamedCreation(mapping, existed, alreadyExisted);
    if (handle == noHandle || existed)
        return handle;
    SegmentHeader* pheader = mapHeader(mapping);
    if (!pheader) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(mapping);
        return detail::failWith(error, noHandle);
    }
    pheader->size = size;
    magicOf(pheader).store(segmentMagic, std::memory_order_release);
    ::UnmapViewOfFile(pheader);
    ::SetLastError(0);
    return handle;
}

Handle openSegment(const char* name) {
    const std::string kernelName = detail::kernelObjectName(name);
    if (kernelName.empty())
        return detail::failWith(ERROR_FILE_NOT_FOUND, noHandle);
    return detail::finishOpening(::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kernelName.c_str()));
}

void* mapSegment(Handle segment) {
    HANDLE mapping = detail::toWin32(segment);
    const std::uint32_t size = readHeaderSize(mapping);
    if (size == 0)
        return nullptr;
    HANDLE kept = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, mapping, self, &kept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    // The whole mapping, whatever its header says: a header that a writer has spoilt can
    // neither shorten nor lengthen a view. In the view the header is read-only, so a write
    // just in front of the data faults here instead of spoiling it for others.
    void* base = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!base) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(kept);
        return detail::failWith<void*>(error, nullptr);
    }
    DWORD previous = 0;
    ::VirtualProtect(base, headerBytes, PAGE_READONLY, &previous);
    void* data = static_cast<unsigned char*>(base) + headerBytes;
    Views& v = views();
    std::lock_guard guard(v.lock);
    v.byData[data] = View{base, kept};
    return data;
}

std::uint32_t segmentSize(Handle segment) {
    if (detail::kindOf(detail::toWin32(segment)) != detail::Kind::segment)
        return detail::failWith<std::uint32_t>(ERROR_INVALID_HANDLE, 0);
    return readHeaderSize(detail::toWin32(segment));
}

bool unmapView(void* view) {
    View found{};
    {
        Views& v = views();
        std::lock_guard guard(v.lock);
        auto entry = v.byData.find(view);
        if (entry == v.byData.end())
            return detail::failWith(ERROR_INVALID_PARAMETER, false);
        found = entry->second;
        v.byData.erase(entry);
    }
    const bool isUnmapped = ::UnmapViewOfFile(found.base) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(found.kept);
    return isUnmapped || detail::failWith(error, false);
}

}  // namespace pym::platform
