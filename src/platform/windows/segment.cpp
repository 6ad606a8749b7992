// segment.cpp - shared-memory segments: file mappings backed by the paging file.
//
// A mapping's first page is its header, which records the size the segment was created with
// (the kernel rounds a mapping's size up to whole pages); the data follows from the next page
// on and is what a view shows. The kernel keeps a mapping's name only while a handle to it is
// open, even when views of it remain, so every view holds a handle of its own to its mapping
// until it is unmapped: a named segment then lives, under its name, as long as any process
// holds a handle or a view.
//
// The header also holds the segment's identity, a random number that names the events a
// sleeper on one of its words waits for (wordEvent): every process finds the same event
// for a word, whatever address it maps the segment at.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "platform/windows/handles.h"

namespace pym::platform {
namespace {

// The header page. Its creator writes the size, then the magic; a process that opened the
// mapping meanwhile waits briefly for the magic.
struct SegmentHeader {
    std::uint32_t magic;
    std::uint32_t size;
    std::uint64_t identity;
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

// The size in a header that its creator has completed, and the segment's identity; 0
// (ERROR_INVALID_HANDLE) when the mapping is not one of our segments or its header is not
// written in time.
std::uint32_t readHeader(HANDLE mapping, std::uint64_t* pidentity = nullptr) {
    SegmentHeader* pheader = mapHeader(mapping);
    if (!pheader)
        return 0;
    std::uint32_t size = 0;
    for (int waited = 0; waited <= headerWaitMs; ++waited) {
        if (magicOf(pheader).load(std::memory_order_acquire) == segmentMagic) {
            size = pheader->size;
            if (pidentity)
                *pidentity = pheader->identity;
            break;
        }
        ::Sleep(1);
    }
    ::UnmapViewOfFile(pheader);
    return size ? size : detail::failWith<std::uint32_t>(ERROR_INVALID_HANDLE, 0);
}

std::uint64_t newIdentity() {
    static std::mutex s_lock;
    static std::random_device s_source;
    std::lock_guard guard(s_lock);
    return (std::uint64_t{s_source()} << 32) ^ s_source();
}

// A view of the whole mapping, the mapping handle it keeps, and the events of the words in
// it that this process has slept on or woken. Never destroyed: static destructors elsewhere
// may still unmap views.
struct View {
    void* base;
    HANDLE kept;
    std::uint32_t size;  // of the data
    std::uint64_t identity;
    std::map<std::uint32_t, HANDLE> wordEvents;  // by the word's offset in the data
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
    if (size == 0)
        return detail::failWith(ERROR_INVALID_PARAMETER, noHandle);
    std::string kernelName;
    SECURITY_ATTRIBUTES* psecurity = detail::beginCreation(attributes, name, &kernelName);
    if (!psecurity)
        return noHandle;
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
    pheader->identity = newIdentity();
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
    std::uint64_t identity = 0;
    const std::uint32_t size = readHeader(mapping, &identity);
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
    v.byData[data] = View{base, kept, size, identity, {}};
    return data;
}

std::uint32_t segmentSize(Handle segment) {
    if (detail::kindOf(detail::toWin32(segment)) != detail::Kind::segment)
        return detail::failWith<std::uint32_t>(ERROR_INVALID_HANDLE, 0);
    return readHeader(detail::toWin32(segment));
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
    for (const auto& [offset, event] : found.wordEvents)
        ::CloseHandle(event);
    return isUnmapped || detail::failWith(error, false);
}

namespace detail {

HANDLE wordEvent(const void* word) {
    Views& v = views();
    std::lock_guard guard(v.lock);
    // The view whose data holds the word: the last one that starts at or before it.
    auto after = v.byData.upper_bound(const_cast<void*>(word));
    if (after == v.byData.begin())
        return nullptr;
    auto& [data, view] = *std::prev(after);
    const auto offset = static_cast<std::uintptr_t>(static_cast<const unsigned char*>(word) -
                                                    static_cast<unsigned char*>(data));
    if (offset + sizeof(std::uint32_t) > view.size)
        return nullptr;
    HANDLE& event = view.wordEvents[static_cast<std::uint32_t>(offset)];
    if (!event) {
        // '!' never occurs in the kernel names of named objects: no name of a caller's meets it.
        char name[96];
        std::snprintf(name, sizeof name, "pym-%s!word-%016llx-%x", accountNameTag().c_str(),
                      static_cast<unsigned long long>(view.identity),
                      static_cast<unsigned>(offset));
        event = ::CreateEventA(ownerOnlySecurity(), TRUE, FALSE, name);
        if (!event) {
            view.wordEvents.erase(static_cast<std::uint32_t>(offset));
            return nullptr;
        }
    }
    return event;
}

}  // namespace detail

// The system records no holder of a byte-range lock here; claims are proved by handles alone.
bool lockSegmentByte(Handle, std::uint64_t, bool) {
    setLastError(ERROR_NOT_SUPPORTED);
    return false;
}

int segmentByteHolder(Handle, std::uint64_t) {
    return 0;
}

bool segmentByteHoldersKnown() {
    return false;
}

}  // namespace pym::platform
