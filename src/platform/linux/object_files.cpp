// object_files.cpp - the files behind events, mutexes and segments: creating them, opening
// them by name, adopting another process's, and the lifetime of a name.
//
// Every event, mutex and segment is a file: a memfd when it has no name, a file in the
// account's object directory (object_directory.cpp) when it has one. What a handle keeps of it lives in handles.cpp; what the object does, in
// event.cpp, mutex.cpp and segment.cpp.
#include "platform/linux/sys_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <ctime>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

using detail::closeFd;
using detail::Kind;
using detail::ObjectHeader;
using detail::registerObject;
using detail::unmapHeader;

// ---- Named objects: files in the object directory with open-file-description locks ----
//
// Byte 0 of a named file is the name lock: a blocking write lock held while a process creates,
// opens or gives up the object, so those steps of one name never interleave. Byte 1 is the
// holder lock: every process that holds the object keeps a read lock on it, through its own
// open file description. The kernel drops a dead holder's lock, SIGKILL included. Under the
// name lock, F_OFD_GETLK on byte 1 tells whether anyone else holds the object; if nobody does,
// it is dead: a creation starts it afresh, an open answers "not found", and the last holder
// to close removes the file. Byte 2 is the interest lock: a read lock that a process takes
// while it waits for the name lock, so that the file is not removed under it (it would have
// to start again with the new file, and under heavy churn might never get through).
//
// A mapping keeps its open file description, and with it the locks, alive after the
// descriptor is closed: only munmap and close together give the object up.
constexpr off_t nameLockByte = 0;
constexpr off_t holderLockByte = 1;
constexpr off_t interestLockByte = 2;
constexpr int maxNameRaces = 100;
// Object files begin so; nothing else in the object directory is touched.
constexpr const char* namePrefix = "pym-";

bool ofdLock(int fd, short type, off_t byte, bool shouldWait) {
    if (shouldWait)
        return detail::lockByteWithin(fd, type, byte, detail::nameLockWaitMs);
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    return sys::retry([&] { return ::fcntl(fd, F_OFD_SETLK, &request); }) == 0;
}

// 1 when another open file description holds a read lock on `byte`, 0 when none does, -1 on
// failure.
int othersHold(int fd, off_t byte = holderLockByte) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    if (sys::retry([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }) != 0)
        return -1;
    return probe.l_type == F_UNLCK ? 0 : 1;
}

// Whether the file may be removed: nobody holds the object and nobody waits to reach it.
bool isRemovable(int fd) {
    return othersHold(fd) == 0 && othersHold(fd, interestLockByte) == 0;
}

// The file of a named object, in a directory only this account can create names in, so that
// no other account can take a name of ours first. false when the account has no such place.
bool namedPath(const char* name, std::string* ppath) {
    std::string directory;
    if (!detail::objectDirectory(&directory))
        return false;
    *ppath = directory + "/" + namePrefix + objectNameStem(name);
    return true;
}

