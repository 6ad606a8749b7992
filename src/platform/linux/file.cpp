// file.cpp - the file and directory services the logic needs: replacing a file atomically
// and durably, reading one whole, appending to a log file of the account's own, creating a
// private file, removing files and directories, listing a directory, asking what this account
// may do in a directory, and reading the environment only where the caller may redirect this
// process.
//
// Nothing here knows about keys or values; src/registry/ builds those on top. Failures leave
// errno as the last error.
#include "platform/linux/sys_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace pym::platform {
namespace {

bool writeAll(int fd, const void* data, std::uint32_t size) {
    const char* next = static_cast<const char*>(data);
    std::uint32_t left = size;
    while (left > 0) {
        ssize_t n = sys::retry([&] { return ::write(fd, next, left); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        next += n;
        left -= static_cast<std::uint32_t>(n);
    }
    return true;
}

// Creates a fresh temporary file beside `path`: ".<base>.<pid>.<n>.tmp". -1 on failure.
int createTemporaryBeside(const std::string& path, std::uint32_t mode, std::string* tempPath) {
    static std::atomic<unsigned> s_counter{0};
    std::string::size_type slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(::getpid()),
                      s_counter.fetch_add(1));
        *tempPath = directory + "." + base + suffix;
        int fd = sys::retry([&] {
            return ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
        });
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Flushes the directory that holds `path`, so that a rename in it survives a crash. Some file
// systems refuse fsync on a directory; the rename has happened all the same.
void flushDirectoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    int fd =
        sys::retry([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return;
    sys::retry([&] { return ::fsync(fd); });
    ::close(fd);  // never retried: the descriptor is gone even after EINTR
}

}  // namespace

bool replaceFile(const char* path, const void* data, std::uint32_t size, std::uint32_t mode) {
    std::string target = path;
    std::string temp;
    int fd = createTemporaryBeside(target, mode, &temp);
    if (fd < 0)
        return sys::fail(false);
    // The umask must not narrow the mode asked for.
    bool isWritten = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, data, size) &&
                     sys::retry([&] { return ::fsync(fd); }) == 0;
    int savedError = errno;
    if (::close(fd) != 0 && isWritten) {
        savedError = errno;
        isWritten = false;
    }
    if (!isWritten || ::rename(temp.c_str(), target.c_str()) != 0) {
        if (isWritten)
            savedError = errno;
        ::unlink(temp.c_str());
        return sys::failWith(savedError, false);
    }
    flushDirectoryOf(target);
    return true;
}

std::FILE* openAppendFile(const char* path) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    // Created exclusively, so that the mode is set on our own new file only; a file that
    // exists is opened as it is. A file removed in between is created on the next pass.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = sys::retry([&] { return ::open(path, flags | O_CREAT | O_EXCL, 0600); });
        if (fd >= 0) {
            // The file-creation mask may have narrowed it; the owner must still write it.
            if (::fchmod(fd, 0600) != 0) {
                int savedError = errno;
                ::close(fd);
                return sys::failWith<std::FILE*>(savedError, nullptr);
            }
            break;
        }
        if (errno != EEXIST)
            return nullptr;
        fd = sys::retry([&] { return ::open(path, flags); });
        if (fd < 0 && errno != ENOENT)
            return nullptr;
    }
    if (fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        int savedError = errno;
        ::close(fd);
        return sys::failWith<std::FILE*>(savedError, nullptr);
    }
    return file;
}

bool appendToFile(std::FILE* file, const void* data, std::uint32_t size) {
    // O_APPEND moves to the end and writes as one step; a record shorter than the stream's
    // buffer goes out in one write.
    const bool isWritten = std::fwrite(data, 1, size, file) == size;
    return std::fflush(file) == 0 && isWritten;
}

char* readWholeFile(const char* path, std::uint32_t maxSize, std::uint32_t* size) {
    int fd = sys::retry([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    if (fd < 0)
        return nullptr;
    struct stat info;
    char* text = nullptr;
    std::uint32_t length = 0;
    if (::fstat(fd, &info) != 0) {
        // errno tells why
    } else if (!S_ISREG(info.st_mode)) {
        errno = EISDIR;
    } else if (static_cast<std::uint64_t>(info.st_size) > maxSize) {
        errno = EFBIG;
    } else {
        // Replacements rename a new file over the path, so this open file keeps its size; bytes
        // appended in place after fstat are not read.
        const auto capacity = static_cast<std::uint32_t>(info.st_size);
        text = static_cast<char*>(std::malloc(std::size_t{capacity} + 1));
        while (text && length < capacity) {
            ssize_t n = sys::retry([&] { return ::read(fd, text + length, capacity - length); });
            if (n == 0)
                break;
            if (n < 0) {
                std::free(text);
                text = nullptr;
                break;
            }
            length += static_cast<std::uint32_t>(n);
        }
    }
    int savedError = errno;
    ::close(fd);
    if (!text)
        return sys::failWith<char*>(savedError, nullptr);
    text[length] = '\0';
    if (size)
        *size = length;
    return text;
}

std::FILE* createPrivateFile(const char* path) {
    int fd = sys::retry([&] {
        return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    if (fd < 0)
        return nullptr;
    std::FILE* pfile = ::fdopen(fd, "w");
    if (!pfile) {
        int savedError = errno;
        ::close(fd);
        ::unlink(path);
        return sys::failWith<std::FILE*>(savedError, nullptr);
    }
    return pfile;
}

bool removeFile(const char* path) {
    return ::unlink(path) == 0 || sys::fail(false);
}

bool makeDirectory(const char* path, std::uint32_t mode) {
    if (::mkdir(path, static_cast<mode_t>(mode)) == 0) {
        // The file-creation mask must not narrow the mode asked for.
        ::chmod(path, static_cast<mode_t>(mode));
        return true;
    }
    int savedError = errno;
    struct stat info;
    if (savedError == EEXIST && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    return sys::failWith(savedError, false);
}

bool removeDirectory(const char* path) {
    return ::rmdir(path) == 0 || sys::fail(false);
}

bool listDirectory(const char* path,
                   void (*visit)(void* context, const char* name, bool isDirectory),
                   void* context) {
    int fd = sys::retry([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return false;
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        int savedError = errno;
        ::close(fd);
        return sys::failWith(savedError, false);
    }
    bool isComplete = true;
    while (true) {
        errno = 0;
        const struct dirent* entry = ::readdir(directory);
        if (!entry) {
            isComplete = errno == 0 || sys::fail(false);
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            isDirectory =
                ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        visit(context, name, isDirectory);
    }
    ::closedir(directory);
    return isComplete;
}

DirectoryAccess directoryAccess(const char* path) {
    struct stat info;
    if (::stat(path, &info) != 0)
        return sys::fail(DirectoryAccess::none);
    if (!S_ISDIR(info.st_mode))
        return sys::failWith(ENOTDIR, DirectoryAccess::none);
    // AT_EACCESS: judge by the effective account, which is the one that will open the files.
    if (::faccessat(AT_FDCWD, path, W_OK | X_OK | R_OK, AT_EACCESS) == 0)
        return DirectoryAccess::readWrite;
    if (::faccessat(AT_FDCWD, path, R_OK | X_OK, AT_EACCESS) == 0)
        return DirectoryAccess::read;
    return DirectoryAccess::none;
}

const char* trustedEnvironmentValue(const char* name) {
    return ::secure_getenv(name);
}

}  // namespace pym::platform
