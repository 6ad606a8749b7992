// handles.cpp - handles and the per-process handle table: what this process has mapped for
// each handle, segment views, closing, waiting, and what fork must do for them.
//
// A handle stands for a descriptor of an object file (object_files.cpp makes and opens those)
// or a pidfd (process.cpp). The kernel objects' own operations live in event.cpp, mutex.cpp,
// segment.cpp and process.cpp.
#include "platform/linux/sys_call.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

using detail::closeFd;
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

// A named segment's handle closed while views made through it stay mapped: its descriptor stays
// open, so that the last view's unmapping can take the name lock and remove the file when no
// other process holds the segment. (Without it nobody would: the views keep the object alive
// past the last close, and the file outlived every clean end.)
struct Lingering {
    std::string path;
    int viewCount;
};

using FileKey = decltype(detail::Mapping::key);

// The table is never destroyed: static destructors elsewhere may still close handles.
struct Table {
    std::mutex lock;
    std::vector<Entry> entries;      // indexed by descriptor; copied by every lookup
    std::vector<std::string> paths;  // indexed by descriptor; only creation and close use them
    std::map<std::uintptr_t, View> views;
    std::map<FileKey, detail::Mapping*> mappings;
    std::map<Handle, Lingering> lingering;  // by the closed handle's value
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
    Handle owner;     // the handle whose views are remapped
    bool hasHeader;   // false for a closed segment that lingers for its views
};
std::vector<ForkCopy> s_forkCopies;

void prepareFork() {
    Table& t = table();
    t.lock.lock();
    s_forkCopies.clear();
    char path[40];
    auto copyOf = [&](int fd, Handle owner, bool hasHeader) {
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int copy = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (copy < 0)
            return;
        if (!detail::takeHolderLock(copy)) {
            closeFd(copy);
            return;
        }
        s_forkCopies.push_back(ForkCopy{fd, copy, owner, hasHeader});
    };
    for (std::size_t fd = 0; fd < t.entries.size(); ++fd)
        if (t.entries[fd].isNamed)
            copyOf(static_cast<int>(fd), makeHandle(static_cast<int>(fd), t.entries[fd].tag), true);
    for (const auto& [handle, lingering] : t.lingering)
        copyOf(handleFd(handle), handle, false);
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
        if (c.hasHeader) {
            Entry& entry = t.entries[static_cast<std::size_t>(c.fd)];
            ::mmap(entry.pheader, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, c.copy, 0);
        }
        for (const auto& [address, view] : t.views) {
            if (view.owner != c.owner)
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
int invalidArgumentCode() {
    return EINVAL;
}
int timedOutCode() {
    return ETIMEDOUT;
}

namespace detail {

void closeFd(int fd) {
    int saved = errno;
    ::close(fd);  // never retried: the descriptor is gone even after EINTR
    errno = saved;
}

void unmapHeader(ObjectHeader* pheader) {
    int saved = errno;
    ::munmap(pheader, detail::pageBytes());
    errno = saved;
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

timespec monotonicTimespec(const Deadline& deadline) {
    const auto since = deadline.at().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    return at;
}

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

// Changes the mapping of the mutex `mutex` names under the table's lock, with the calling
// thread's id; nothing when it names no mutex.
template <class Change>
void changeMutexMapping(Handle mutex, Change&& change) {
    const int self = currentThreadId();
    Table& t = table();
    std::lock_guard guard(t.lock);
    const std::size_t fd = static_cast<std::size_t>(handleFd(mutex));
    if (fd >= t.entries.size() || t.entries[fd].kind != Kind::mutex || !t.entries[fd].pmapping)
        return;
    change(*t.entries[fd].pmapping, self);
}

void noteAcquired(Handle mutex, bool wasAbandoned) {
    changeMutexMapping(mutex, [wasAbandoned](Mapping& mapping, int self) {
        if (mapping.ownerTid == self && !wasAbandoned) {
            ++mapping.ownedLevels;
        } else {
            mapping.ownerTid = self;
            mapping.ownedLevels = 1;
        }
    });
}

void noteReleased(Handle mutex) {
    changeMutexMapping(mutex, [](Mapping& mapping, int self) {
        if (mapping.ownerTid == self && --mapping.ownedLevels <= 0) {
            mapping.ownerTid = 0;
            mapping.ownedLevels = 0;
        }
    });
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
    if (entry.kind == Kind::watch)
        detail::closeWatch(fd);
    // A named object's last holder here removes its file when no other process holds it. The
    // header is unmapped under the name lock first: the mapping may hold another open file
    // description of ours (and its holder lock) alive.
    const bool mayRemove = entry.isNamed && !path.empty() && entry.viewCount == 0;
    const bool isNameLocked = mayRemove && detail::lockName(fd);
    const bool isUnmapped = entry.pmapping && detail::releaseMapping(entry.pmapping);
    if (isNameLocked) {
        if (isUnmapped)
            detail::removeNameIfUnheld(fd, path);
        detail::unlockName(fd);
    }
    if (entry.isNamed && !path.empty() && entry.viewCount > 0) {
        Table& t = table();
        std::lock_guard guard(t.lock);
        t.lingering[handle] = Lingering{std::move(path), entry.viewCount};
        return true;  // the descriptor goes with the last view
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
    std::string lastViewsPath;  // set when this was the last view of a closed named segment
    {
        Table& t = table();
        std::lock_guard guard(t.lock);
        auto it = t.views.find(reinterpret_cast<std::uintptr_t>(view));
        if (it == t.views.end())
            return sys::failWith(EINVAL, false);
        found = it->second;
        t.views.erase(it);
        const std::size_t fd = static_cast<std::size_t>(handleFd(found.owner));
        auto lingering = t.lingering.find(found.owner);
        if (lingering != t.lingering.end()) {
            if (--lingering->second.viewCount == 0) {
                lastViewsPath = std::move(lingering->second.path);
                t.lingering.erase(lingering);
            }
        } else if (fd < t.entries.size() &&
                   makeHandle(static_cast<int>(fd), t.entries[fd].tag) == found.owner) {
            --t.entries[fd].viewCount;
        }
    }
    const bool isUnmapped = ::munmap(view, found.length) == 0;
    const int savedError = errno;
    if (!lastViewsPath.empty()) {
        // This process gives the segment up now: the file goes when nobody else holds it.
        const int fd = handleFd(found.owner);
        if (detail::lockName(fd)) {
            detail::removeNameIfUnheld(fd, lastViewsPath);
            detail::unlockName(fd);
        }
        ::close(fd);  // never retried: the descriptor is gone even after EINTR
    }
    return isUnmapped || sys::failWith(savedError, false);
}

}  // namespace pym::platform
