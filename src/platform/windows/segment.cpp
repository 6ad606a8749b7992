// segment.cpp - shared-memory segments: file mappings backed by the paging file.
//
// The kernel keeps a mapping's name only while a handle to it is open, even when views of it
// remain. So every view holds a handle of its own to its mapping until it is unmapped: a
// named segment then lives, under its name, as long as any process holds a handle or a view.
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/windows/handles.h"

namespace pym::platform {
namespace {

// What NtQuerySection tells of a mapping; its size is the size it was created with.
struct SectionBasicInformation {
    void* baseAddress;
    ULONG attributes;
    LARGE_INTEGER size;
};
using NtQuerySectionFunction = LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
constexpr int sectionBasicInformation = 0;

NtQuerySectionFunction ntQuerySection() {
    static const auto s_function = reinterpret_cast<NtQuerySectionFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
    return s_function;
}

// The views of this process and the mapping handle each keeps. Never destroyed: static
// destructors elsewhere may still unmap views.
struct Views {
    std::mutex lock;
    std::map<void*, HANDLE> keptHandles;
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
    HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, psecurity, PAGE_READWRITE, 0, size,
                                          kernelName.empty() ? nullptr : kernelName.c_str());
    return detail::finishNamedCreation(
        mapping, mapping && ::GetLastError() == ERROR_ALREADY_EXISTS, alreadyExisted);
}

Handle openSegment(const char* name) {
    const std::string kernelName = detail::kernelObjectName(name);
    if (kernelName.empty())
        return detail::failWith(ERROR_FILE_NOT_FOUND, noHandle);
    return detail::finishOpening(::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kernelName.c_str()));
}

void* mapSegment(Handle segment) {
    HANDLE mapping = detail::toWin32(segment);
    HANDLE kept = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, mapping, self, &kept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(kept);
        return detail::failWith<void*>(error, nullptr);
    }
    Views& v = views();
    std::lock_guard guard(v.lock);
    v.keptHandles[view] = kept;
    return view;
}

std::uint32_t segmentSize(Handle segment) {
    NtQuerySectionFunction query = ntQuerySection();
    if (!query)
        return detail::failWith<std::uint32_t>(ERROR_CALL_NOT_IMPLEMENTED, 0);
    SectionBasicInformation information{};
    SIZE_T length = 0;
    if (query(detail::toWin32(segment), sectionBasicInformation, &information, sizeof information,
              &length) < 0)
        return detail::failWith<std::uint32_t>(ERROR_INVALID_HANDLE, 0);
    return static_cast<std::uint32_t>(information.size.QuadPart);
}

bool unmapView(void* view) {
    if (!::UnmapViewOfFile(view))
        return false;
    HANDLE kept = nullptr;
    {
        Views& v = views();
        std::lock_guard guard(v.lock);
        auto found = v.keptHandles.find(view);
        if (found != v.keptHandles.end()) {
            kept = found->second;
            v.keptHandles.erase(found);
        }
    }
    if (kept)
        ::CloseHandle(kept);
    return true;
}

}  // namespace pym::platform
