// pym_shared_memory.h - one segment of shared memory and the processes that use it.
//
// The server creates every segment: the named IPC area, and one segment without a name for each
// allocation block. Clients open the IPC area by name and map the others by duplicating the
// server's mapping handle (attach). Views are never unmapped here: the destructor closes the
// handle and leaves the view mapped.
#pragma once

#include <cstdint>

#include "platform/platform.h"

/// A mapping handle, valid in the process that holds it; travels as a 32-bit value.
using PymSharedMemoryId = pym::platform::Handle;

class PymSharedMemory {
  public:
    /// Longest name (base name and suffix together) a named segment may have: as for
    /// semaphores, the longest shared resource name with as long a suffix.
    static constexpr unsigned maxNameLength = 519;

    /// A new segment without a name, mapped; d_address null on failure.
    explicit PymSharedMemory(std::uint32_t size);
    /// The named segment (base name + suffix), created or opened (then with its own size and
    /// contents), mapped; d_address null on failure or when the name is too long.
    PymSharedMemory(const char* baseName, const char* suffix, std::uint32_t size);
    /// Closes the mapping handle; the view stays mapped.
    ~PymSharedMemory();
    PymSharedMemory(const PymSharedMemory&) = delete;
    PymSharedMemory& operator=(const PymSharedMemory&) = delete;

    /// Opens an existing named segment and maps it; the address, or null. `quiet` non-zero:
    /// failures are not traced. A segment smaller than `leastSize` bytes is not mapped (null):
    /// another process may have made one of that name, and reading past its end would fault.
    /// With `pkeptHandle`, the handle the view was mapped through is kept open and put there
    /// (noHandle when none is mapped): the caller closes it.
    static void* openNamed(const char* baseName, const char* suffix, int quiet,
                           std::uint32_t leastSize = 0,
                           pym::platform::Handle* pkeptHandle = nullptr);
    /// Maps the segment that `memoryId` names in process `serverPid`. 0 with the address in
    /// *paddress, or -1 with null there.
    static int attach(PymSharedMemoryId memoryId, int serverPid, void** paddress);
    /// As attach, and the size the segment was made with to `*psize`: what a view holds, which
    /// a client believes rather than any word of an answer.
    static int attach(PymSharedMemoryId memoryId, int serverPid, void** paddress,
                      std::uint32_t* psize);

    PymSharedMemoryId getMemoryId() const { return d_memoryId; }
    void* getAddress() const { return d_address; }
    std::uint32_t getSize() const { return d_size; }

    PymSharedMemoryId d_memoryId = pym::platform::noHandle;
    void* d_address = nullptr;
    std::uint32_t d_size;
};
