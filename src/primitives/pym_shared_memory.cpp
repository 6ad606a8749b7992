// pym_shared_memory.cpp - segments over the platform layer.
//
// OS-independent: it calls only platform.h.
#include "primitives/pym_shared_memory.h"

#include <cstdio>
#include <cstring>

#include "diag/oru_trace.h"
#include "primitives/pym_security.h"

namespace platform = pym::platform;

namespace {

// Creates, opens and attaches shared memory segments through the platform layer. Both constructors
// go through createAndMap, which makes the mapping object and passes it to mapWhole for the view,
// so after construction d_memoryId and d_address are either both set or both empty. The static
// openNamed and attach run their own sequence of open, map and close, and touch no object's
// members. Failures come back as a null address or -1, and the platform's last error has to be
// read before a later call can replace it.
const char* const s_source = "pymshmnt";

// Base name and suffix in one buffer of maxNameLength + 1 bytes; false when they do not fit.
bool buildName(const char* baseName, const char* suffix,
               char (&name)[PymSharedMemory::maxNameLength + 1]) {
    std::size_t baseLength = std::strlen(baseName);
    std::size_t suffixLength = std::strlen(suffix);
    // With the limit of 519, a base of 500 characters takes a suffix of 19, whose terminator fills
    // the last byte; a suffix of 20 is refused before anything is written to `name`.
    if (baseLength + suffixLength > PymSharedMemory::maxNameLength)
        return false;
    std::memcpy(name, baseName, baseLength);
    // The extra byte is the suffix's own terminator, which ends the joined name.
    std::memcpy(name + baseLength, suffix, suffixLength + 1);
    return true;
}

// Maps the mapping `memoryId` and keeps the result in *psharedMemory; on failure closes the
// mapping, leaving neither handle nor address. `failureLevel`: the level of that report.
void mapWhole(const char* label, int failureLevel, PymSharedMemoryId* pmemoryId,
              void** psharedMemory) {
    PYM_TRACE(4, label, s_source, "CreateFileMapping returned *pmemoryId = %d",
              static_cast<int>(*pmemoryId));
    *psharedMemory = platform::mapSegment(*pmemoryId);
    if (!*psharedMemory) {
        // Read before anything else is called, since tracing or closeHandle could replace the last
        // error.
        int error = platform::lastError();
        if (failureLevel == 1)
            PYM_TRACE(1, label, s_source, "MapViewOfFile failed.  Error = %d", error);
        else
            PYM_TRACE(4, label, s_source, "MapViewOfFile returned %d", error);
        // Closing and resetting belong together: the destructor closes any d_memoryId other than
        // noHandle, so a stale value would be closed a second time.
        platform::closeHandle(*pmemoryId);
        *pmemoryId = platform::noHandle;
        return;
    }
    PYM_TRACE(4, label, s_source, "MapViewOfFile returned *psharedMemory = %p", *psharedMemory);
}

// Creates the segment (named when `name` is not null) and maps it whole; a mapping failure is
// traced at `mapFailureLevel`.
void createAndMap(const char* label, const char* name, std::uint32_t size, int mapFailureLevel,
                  PymSharedMemoryId* pmemoryId, void** psharedMemory) {
    platform::SecurityAttributes attributes;
    // This return leaves both outputs untouched. The constructors rely on their member
    // initialisers, noHandle and null, to show the failure.
    if (pym::createSecurityAttributes(&attributes) != 0)
        return;
    *pmemoryId = platform::createSegment(&attributes, size, name);
    // *pmemoryId already holds noHandle here and *psharedMemory was never written, so the caller
    // sees an empty object.
    if (*pmemoryId == platform::noHandle) {
        PYM_TRACE(1, label, s_source, "CreateFileMapping failed.  Error = %d",
                  platform::lastError());
        return;
    }
    mapWhole(label, mapFailureLevel, pmemoryId, psharedMemory);
}

// Level 4 makes a failed mapping of an unnamed segment show only in detailed traces, while the
// named variant reports it at level 1. A failed creation is reported at level 1 for both.
void getSharedMemory(std::uint32_t size, PymSharedMemoryId* pmemoryId, void** psharedMemory) {
    createAndMap("getSharedMemory(size_t,PymSharedMemoryId*,void **)", nullptr, size, 4, pmemoryId,
                 psharedMemory);
}

void getNamedSharedMemory(const char* name, std::uint32_t size, PymSharedMemoryId* pmemoryId,
                          void** psharedMemory) {
    createAndMap("getNamedSharedMemory(char*,size_t,PymSharedMemoryId*,void **)", name, size, 1,
                 pmemoryId, psharedMemory);
}

}  // namespace

// d_size keeps the requested size even when creation or mapping fails, so d_address, not the size,
// tells whether the segment exists.
PymSharedMemory::PymSharedMemory(std::uint32_t size) : d_size(size) {
    getSharedMemory(size, &d_memoryId, &d_address);
    PYM_TRACE(4, "PymSharedMemory::PymSharedMemory(size_t)", s_source,
              "MapViewOfFile returned d_address = %p", d_address);
}

