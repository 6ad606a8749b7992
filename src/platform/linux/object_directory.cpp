// object_directory.cpp - where this account's named object files live: a directory that no
// other account can create names in, chosen once per process and checked before every use.
//
// In order of preference:
//   1. "norvanepym" in the account's runtime directory: XDG_RUNTIME_DIR, or /run/user/<uid>
//      when that is unset (so that a process started without a login session, from cron say,
//      finds the same place as one started from a terminal), when it is a directory of the
//      account's own, mode 0700, not a link, on a memory file system;
//   2. /dev/shm/norvanepym-<uid>, made by the first process of the account that needs it;
//   3. when another account has taken 2: /dev/shm/norvanepym-<uid>-<32 random hex digits>, a
//      name nobody can work out in advance, recorded in ".norvanepym-objects" in the account's
//      home so that every process of the account finds the same one.
// Every directory we use is ours, mode 0700, not a link; a directory that fails that check is
// never used. /dev/shm is sticky, so nobody else can rename or remove ours there.
#include "platform/linux/sys_call.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/handles.h"

namespace pym::platform {
namespace {

constexpr const char* memoryDirectory = "/dev/shm";
constexpr const char* runtimeSubdirectory = "norvanepym";
constexpr const char* recordFileName = ".norvanepym-objects";
constexpr std::size_t maxRecordBytes = 4096;

enum class DirectoryState { ours, taken, failed };

// What identifies a directory we checked: a path now naming another one is not used.
struct DirectoryId {
    dev_t device = 0;
    ino_t inode = 0;
};

bool isOwnPrivateDirectory(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 07777) == 0700;
}

// Makes `path` a directory of ours with mode 0700, or finds it so. `taken`: it exists but is
// another account's, or not a directory. errno tells why on failure.
DirectoryState ensureOwnDirectory(const std::string& path, DirectoryId* pid) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return DirectoryState::failed;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return DirectoryState::failed;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        errno = EACCES;
        return DirectoryState::taken;
    }
    // Ours, but opened up (or narrowed by the file-creation mask): ours to set right.
    if ((status.st_mode & 07777) != 0700 &&
        (::chmod(path.c_str(), 0700) != 0 || ::lstat(path.c_str(), &status) != 0 ||
         !isOwnPrivateDirectory(status)))
        return DirectoryState::failed;
    *pid = {status.st_dev, status.st_ino};
    return DirectoryState::ours;
}

// The account's runtime directory when it is one we may use.
bool findRuntimeDirectory(std::string* ppath) {
    const char* value = trustedEnvironmentValue("XDG_RUNTIME_DIR");
    std::string path = value && *value ? value : "/run/user/" + std::to_string(::geteuid());
    if (path[0] != '/')
        return false;
    struct stat status {};
    struct statfs fileSystem {};
    if (::lstat(path.c_str(), &status) != 0 || !isOwnPrivateDirectory(status) ||
        ::statfs(path.c_str(), &fileSystem) != 0)
        return false;
    // f_type is a signed word of the platform's width; the magic numbers are unsigned.
    const auto type = static_cast<unsigned long>(fileSystem.f_type) & 0xffffffffUL;
    if (type != TMPFS_MAGIC && type != RAMFS_MAGIC)
        return false;
    *ppath = path + "/" + runtimeSubdirectory;
    return true;
}

// The account's home directory: its entry in the account database, or HOME for an account
// that has none there.
std::string homeDirectory() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* pfound = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &pfound) == 0 && pfound &&
        pfound->pw_dir && pfound->pw_dir[0] == '/')
        return pfound->pw_dir;
    const char* home = trustedEnvironmentValue("HOME");
    return home && home[0] == '/' ? home : std::string();
}

std::string randomDirectoryName(const std::string& base) {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            return std::string();
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    std::string name = base + "-";
    for (unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name;
}

// Under the record file's lock: the directory it names when that is still ours, else a new one
// of a random name, which the file then records. `base`: the directory taken from us.
bool useRecordedDirectory(int fd, const std::string& base, std::string* ppath,
                          DirectoryId* pid) {
    char text[maxRecordBytes + 1];
    ssize_t n = sys::retry([&] { return ::pread(fd, text, maxRecordBytes, 0); });
    if (n < 0)
        return false;
    std::string recorded(text, static_cast<std::size_t>(n));
    while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == '\0'))
        recorded.pop_back();
    // Only a name of the shape we give: the file is ours, but a stray edit must not send our
    // objects somewhere else.
    const std::string shape = base + "-";
    if (recorded.size() == shape.size() + 32 && recorded.compare(0, shape.size(), shape) == 0 &&
        ensureOwnDirectory(recorded, pid) == DirectoryState::ours) {
        *ppath = recorded;
        return true;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string fresh = randomDirectoryName(base);
        if (fresh.empty())
            return false;
        if (::mkdir(fresh.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;  // somebody has it: draw again
            return false;
        }
        if (ensureOwnDirectory(fresh, pid) != DirectoryState::ours)
            return false;
        const std::string line = fresh + "\n";
        if (sys::retry([&] { return ::ftruncate(fd, 0); }) != 0 ||
            sys::retry([&] { return ::pwrite(fd, line.data(), line.size(), 0); }) !=
                static_cast<ssize_t>(line.size()) ||
            sys::retry([&] { return ::fsync(fd); }) != 0) {
            ::rmdir(fresh.c_str());
            return false;
        }
        *ppath = fresh;
        return true;
    }
    errno = EEXIST;
    return false;
}

