// handles.cpp - handles, the per-process handle table, and the lifetime of object files.
//
// Every event, mutex and segment is a file: a memfd when it has no name, a file in /dev/shm when
// it has one. Its descriptor stands behind the handle; the table keeps what this process has
// mapped for it. The kernel objects' own operations live in event.cpp, mutex.cpp, segment.cpp
// and process.cpp.
#include "platform/linux/sys_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/common.h"
#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

using detail::Entry;
using detail::handleFd;
using detail::Kind;
using detail::ObjectHeader;

thread_local int s_lastError = 0;

// Handle = tag << 16 | descriptor. The tag is the low half of the object's generation, so a
// handle value names one object: a descriptor number reused for another object gets another
// tag, and an id that is stale in its owner is refused by adoptObject.
constexpr int maxHandleFd = 0xffff;

Handle makeHandle(int fd, std::uint16_t tag) {
    return (static_cast<Handle>(tag) << 16) | static_cast<Handle>(fd);
}

struct View {
    std::size_t length;
    Handle owner;  // the handle it was made through
};

using FileKey = decltype(detail::Mapping::key);

// The table is never destroyed: static destructors elsewhere may still close handles.
struct Table {
    std::mutex lock;
    std::vector<Entry> entries;      // indexed by descriptor; copied by every lookup
    std::vector<std::string> paths;  // indexed by descriptor; only creation and close use them
    std::map<std::uintptr_t, View> views;
    std::map<FileKey, detail::Mapping*> mappings;
};

void prepareFork();
void afterForkInParent();
void afterForkInChild();

Table& table() {
    static Table* s_ptable = [] {
        auto* ptable = new Table;
        pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
        return ptable;
    }();
    return *s_ptable;
}

// ---- Named objects: files in /dev/shm with open-file-description locks ----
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
constexpr const char* sharedMemoryDir = "/dev/shm";

bool ofdLock(int fd, short type, off_t byte, bool shouldWait) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    return sys::retry(
               [&] { return ::fcntl(fd, shouldWait ? F_OFD_SETLKW : F_OFD_SETLK, &request); }) == 0;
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

// Names are scoped by account, so another account cannot take a name of ours first.
std::string namePrefix();