// Whether `path` still names the file open as `fd`: it may have been removed or replaced by
// the time the name lock was granted.
bool pathNamesFile(const std::string& path, int fd) {
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::uint32_t abiBytesOf(Kind kind) {
    return kind == Kind::mutex ? static_cast<std::uint32_t>(sizeof(pthread_mutex_t)) : 0;
}

ObjectHeader* mapHeader(int fd) {
    void* p = ::mmap(nullptr, detail::pageBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return sys::fail<ObjectHeader*>(nullptr);
    return static_cast<ObjectHeader*>(p);
}

// Gives `fd` a fresh object: the file is emptied first, so nothing of a dead object survives.
ObjectHeader* initialiseFile(int fd, const detail::ObjectShape& shape, std::uint32_t flags) {
    const off_t fileBytes = static_cast<off_t>(detail::pageBytes()) + shape.dataSize;
    if (sys::retry([&] { return ::ftruncate(fd, 0); }) != 0)
        return nullptr;
    if (sys::retry([&] { return ::ftruncate(fd, fileBytes); }) != 0)
        return nullptr;
    ObjectHeader* pheader = mapHeader(fd);
    if (!pheader)
        return nullptr;
    pheader->kind = static_cast<std::uint32_t>(shape.kind);
    pheader->generation = detail::newGeneration();
    pheader->dataSize = shape.dataSize;
    pheader->flags = flags;
    pheader->abiBytes = abiBytesOf(shape.kind);
    if (shape.initialise && !shape.initialise(pheader)) {
        unmapHeader(pheader);
        return nullptr;
    }
    std::atomic_ref<std::uint32_t>(pheader->magic)
        .store(detail::objectMagic, std::memory_order_release);
    return pheader;
}

// Maps and checks the header of an existing object file. `kind` none accepts any object kind;
// `tag` 0 accepts any generation.
ObjectHeader* mapExisting(int fd, Kind kind, std::uint16_t tag) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return sys::fail<ObjectHeader*>(nullptr);
    if (!S_ISREG(status.st_mode) || status.st_size < static_cast<off_t>(detail::pageBytes()))
        return sys::failWith<ObjectHeader*>(EINVAL, nullptr);
    ObjectHeader* pheader = mapHeader(fd);
    if (!pheader)
        return nullptr;
    const auto foundKind = static_cast<Kind>(pheader->kind);
    bool isOurs =
        std::atomic_ref<std::uint32_t>(pheader->magic).load(std::memory_order_acquire) ==
            detail::objectMagic &&
        (foundKind == Kind::event || foundKind == Kind::mutex || foundKind == Kind::segment) &&
        (kind == Kind::none || foundKind == kind) && pheader->abiBytes == abiBytesOf(foundKind) &&
        (tag == 0 || (pheader->generation & 0xffff) == tag) &&
        status.st_size >= static_cast<off_t>(detail::pageBytes() + pheader->dataSize);
    if (!isOurs) {
        unmapHeader(pheader);
        return sys::failWith<ObjectHeader*>(EINVAL, nullptr);
    }
    return pheader;
}

// Gives up a descriptor that holds the name lock. The lock is released explicitly: a mapping,
// or a forked child's copy of the descriptor, would otherwise keep it held after close.
void dropNameLocked(int fd, ObjectHeader* pheader) {
    if (pheader)
        unmapHeader(pheader);
    int saved = errno;
    ofdLock(fd, F_UNLCK, nameLockByte, false);
    errno = saved;
    closeFd(fd);
}

// One pass of creating or opening a named object, under its name lock. Answers -1 when the
// path was removed or replaced while we waited for the lock (the caller tries again).
long long openNamedOnce(const SecurityAttributes* attributes, const detail::ObjectShape& shape,
                        const std::string& path, bool mayCreate, bool* alreadyExisted) {
    const mode_t mode = attributes ? attributes->fileMode & 0777 : 0600;
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (mayCreate ? O_CREAT : 0);
    int fd = sys::retry([&] { return ::open(path.c_str(), flags, mode); });
    if (fd < 0)
        return 0;
    ofdLock(fd, F_RDLCK, interestLockByte, false);
    if (!ofdLock(fd, F_WRLCK, nameLockByte, true)) {
        closeFd(fd);
        return 0;
    }
    ofdLock(fd, F_UNLCK, interestLockByte, false);
    if (!pathNamesFile(path, fd)) {
        dropNameLocked(fd, nullptr);
        return -1;
    }
    // Only our own account's file. Nobody else can create one in our directory; one that is
    // there all the same (put there by the administrator) is no object of ours: it goes, and
    // the name is ours again.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        setLastError(errno);
        dropNameLocked(fd, nullptr);
        return 0;
    }
    if (status.st_uid != ::geteuid()) {
        ::unlink(path.c_str());
        dropNameLocked(fd, nullptr);
        return -1;
    }
    int held = othersHold(fd);
    ObjectHeader* pheader = nullptr;
    if (held == 0 && !mayCreate) {
        // Dead: nobody holds it. Remove the leftover file; the name does not exist.
        if (isRemovable(fd))
            ::unlink(path.c_str());
        setLastError(ENOENT);
    } else if (held == 0) {
        // The mode asked for, whatever the file-creation mask says.
        if (::fchmod(fd, mode) == 0)
            pheader = initialiseFile(fd, shape, detail::flagNamed);
        else
            setLastError(errno);
    } else if (held == 1) {
        pheader = mapExisting(fd, shape.kind, 0);
    }
    if (!pheader || !ofdLock(fd, F_RDLCK, holderLockByte, false)) {
        dropNameLocked(fd, pheader);
        return 0;
    }
    ofdLock(fd, F_UNLCK, nameLockByte, false);
    if (alreadyExisted)
        *alreadyExisted = held == 1;
    return registerObject(fd, pheader, true, path);
}

Handle openNamed(const SecurityAttributes* attributes, const detail::ObjectShape& shape,
                 const char* name, bool mayCreate, bool* alreadyExisted) {
    std::string path;
    if (!namedPath(name, &path))
        return noHandle;
    for (int attempt = 0; attempt < maxNameRaces; ++attempt) {
        long long result = openNamedOnce(attributes, shape, path, mayCreate, alreadyExisted);
        if (result >= 0)
            return static_cast<Handle>(result);
    }
    return sys::failWith<Handle>(EAGAIN, noHandle);
}

}  // namespace

bool buildOwnerOnlyAttributes(SecurityAttributes* attributes) {
    if (!attributes)
        return sys::failWith(EINVAL, false);
    attributes->fileMode = 0600;
    attributes->isValid = true;
    return true;
}

