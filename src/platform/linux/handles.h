// handles.h - what the Linux backend's files share: the object file layout, the per-process
// handle table, and the creation, opening and adoption of object files.
//
// Private to src/platform/linux/; nothing above the platform seam includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <functional>
#include <string>
#include <utility>

#include "platform/common.h"
#include "platform/platform.h"

namespace pym::platform::detail {

enum class Kind : std::uint32_t { none = 0, event = 1, mutex = 2, segment = 3, process = 4, watch = 5 };

/// The start of every event, mutex and segment file (and so of its first page).
///
///   offset size field       written by          guarded by
///   0      4    magic       the creator, once   the name lock (named) or nobody yet (unnamed)
///   4      4    kind        the creator, once
///   8      4    generation  the creator, once   (its low 16 bits are the tag of every handle)
///   12     4    dataSize    the creator, once   (segment: bytes behind the header page)
///   16     4    flags       the creator, once
///   20     4    abiBytes    the creator, once   (mutex: sizeof its lock, to refuse other ABIs)
///   24     8    reserved
///   64   ...    payload     event word or mutex (segments: data starts at the next page)
struct ObjectHeader {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t generation;
    std::uint32_t dataSize;
    std::uint32_t flags;
    std::uint32_t abiBytes;
    std::uint32_t reserved[2];
};
static_assert(sizeof(ObjectHeader) == 32);

inline constexpr std::uint32_t objectMagic = 0x6f6d7950;  // "Pymo"
inline constexpr std::uint32_t flagNamed = 1;
inline constexpr std::size_t payloadOffset = 64;

/// The system's page size: the header page's length and the offset of a segment's data.
std::size_t pageBytes();

/// Where the payload of an object's header page lies.
inline void* payloadOf(ObjectHeader* pheader) {
    return reinterpret_cast<unsigned char*>(pheader) + payloadOffset;
}

/// What one object kind asks of creation.
struct ObjectShape {
    Kind kind;
    std::uint32_t dataSize;  ///< segment: data bytes; others 0
    /// Sets up the payload of a fresh object; false (with the last error set) fails creation.
    std::function<bool(ObjectHeader*)> initialise;
};

/// Creates an object, or (named) opens the live object of that name, which is then left as it
/// is: `*alreadyExisted` tells which. `name` null or empty: an object without a name.
/// 0 on failure, with the last error set.
Handle createObject(const SecurityAttributes* attributes, const ObjectShape& shape,
                    const char* name, bool* alreadyExisted);
/// Opens the live named object of that kind; 0 (ENOENT) when there is none.
Handle openObject(Kind kind, const char* name);
/// Adopts the object that descriptor `remoteFd` of process `pid` names, when it is one of ours
/// with handle tag `tag`. `pidfd` tells whether `pid` is still the process meant.
Handle adoptObject(int pid, int pidfd, int remoteFd, std::uint16_t tag);

/// Registers an object file's descriptor (which the table then owns) as a handle, with the
/// header it was checked or set up through (which the table then owns too, or unmaps when
/// this process maps the object already). 0 on failure, the descriptor then closed.
Handle registerObject(int fd, ObjectHeader* pheader, bool isNamed, std::string path);
void unmapHeader(ObjectHeader* pheader);
/// Closes a descriptor and keeps errno (close is never retried: the descriptor is gone even
/// after EINTR).
void closeFd(int fd);

/// How long a process waits for a named object's name lock, or another file lock that a
/// running holder keeps for microseconds only: one that keeps it longer is stopped or hung.
inline constexpr int nameLockWaitMs = 2000;
/// Takes a lock of `type` on `byte` of `fd` through its open file description, waiting at most
/// `timeoutMs`; false (ETIMEDOUT when the time ran out) otherwise.
bool lockByteWithin(int fd, short type, off_t byte, int timeoutMs);

// The name's locks, for closing (see object_files.cpp for what each byte means). Waited for
// within nameLockWaitMs.
bool lockName(int fd);
void unlockName(int fd);
/// Under the name lock: removes the file when nobody else holds the object or waits for it.
void removeNameIfUnheld(int fd, const std::string& path);
/// A holder lock through `fd`'s own open file description (a forked child's copy).
bool takeHolderLock(int fd);

/// The directory of this account's named object files, checked for this use (see
/// object_directory.cpp); false, with the last error set, when the account has none.
bool objectDirectory(std::string* ppath);

/// Removes the files of this account's dead named objects: those whose holders all died or
/// ended without closing them (a file is otherwise removed only when its name is used again).
/// Runs once per process, at its first named creation.
void sweepDeadNames();

/// This process's one mapping of an object's header page, shared by all its handles to that
/// object: a robust mutex must be locked and unlocked at one address (32-bit glibc's robust
/// list finds it by address; another address would leave it looping for ever).
struct Mapping {
    std::pair<std::uint64_t, std::uint64_t> key;  ///< the object file's device and inode
    ObjectHeader* pheader;
    int handleCount = 0;  ///< handles of this process that share it
    int ownerTid = 0;     ///< mutex: the thread here that owns it, as waits and releases tell
    int ownedLevels = 0;
};

/// Drops one handle's share of a mapping. true when it was the last and the header is now
/// unmapped; a mutex that a living thread here owns stays mapped (and listed) instead.
bool releaseMapping(Mapping* pmapping);

/// What the table knows of one handle.
struct Entry {
    Kind kind = Kind::none;
    std::uint16_t tag = 0;
    int pid = 0;                      ///< process: its pid
    ObjectHeader* pheader = nullptr;  ///< object: the header page, as mapped in this process
    Mapping* pmapping = nullptr;      ///< object: that mapping's record
    std::uint32_t dataSize = 0;       ///< segment: data bytes
    int viewCount = 0;                ///< segment: views made through this handle, still mapped
    bool isNamed = false;             ///< holds the name's holder lock
};

/// Registers descriptor `fd` (which the table then owns) as a handle; 0 when fd does not fit
/// in a handle (the descriptor is then closed). `path`: a named object's file, which the last
/// holder removes as it closes; empty for none.
Handle addHandle(int fd, const Entry& entry, std::string path = std::string());
/// A copy of the handle's entry; false (EBADF) when the handle is not open or not of `kind`
/// (Kind::none accepts any kind).
bool findHandle(Handle handle, Kind kind, Entry* pentry);
/// The descriptor a handle stands for.
inline int handleFd(Handle handle) {
    return static_cast<int>(handle & 0xffff);
}

/// Records that the calling thread acquired (or, with `wasAbandoned`, took over at count 1)
/// or released one level of a mutex through this handle.
void noteAcquired(Handle mutex, bool wasAbandoned);
void noteReleased(Handle mutex);

/// A fresh object generation: its low 16 bits are never 0.
std::uint32_t newGeneration();

/// A finite deadline as an absolute CLOCK_MONOTONIC time, the clock of steady_clock, for the
/// kernel's timed waits.
timespec monotonicTimespec(const Deadline& deadline);

/// waitOnWord (word_wait.cpp) until an absolute deadline, for a caller that waits in a loop.
WaitResult waitOnWordUntil(std::uint32_t* word, std::uint32_t expected, const Deadline& deadline);

// The kernel objects' own operations, dispatched to by waitFor() and closeHandle().
bool initialiseEvent(ObjectHeader* pheader, bool isSignalled);
WaitResult waitEvent(ObjectHeader* pheader, int timeoutMs, bool mayWatch = true);
WaitResult waitMutex(Handle handle, ObjectHeader* pheader, int timeoutMs);
WaitResult waitProcess(int pidfd, int timeoutMs);
/// Called in a forked child: its process id and its thread's id are new.
void forgetOwnIds();
/// Makes sure the fork handlers (which call forgetOwnIds) are installed.
void installForkHandlers();

/// Closes what a process watch holds besides its own descriptor (process_watch.cpp).
void closeWatch(int watchFd);

/// Whether the process of `pidfd` still runs.
ProcessState pidfdState(int pidfd);

}  // namespace pym::platform::detail