PymSharedMemory::PymSharedMemory(const char* baseName, const char* suffix, std::uint32_t size)
    : d_size(size) {
    static const char* const label = "PymSharedMemory::PymSharedMemory(char*,char*,size_t)";
    char name[maxNameLength + 1];
    // A refused name leaves the object empty: the address stays null and the destructor finds no
    // handle to close.
    if (!buildName(baseName, suffix, name)) {
        PYM_TRACE(1, label, s_source, "name too long: %s%s", baseName, suffix);
        return;
    }
    getNamedSharedMemory(name, size, &d_memoryId, &d_address);
    // An existing segment keeps the size it was created with.
    if (d_address) {
        // A size of 0 counts as not known and keeps the requested one. Asking for 4096 bytes of an
        // existing segment of 65536 sets d_size to 65536.
        if (std::uint32_t actual = platform::segmentSize(d_memoryId))
            d_size = actual;
    }
    PYM_TRACE(4, label, s_source, "MapViewOfFile returned d_address = %p", d_address);
}

PymSharedMemory::~PymSharedMemory() {
    // Holds after any failed construction, where there is nothing to close.
    if (d_memoryId == platform::noHandle)
        return;
    if (!platform::closeHandle(d_memoryId))
        PYM_TRACE(1, "PymSharedMemory::~PymSharedMemory()", s_source,
                  "CloseHandle failed.  Handle = %d.  Error = %d", static_cast<int>(d_memoryId),
                  platform::lastError());
}

void* PymSharedMemory::openNamed(const char* baseName, const char* suffix, int quiet,
                                 std::uint32_t leastSize, platform::Handle* pkeptHandle) {
    // Cleared first, so that every early return below leaves noHandle with the caller.
    if (pkeptHandle)
        *pkeptHandle = platform::noHandle;
    static const char* const label = "PymSharedMemory::openNamed(char*,char*,int)";
    char name[maxNameLength + 1];
    if (!buildName(baseName, suffix, name)) {
        if (!quiet)
            PYM_TRACE(1, label, s_source, "name too long: %s%s", baseName, suffix);
        return nullptr;
    }
    PYM_TRACE(4, label, s_source, "name = %s", name);
    platform::Handle memoryId = platform::openSegment(name);
    if (memoryId == platform::noHandle) {
        if (!quiet)
            PYM_TRACE(1, label, s_source, "OpenFileMapping failed.  Error = %d",
                      platform::lastError());
        return nullptr;
    }
    PYM_TRACE(4, label, s_source, "OpenFileMapping returned handle = %d",
              static_cast<int>(memoryId));
    // The check needs only the handle, so a segment that is too small is turned away before any
    // view exists. With `leastSize` 0 the size is not asked for at all.
    if (leastSize != 0) {
        const std::uint32_t size = platform::segmentSize(memoryId);
        // A segmentSize of 0 also ends here, because `leastSize` is at least 1 at this point.
        if (size < leastSize) {
            if (!quiet)
                PYM_TRACE(1, label, s_source, "segment %s has %u bytes, fewer than %u", name, size,
                          leastSize);
            platform::closeHandle(memoryId);
            // Set after closeHandle, so that closing cannot replace the code the caller finds in
            // lastError().
            platform::setLastError(platform::invalidArgumentCode());
            return nullptr;
        }
    }
    void* address = platform::mapSegment(memoryId);
    if (!address && !quiet)
        PYM_TRACE(1, label, s_source, "MapViewOfFile failed.  Error = %d", platform::lastError());
    // The handle has exactly one owner from here on: the caller when a view exists and it asked
    // for the handle, otherwise this function, which closes it.
    if (address && pkeptHandle)
        *pkeptHandle = memoryId;
    else
        platform::closeHandle(memoryId);  // the view keeps the segment
    PYM_TRACE(4, label, s_source, "MapViewOfFile returned d_address = %p", address);
    return address;
}

// For callers that don't need the size; it goes to a local that is dropped.
int PymSharedMemory::attach(PymSharedMemoryId memoryId, int serverPid, void** paddress) {
    std::uint32_t size = 0;
    return attach(memoryId, serverPid, paddress, &size);
}

int PymSharedMemory::attach(PymSharedMemoryId memoryId, int serverPid, void** paddress,
                            std::uint32_t* psize) {
    static const char* const label = "PymSharedMemory::attach(HANDLE,int,void**)";
    *paddress = nullptr;
    *psize = 0;
    PYM_TRACE(4, label, s_source, "opening local handle to serverPid = %d  memoryId = %x",
              serverPid, memoryId);
    // The number in `memoryId` means something only in the server's handle table, so the server
    // process must be opened before the handle can be duplicated.
    platform::Handle server = platform::openProcess(serverPid);
    if (server == platform::noHandle) {
        PYM_TRACE(1, label, s_source, "OpenProcess failed.  Error = %d", platform::lastError());
        return -1;
    }
    // `local` refers to the same mapping object under a handle of this process, and has to be
    // closed separately from `server`.
    platform::Handle local = platform::duplicateHandle(server, memoryId);
    if (local == platform::noHandle) {
        PYM_TRACE(1, label, s_source, "DuplicateHandle failed.  Error = %d", platform::lastError());
        platform::closeHandle(server);
        return -1;
    }
    PYM_TRACE(4, label, s_source, "new handle = %x", local);
    void* address = platform::mapSegment(local);
    // Saved now because segmentSize and two closeHandle calls run before the failure is traced.
    // After a successful mapping the value is not used.
    int error = platform::lastError();
    *psize = address ? platform::segmentSize(local) : 0;
    // Both handles go whether or not the mapping worked. The view alone keeps the segment alive,
    // and the size was taken while `local` was still open.
    platform::closeHandle(server);
    platform::closeHandle(local);
    if (!address) {
        PYM_TRACE(1, label, s_source, "MapViewOfFile failed.  Error = %d", error);
        return -1;
    }
    *paddress = address;
    return 0;
}