std::string namedPath(const char* name) {
    return std::string(sharedMemoryDir) + "/" + namePrefix() + objectNameStem(name);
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

void closeFd(int fd) {
    int saved = errno;
    ::close(fd);  // never retried: the descriptor is gone even after EINTR
    errno = saved;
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

void unmapHeader(ObjectHeader* pheader) {
    int saved = errno;
    ::munmap(pheader, detail::pageBytes());
    errno = saved;
}

// Gives `fd` a fresh object: the file is emptied first, so nothing of a dead object survives.
ObjectHeader* initialiseFile(int fd, const detail::ObjectSpec& spec, std::uint32_t flags) {
    const off_t fileBytes = static_cast<off_t>(detail::pageBytes()) + spec.dataSize;
    if (sys::retry([&] { return ::ftruncate(fd, 0); }) != 0)
        return nullptr;
    if (sys::retry([&] { return ::ftruncate(fd, fileBytes); }) != 0)
        return nullptr;
    ObjectHeader* pheader = mapHeader(fd);
    if (!pheader)
        return nullptr;
    pheader->kind = static_cast<std::uint32_t>(spec.kind);
    pheader->generation = detail::newGeneration();
    pheader->dataSize = spec.dataSize;
    pheader->flags = flags;
    pheader->abiBytes = abiBytesOf(spec.kind);
    if (spec.initialise && !spec.initialise(pheader)) {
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

// Registers an object's descriptor with the header it was checked or set up through. When
// this process maps the object already, that mapping serves the new handle too.
Handle registerObject(int fd, ObjectHeader* pheader, bool isNamed, std::string path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        setLastError(errno);
        unmapHeader(pheader);
        closeFd(fd);
        return noHandle;
    }
    const FileKey key{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
    Entry entry;
    entry.kind = static_cast<Kind>(pheader->kind);
    entry.tag = static_cast<std::uint16_t>(pheader->generation & 0xffff);
    entry.dataSize = pheader->dataSize;
    entry.isNamed = isNamed;
    ObjectHeader* punused = nullptr;
    {
        Table& t = table();
        std::lock_guard guard(t.lock);
        detail::Mapping*& pmapping = t.mappings[key];
        if (pmapping) {
            punused = pheader;
        } else {
            pmapping = new detail::Mapping{key, pheader};
        }
        ++pmapping->handleCount;
        entry.pmapping = pmapping;
        entry.pheader = pmapping->pheader;
    }
    if (punused)
        unmapHeader(punused);
    Handle handle = detail::addHandle(fd, entry, std::move(path));
    if (handle == noHandle)
        detail::releaseMapping(entry.pmapping);
    return handle;
}

// One pass of creating or opening a named object, under its name lock. Answers -1 when the
// path was removed or replaced while we waited for the lock (the caller tries again).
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

long long openNamedOnce(const SecurityAttributes* attributes, const detail::ObjectSpec& spec,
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
    // Only our own account's file: a file of that name made by another account is refused.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
        setLastError(status.st_uid != ::geteuid() ? EACCES : errno);
        dropNameLocked(fd, nullptr);
        return 0;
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
            pheader = initialiseFile(fd, spec, detail::flagNamed);
        else
            setLastError(errno);
    } else if (held == 1) {
        pheader = mapExisting(fd, spec.kind, 0);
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

Handle openNamed(const SecurityAttributes* attributes, const detail::ObjectSpec& spec,
                 const char* name, bool mayCreate, bool* alreadyExisted) {
    const std::string path = namedPath(name);
    for (int attempt = 0; attempt < maxNameRaces; ++attempt) {
        long long result = openNamedOnce(attributes, spec, path, mayCreate, alreadyExisted);
        if (result >= 0)
            return static_cast<Handle>(result);
    }
    return sys::failWith<Handle>(EAGAIN, noHandle);
}

// Names scoped to this account begin so.
std::string namePrefix() {
    return "pym-" + std::to_string(::geteuid()) + "-";
}

bool isThreadAlive(int tid) {
    if (tid == currentThreadId())
        return true;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/task/%d", tid);
    return ::access(path, F_OK) == 0;
}

// A forked child shares each open file description, and so each holder lock, with its parent:
// when the parent closed the object, it would see no other holder and free the name under the
// child. So before fork, each named object gets a second open file description with a holder
// lock of its own, which only the child keeps, in place of the inherited descriptor. It is
// made before fork so that the child holds the object from its first instant.
struct ForkCopy {
    int fd;
    int copy;
};
std::vector<ForkCopy> s_forkCopies;

void prepareFork() {
    Table& t = table();
    t.lock.lock();
    s_forkCopies.clear();
    char path[40];
    for (std::size_t fd = 0; fd < t.entries.size(); ++fd) {
        if (!t.entries[fd].isNamed)
            continue;
        std::snprintf(path, sizeof path, "/proc/self/fd/%zu", fd);
        int copy = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (copy < 0)
            continue;
        if (!ofdLock(copy, F_RDLCK, holderLockByte, false)) {
            closeFd(copy);
            continue;
        }
        s_forkCopies.push_back(ForkCopy{static_cast<int>(fd), copy});
    }
}

void afterForkInParent() {
    for (const ForkCopy& c : s_forkCopies)
        closeFd(c.copy);
    s_forkCopies.clear();
    table().lock.unlock();
}

// The child's inherited mappings would keep the parent's open file description (and its
// locks) alive too, so they are remapped in place through the child's own copy. No
// allocation here: the child of a threaded parent may not allocate.
void afterForkInChild() {
    detail::forgetOwnIds();
    Table& t = table();
    const std::size_t page = detail::pageBytes();
    for (const ForkCopy& c : s_forkCopies) {
        Entry& entry = t.entries[static_cast<std::size_t>(c.fd)];
        ::mmap(entry.pheader, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, c.copy, 0);
        const Handle handle = makeHandle(c.fd, entry.tag);
        for (const auto& [address, view] : t.views) {
            if (view.owner != handle)
                continue;
            ::mmap(reinterpret_cast<void*>(address), view.length, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, c.copy, static_cast<off_t>(page));
        }
        ::dup3(c.copy, c.fd, O_CLOEXEC);
        ::close(c.copy);
    }
    t.lock.unlock();
}

}  // namespace

int lastError() {
    return s_lastError;
}
void setLastError(int code) {
    s_lastError = code;
}

bool buildOwnerOnlyAttributes(SecurityAttributes* attributes) {
    if (!attributes)
        return sys::failWith(EINVAL, false);
    attributes->fileMode = 0600;
    attributes->isValid = true;
    return true;
}

namespace detail {

void installForkHandlers() {
    table();
}

std::size_t pageBytes() {
    static const std::size_t s_pageBytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return s_pageBytes;
}

std::uint32_t newGeneration() {
    // Odd step: the low 16 bits run through all values before one repeats.
    static std::atomic<std::uint32_t> s_next = [] {
        std::uint32_t seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
            seed = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
        return seed;
    }();
    for (;;) {
        std::uint32_t generation = s_next.fetch_add(0x9e3779b9u, std::memory_order_relaxed);
        if ((generation & 0xffff) != 0)
            return generation;
    }
}

Handle addHandle(int fd, const Entry& entry, std::string path) {
    if (fd < 0 || fd > maxHandleFd) {
        if (fd >= 0)
            closeFd(fd);
        return sys::failWith<Handle>(EMFILE, noHandle);
    }
    Table& t = table();
    std::lock_guard guard(t.lock);
    if (t.entries.size() <= static_cast<std::size_t>(fd)) {
        t.entries.resize(fd + 1);
        t.paths.resize(fd + 1);
    }
    Entry& stored = t.entries[fd];
    stored = entry;
    if (stored.tag == 0)
        stored.tag = static_cast<std::uint16_t>(newGeneration() & 0xffff);
    t.paths[fd] = std::move(path);
    return makeHandle(fd, stored.tag);
}

bool findHandle(Handle handle, Kind kind, Entry* pentry) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    const std::size_t fd = static_cast<std::size_t>(handleFd(handle));
    if (fd < t.entries.size()) {
        const Entry& entry = t.entries[fd];
        if (entry.kind != Kind::none && makeHandle(static_cast<int>(fd), entry.tag) == handle &&
            (kind == Kind::none || entry.kind == kind)) {
            if (pentry)
                *pentry = entry;
            return true;
        }
    }
    return sys::failWith(EBADF, false);
}

void noteAcquired(Handle mutex, bool wasAbandoned) {
    const int self = currentThreadId();
    Table& t = table();
    std::lock_guard guard(t.lock);
    const std::size_t fd = static_cast<std::size_t>(handleFd(mutex));
    if (fd >= t.entries.size() || t.entries[fd].kind != Kind::mutex)
        return;
    Mapping& mapping = *t.entries[fd].pmapping;
    if (mapping.ownerTid == self && !wasAbandoned) {
        ++mapping.ownedLevels;
    } else {
        mapping.ownerTid = self;
        mapping.ownedLevels = 1;
    }
}

void noteReleased(Handle mutex) {
    const int self = currentThreadId();
    Table& t = table();
    std::lock_guard guard(t.lock);
    const std::size_t fd = static_cast<std::size_t>(handleFd(mutex));
    if (fd >= t.entries.size() || t.entries[fd].kind != Kind::mutex)
        return;
    Mapping& mapping = *t.entries[fd].pmapping;
    if (mapping.ownerTid == self && --mapping.ownedLevels <= 0) {
        mapping.ownerTid = 0;
        mapping.ownedLevels = 0;
    }
}

bool releaseMapping(Mapping* pmapping) {
    {
        Table& t = table();
        std::lock_guard guard(t.lock);
        if (--pmapping->handleCount > 0)
            return false;
        // A mutex that a living thread here still owns stays mapped, and listed so that a new
        // handle to it reuses the address: the kernel finds it there when that thread ends,
        // and so abandons it. (A dead owner's mutex is marked already.)
        if (static_cast<Kind>(pmapping->pheader->kind) == Kind::mutex &&
            pmapping->ownedLevels > 0 && isThreadAlive(pmapping->ownerTid))
            return false;
        t.mappings.erase(pmapping->key);
    }
    unmapHeader(pmapping->pheader);
    delete pmapping;
    return true;
}

Handle createObject(const SecurityAttributes* attributes, const ObjectSpec& spec, const char* name,
                    bool* alreadyExisted) {
    if (attributes && !attributes->isValid)
        return sys::failWith<Handle>(EINVAL, noHandle);
    if (alreadyExisted)
        *alreadyExisted = false;
    if (name && *name) {
        static std::once_flag s_isSwept;
        std::call_once(s_isSwept, sweepDeadNames);
        Handle handle = openNamed(attributes, spec, name, true, alreadyExisted);
        // As the platform reports it: success, and the object was there already.
        if (handle != noHandle)
            setLastError(alreadyExisted && *alreadyExisted ? EEXIST : 0);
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
    ObjectHeader* pheader = initialiseFile(fd, spec, 0);
    if (!pheader) {
        closeFd(fd);
        return noHandle;
    }
    return registerObject(fd, pheader, false, std::string());
}

void sweepDeadNames() {
    const int savedError = lastError();
    const std::string prefix = namePrefix();
    DIR* dir = ::opendir(sharedMemoryDir);
    while (dirent* found = dir ? ::readdir(dir) : nullptr) {
        if (std::strncmp(found->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const std::string path = std::string(sharedMemoryDir) + "/" + found->d_name;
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
    ObjectSpec spec{kind, 0, nullptr};
    return openNamed(nullptr, spec, name, false, nullptr);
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

WaitResult waitFor(Handle handle, int timeoutMs) {
    Entry entry;
    if (!detail::findHandle(handle, Kind::none, &entry))
        return WaitResult::failed;
    switch (entry.kind) {
        case Kind::event:
            return detail::waitEvent(entry.pheader, timeoutMs);
        case Kind::mutex:
            return detail::waitMutex(handle, entry.pheader, timeoutMs);
        case Kind::process:
            return detail::waitProcess(handleFd(handle), timeoutMs);
        default:
            setLastError(EINVAL);
            return WaitResult::failed;
    }
}

bool closeHandle(Handle handle) {
    Entry entry;
    std::string path;
    {
        Table& t = table();
        std::lock_guard guard(t.lock);
        const std::size_t fd = static_cast<std::size_t>(handleFd(handle));
        if (fd >= t.entries.size() || t.entries[fd].kind == Kind::none ||
            makeHandle(static_cast<int>(fd), t.entries[fd].tag) != handle)
            return sys::failWith(EBADF, false);
        entry = t.entries[fd];
        t.entries[fd] = Entry();
        path = std::move(t.paths[fd]);
        t.paths[fd].clear();
    }
    const int fd = handleFd(handle);
    // A named object's last holder here removes its file when no other process holds it. The
    // header is unmapped under the name lock first: the mapping may hold another open file
    // description of ours (and its holder lock) alive.
    const bool mayRemove = entry.isNamed && !path.empty() && entry.viewCount == 0;
    const bool isNameLocked = mayRemove && ofdLock(fd, F_WRLCK, nameLockByte, true);
    const bool isUnmapped = entry.pmapping && detail::releaseMapping(entry.pmapping);
    if (isNameLocked) {
        if (isUnmapped && isRemovable(fd) && pathNamesFile(path, fd))
            ::unlink(path.c_str());
        ofdLock(fd, F_UNLCK, nameLockByte, false);
    }
    ::close(fd);  // never retried: the descriptor is gone even after EINTR
    return true;
}

// ---- Segment views, kept here because they outlive the handle they were made through ----

void* mapSegment(Handle segment) {
    Entry entry;
    if (!detail::findHandle(segment, Kind::segment, &entry))
        return nullptr;
    void* view = ::mmap(nullptr, entry.dataSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                        handleFd(segment), static_cast<off_t>(detail::pageBytes()));
    if (view == MAP_FAILED)
        return sys::fail<void*>(nullptr);
    Table& t = table();
    std::lock_guard guard(t.lock);
    t.views[reinterpret_cast<std::uintptr_t>(view)] = View{entry.dataSize, segment};
    const std::size_t fd = static_cast<std::size_t>(handleFd(segment));
    if (fd < t.entries.size() && makeHandle(static_cast<int>(fd), t.entries[fd].tag) == segment)
        ++t.entries[fd].viewCount;
    return view;
}

bool unmapView(void* view) {
    View found{};
    {
        Table& t = table();
        std::lock_guard guard(t.lock);
        auto it = t.views.find(reinterpret_cast<std::uintptr_t>(view));
        if (it == t.views.end())
            return sys::failWith(EINVAL, false);
        found = it->second;
        t.views.erase(it);
        const std::size_t fd = static_cast<std::size_t>(handleFd(found.owner));
        if (fd < t.entries.size() &&
            makeHandle(static_cast<int>(fd), t.entries[fd].tag) == found.owner)
            --t.entries[fd].viewCount;
    }
    if (::munmap(view, found.length) != 0)
        return sys::fail(false);
    return true;
}

}  // namespace pym::platform