// The directory recorded in the account's home, made or replaced as needed. Every process of
// the account takes the record file's lock first, so all of them agree on one directory.
bool findRecordedDirectory(const std::string& base, std::string* ppath, DirectoryId* pid,
                           std::string* preason) {
    const std::string home = homeDirectory();
    if (home.empty()) {
        *preason = "the account has no home directory to record another place in";
        errno = ENOENT;
        return false;
    }
    const std::string record = home + "/" + recordFileName;
    int fd = sys::retry([&] {
        return ::open(record.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    });
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
                    status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)) {
        ::close(fd);
        fd = -1;
        errno = EACCES;
    }
    if (fd < 0) {
        *preason = record + " cannot be used (" + std::strerror(errno) + ")";
        return false;
    }
    bool isFound = false;
    if (detail::lockByteWithin(fd, F_WRLCK, 0, detail::nameLockWaitMs)) {
        isFound = useRecordedDirectory(fd, base, ppath, pid);
        if (!isFound)
            *preason = "no directory could be made and recorded in " + record + " (" +
                       std::strerror(errno) + ")";
    } else {
        *preason = record + " cannot be locked (" + std::strerror(errno) + ")";
    }
    int savedError = errno;
    ::close(fd);  // drops the lock
    errno = savedError;
    return isFound;
}

// The process's choice, remembered for the account and runtime setting it was made for.
struct Choice {
    std::mutex mutex;
    bool isMade = false;
    uid_t euid = 0;
    std::string runtimeSetting;
    std::string path;  // empty: the account has no place
    DirectoryId id;
    int error = 0;
    std::string notice;  // what to tell about the last choice
    std::string toldNotice;
    bool isNoticePending = false;
};

Choice& choice() {
    // Never destroyed: used by destructors at exit. A fork waits until no thread is choosing,
    // so that the child's copy of the mutex is free.
    static Choice* s_pchoice = [] {
        auto* pchoice = new Choice;
        pthread_atfork([] { choice().mutex.lock(); }, [] { choice().mutex.unlock(); },
                       [] { choice().mutex.unlock(); });
        return pchoice;
    }();
    return *s_pchoice;
}

void setNotice(Choice& c, std::string notice) {
    c.notice = std::move(notice);
    c.isNoticePending = !c.notice.empty() && c.notice != c.toldNotice;
}

void makeChoice(Choice& c) {
    c.path.clear();
    c.error = 0;
    DirectoryId id;
    std::string path;
    if (findRuntimeDirectory(&path) && ensureOwnDirectory(path, &id) == DirectoryState::ours) {
        c.path = path;
        c.id = id;
        setNotice(c, std::string());
        return;
    }
    const std::string base =
        std::string(memoryDirectory) + "/norvanepym-" + std::to_string(::geteuid());
    DirectoryState state = ensureOwnDirectory(base, &id);
    if (state == DirectoryState::ours) {
        c.path = base;
        c.id = id;
        setNotice(c, std::string());
        return;
    }
    std::string reason;
    if (state == DirectoryState::taken && findRecordedDirectory(base, &path, &id, &reason)) {
        c.path = path;
        c.id = id;
        setNotice(c, base + " belongs to another account; named objects live in " + path +
                         " instead");
        return;
    }
    c.error = errno ? errno : EACCES;
    if (state == DirectoryState::taken)
        setNotice(c, "no place for named objects: " + base + " belongs to another account and " +
                         reason);
    else
        setNotice(c, "no place for named objects: " + base + " cannot be made (" +
                         std::strerror(c.error) + ")");
}

// Whether the remembered directory still is the one chosen, ours, 0700 and not a link.
bool isStillValid(const Choice& c) {
    struct stat status {};
    return ::lstat(c.path.c_str(), &status) == 0 && isOwnPrivateDirectory(status) &&
           status.st_dev == c.id.device && status.st_ino == c.id.inode;
}

}  // namespace

namespace detail {

bool objectDirectory(std::string* ppath) {
    Choice& c = choice();
    std::lock_guard<std::mutex> guard(c.mutex);
    const char* runtime = trustedEnvironmentValue("XDG_RUNTIME_DIR");
    const std::string runtimeSetting = runtime ? runtime : "";
    const int savedError = errno;
    if (!c.isMade || c.euid != ::geteuid() || c.runtimeSetting != runtimeSetting ||
        (!c.path.empty() && !isStillValid(c))) {
        c.isMade = true;
        c.euid = ::geteuid();
        c.runtimeSetting = runtimeSetting;
        makeChoice(c);
    }
    errno = savedError;
    if (c.path.empty())
        return sys::failWith(c.error, false);
    *ppath = c.path;
    return true;
}

}  // namespace detail

bool checkNamedObjectPlace(const char** pnotice) {
    if (pnotice)
        *pnotice = nullptr;
    std::string path;
    const bool isAvailable = detail::objectDirectory(&path);
    const int error = lastError();
    Choice& c = choice();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (pnotice && c.isNoticePending) {
        c.toldNotice = c.notice;
        c.isNoticePending = false;
        *pnotice = c.toldNotice.c_str();
    }
    setLastError(error);
    return isAvailable;
}

}  // namespace pym::platform