namespace detail {

bool lockByteWithin(int fd, short type, off_t byte, int timeoutMs) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    // Tried, not queued for: the kernel has no timed wait for a file lock. The pauses grow from
    // a few microseconds (a running holder keeps it that long) to a millisecond.
    const Deadline deadline(timeoutMs);
    for (long pauseUs = 5;; pauseUs = pauseUs < 1000 ? pauseUs * 2 : 1000) {
        if (sys::retry([&] { return ::fcntl(fd, F_OFD_SETLK, &request); }) == 0)
            return true;
        if (errno != EAGAIN && errno != EACCES)
            return false;
        if (deadline.hasPassed())
            return sys::failWith(ETIMEDOUT, false);
        const timespec pause{0, pauseUs * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

bool lockName(int fd) {
    return ofdLock(fd, F_WRLCK, nameLockByte, true);
}

void unlockName(int fd) {
    ofdLock(fd, F_UNLCK, nameLockByte, false);
}

void removeNameIfUnheld(int fd, const std::string& path) {
    if (isRemovable(fd) && pathNamesFile(path, fd))
        ::unlink(path.c_str());
}

bool takeHolderLock(int fd) {
    return ofdLock(fd, F_RDLCK, holderLockByte, false);
}

Handle createObject(const SecurityAttributes* attributes, const ObjectShape& shape,
                    const char* name, bool* alreadyExisted) {
    if (attributes && !attributes->isValid)
        return sys::failWith<Handle>(EINVAL, noHandle);
    if (alreadyExisted)
        *alreadyExisted = false;
    if (name && *name) {
        static std::once_flag s_isSwept;
        std::call_once(s_isSwept, sweepDeadNames);
        bool existed = false;
        Handle handle = openNamed(attributes, shape, name, true, &existed);
        // As the platform reports it: success, and the object was there already.
        if (handle != noHandle)
            setLastError(existed ? EEXIST : 0);
        if (alreadyExisted)
            *alreadyExisted = handle != noHandle && existed;
        return handle;
    }
    int fd = static_cast<int>(::memfd_create("pym", MFD_CLOEXEC));
    if (fd < 0)
        return sys::fail<Handle>(noHandle);
    if (::fchmod(fd, attributes ? attributes->fileMode & 0777 : 0600) != 0) {
        setLastError(errno);
        closeFd(fd);
        return noHandle;
    }
    ObjectHeader* pheader = initialiseFile(fd, shape, 0);
    if (!pheader) {
        closeFd(fd);
        return noHandle;
    }
    return registerObject(fd, pheader, false, std::string());
}

void sweepDeadNames() {
    const int savedError = lastError();
    std::string directory;
    DIR* dir = objectDirectory(&directory) ? ::opendir(directory.c_str()) : nullptr;
    while (dirent* found = dir ? ::readdir(dir) : nullptr) {
        if (std::strncmp(found->d_name, namePrefix, std::strlen(namePrefix)) != 0)
            continue;
        const std::string path = directory + "/" + found->d_name;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            continue;
        // Never waits: a name that somebody is busy with is not dead.
        if (ofdLock(fd, F_WRLCK, nameLockByte, false)) {
            if (isRemovable(fd) && pathNamesFile(path, fd))
                ::unlink(path.c_str());
            ofdLock(fd, F_UNLCK, nameLockByte, false);
        }
        closeFd(fd);
    }
    if (dir)
        ::closedir(dir);
    setLastError(savedError);
}

Handle openObject(Kind kind, const char* name) {
    if (!name || !*name)
        return sys::failWith<Handle>(ENOENT, noHandle);
    ObjectShape shape{kind, 0, nullptr};
    return openNamed(nullptr, shape, name, false, nullptr);
}

Handle adoptObject(int pid, int pidfd, int remoteFd, std::uint16_t tag) {
    if (tag == 0 || remoteFd < 0)
        return sys::failWith<Handle>(EBADF, noHandle);
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", pid, remoteFd);
    // Only a regular file can be one of ours; opening a device or pipe the peer holds could
    // have effects of its own. (What was opened is checked again below.)
    struct stat target {};
    if (::stat(path, &target) == 0 && !S_ISREG(target.st_mode))
        return sys::failWith<Handle>(EBADF, noHandle);
    int fd = sys::retry([&] { return ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (fd < 0) {
        // No such descriptor in that process: the id is not one it holds.
        if (lastError() == ENOENT)
            setLastError(EBADF);
        return noHandle;
    }
    // The pid may have been reused before the open; if the process meant still runs after it,
    // the open reached that process.
    if (pidfdState(pidfd) != ProcessState::running) {
        closeFd(fd);
        return sys::failWith<Handle>(ESRCH, noHandle);
    }
    ObjectHeader* pheader = mapExisting(fd, Kind::none, tag);
    if (!pheader) {
        if (lastError() == EINVAL)
            setLastError(EBADF);
        closeFd(fd);
        return noHandle;
    }
    // A named object: hold it as its holder does. The adopter never removes the name.
    const bool isNamed = (pheader->flags & flagNamed) != 0;
    if (isNamed && !ofdLock(fd, F_RDLCK, holderLockByte, false)) {
        unmapHeader(pheader);
        closeFd(fd);
        return noHandle;
    }
    return registerObject(fd, pheader, isNamed, std::string());
}

}  // namespace detail
}  // namespace pym::platform
