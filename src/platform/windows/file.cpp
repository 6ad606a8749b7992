// file.cpp - the file and directory services the settings store needs, over the Win32 file
// calls: replacing a file atomically and durably, reading one whole, removing files and
// directories, listing a directory, asking what this account may do in one, and reading the
// environment.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/windows/handles.h"

namespace pym::platform {
namespace {

// A mode that leaves out every other account (no group or other bits) asks for the
// owner-only descriptor; any other mode takes what the directory passes on.
SECURITY_ATTRIBUTES* securityForMode(std::uint32_t mode) {
    return (mode & 077) == 0 ? detail::ownerOnlySecurity() : nullptr;
}

std::string::size_type lastSeparator(const std::string& path) {
    return path.find_last_of("\\/");
}

bool writeAll(HANDLE file, const void* data, std::uint32_t size) {
    const char* next = static_cast<const char*>(data);
    std::uint32_t left = size;
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteFile(file, next, left, &written, nullptr))
            return false;
        if (written == 0)
            return detail::failWith(ERROR_WRITE_FAULT, false);
        next += written;
        left -= written;
    }
    return true;
}

// Creates a fresh temporary file beside `path`: ".<base>.<pid>.<n>.tmp".
HANDLE createTemporaryBeside(const std::string& path, std::uint32_t mode, std::string* tempPath) {
    static std::atomic<unsigned> s_counter{0};
    const auto separator = lastSeparator(path);
    const std::string directory = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    const std::string base = separator == std::string::npos ? path : path.substr(separator + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%lu.%u.tmp", ::GetCurrentProcessId(),
                      s_counter.fetch_add(1));
        *tempPath = directory + "." + base + suffix;
        HANDLE file = ::CreateFileA(tempPath->c_str(), GENERIC_WRITE, 0, securityForMode(mode),
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS)
            return file;
    }
    return INVALID_HANDLE_VALUE;
}

bool isDirectoryAttributes(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool replaceFile(const char* path, const void* data, std::uint32_t size, std::uint32_t mode) {
    const std::string target = path;
    std::string temp;
    HANDLE file = createTemporaryBeside(target, mode, &temp);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool isWritten = writeAll(file, data, size) && ::FlushFileBuffers(file);
    DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (isWritten &&
        !::MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
        isWritten = false;
    }
    if (!isWritten) {
        ::DeleteFileA(temp.c_str());
        return detail::failWith(error, false);
    }
    return true;
}

namespace {

// How long an append waits for its turn. An appender holds it only while it writes one record;
// one that keeps it longer is stopped (a debugger) or hung, and must stall nobody else: past the
// wait the record goes out without its turn, and while the turn stays taken the next appends
// wait only overdueTurnWaitMs. The turn is tried, not queued for, so the wait is generous: a
// busy file's writers must all get their turns within it.
constexpr DWORD appendTurnWaitMs = 2000;
constexpr DWORD overdueTurnWaitMs = 50;
std::atomic<bool> s_isTurnOverdue{false};

bool takeAppendTurn(HANDLE handle, OVERLAPPED* pturn) {
    const bool wasOverdue = s_isTurnOverdue.load(std::memory_order_relaxed);
    const DWORD boundMs = wasOverdue ? overdueTurnWaitMs : appendTurnWaitMs;
    const DWORD start = ::GetTickCount();
    for (int attempt = 0;; ++attempt) {
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         pturn)) {
            if (wasOverdue)
                s_isTurnOverdue.store(false, std::memory_order_relaxed);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return false;
        if (::GetTickCount() - start >= boundMs) {
            s_isTurnOverdue.store(true, std::memory_order_relaxed);
            return false;
        }
        ::Sleep(attempt < 16 ? 0 : 1);
    }
}

}  // namespace

std::FILE* openAppendFile(const char* path) {
    // Append data only: every write lands at the end, also between processes. A file made
    // here gets the owner-only descriptor; the handle is not inherited.
    // Read access only so that the handle may take a byte-range lock (appendToFile).
    HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                detail::ownerOnlySecurity(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Callers report a stream that did not open by errno, as for fopen.
        const DWORD error = ::GetLastError();
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
                                                                                   : EINVAL;
        return nullptr;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(file);
        return detail::failWith<std::FILE*>(ERROR_TOO_MANY_OPEN_FILES, nullptr);
    }
    // Binary: lines end in LF alone, as on every other system.
    std::FILE* stream = ::_fdopen(fd, "ab");
    if (!stream) {
        ::_close(fd);
        return detail::failWith<std::FILE*>(ERROR_TOO_MANY_OPEN_FILES, nullptr);
    }
    return stream;
}

bool appendToFile(std::FILE* file, const void* data, std::uint32_t size) {
    if (std::fflush(file) != 0)
        return detail::failWith(ERROR_WRITE_FAULT, false);
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE)
        return detail::failWith(ERROR_INVALID_HANDLE, false);
    // An append-data handle writes at the end, but where that is a look at the size and then a
    // write at it (Wine does so), two processes can write at one offset and one record is lost.
    // So appenders take turns on one byte far beyond any end; the system gives the lock back
    // when a holder dies. Without the lock the record still goes out.
    OVERLAPPED turn{};
    turn.Offset = 0xfffffffeu;
    turn.OffsetHigh = 0x7fffffffu;
    const bool isLocked = takeAppendTurn(handle, &turn);
    const bool isWritten = writeAll(handle, data, size);
    const DWORD error = ::GetLastError();
    if (isLocked)
        ::UnlockFileEx(handle, 0, 1, 0, &turn);
    return isWritten || detail::failWith(error, false);
}

std::FILE* createPrivateFile(const char* path) {
    // CREATE_NEW: fails when anything stands at the path; the file gets the owner-only
    // descriptor; reparse points are not followed by a creation that must make a new file.
    HANDLE file = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, detail::ownerOnlySecurity(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(file);
        ::DeleteFileA(path);
        return detail::failWith<std::FILE*>(ERROR_TOO_MANY_OPEN_FILES, nullptr);
    }
    std::FILE* stream = ::_fdopen(fd, "wb");
    if (!stream) {
        ::_close(fd);
        ::DeleteFileA(path);
        return detail::failWith<std::FILE*>(ERROR_TOO_MANY_OPEN_FILES, nullptr);
    }
    return stream;
}

char* readWholeFile(const char* path, std::uint32_t maxSize, std::uint32_t* size) {
    HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    char* text = nullptr;
    std::uint32_t length = 0;
    LARGE_INTEGER fileSize{};
    DWORD error = 0;
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        error = ERROR_INVALID_FUNCTION;
    } else if (!::GetFileSizeEx(file, &fileSize)) {
        error = ::GetLastError();
    } else if (static_cast<std::uint64_t>(fileSize.QuadPart) > maxSize) {
        error = ERROR_FILE_TOO_LARGE;
    } else {
        const auto capacity = static_cast<std::uint32_t>(fileSize.QuadPart);
        text = static_cast<char*>(std::malloc(std::size_t{capacity} + 1));
        if (!text)
            error = ERROR_NOT_ENOUGH_MEMORY;
        while (text && length < capacity) {
            DWORD got = 0;
            if (!::ReadFile(file, text + length, capacity - length, &got, nullptr)) {
                error = ::GetLastError();
                std::free(text);
                text = nullptr;
                break;
            }
            if (got == 0)
                break;
            length += got;
        }
    }
    ::CloseHandle(file);
    if (!text)
        return detail::failWith<char*>(error, nullptr);
    text[length] = '\0';
    if (size)
        *size = length;
    return text;
}

bool removeFile(const char* path) {
    return ::DeleteFileA(path) != 0;
}

bool makeDirectory(const char* path, std::uint32_t mode) {
    if (::CreateDirectoryA(path, securityForMode(mode)))
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS && isDirectoryAttributes(::GetFileAttributesA(path)))
        return true;
    return detail::failWith(error, false);
}

bool removeDirectory(const char* path) {
    return ::RemoveDirectoryA(path) != 0;
}

bool listDirectory(const char* path, void (*visit)(void* context, const char* name, bool isDirectory),
                   void* context) {
    if (!isDirectoryAttributes(::GetFileAttributesA(path)))
        return detail::failWith(ERROR_PATH_NOT_FOUND, false);
    const std::string pattern = std::string(path) + "\\*";
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;  // empty
    bool isComplete = true;
    do {
        const char* name = found.cFileName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // A link to a directory is not itself one.
        const bool isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                 !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        visit(context, name, isDirectory);
    } while (::FindNextFileA(search, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES)
        isComplete = false;
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    return isComplete || detail::failWith(error, false);
}

DirectoryAccess directoryAccess(const char* path) {
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return DirectoryAccess::none;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return detail::failWith(ERROR_DIRECTORY, DirectoryAccess::none);
    // The access lists decide, and a read-only volume refuses writes whatever they say: so
    // ask by doing, with a file that goes when its handle closes.
    static std::atomic<unsigned> s_probes{0};
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "\\.access-%lu.%u.tmp", ::GetCurrentProcessId(),
                  s_probes.fetch_add(1));
    const std::string probe = std::string(path) + suffix;
    HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
        return DirectoryAccess::readWrite;
    }
    const std::string pattern = std::string(path) + "\\*";
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return DirectoryAccess::none;
    ::FindClose(search);
    return DirectoryAccess::read;
}

const char* trustedEnvironmentValue(const char* name) {
    // Windows has no set-user-id programs: the environment is the caller's own. The value is
    // kept for good, so the pointer stays valid however the variable changes later.
    static std::mutex s_lock;
    static auto* s_pvalues = new std::map<std::string, std::deque<std::string>>;
    DWORD needed = ::GetEnvironmentVariableA(name, nullptr, 0);
    if (needed == 0)
        return nullptr;
    std::string value(needed, '\0');
    DWORD length = ::GetEnvironmentVariableA(name, value.data(), needed);
    if (length == 0 || length >= needed)
        return nullptr;
    value.resize(length);
    std::lock_guard guard(s_lock);
    std::deque<std::string>& seen = (*s_pvalues)[name];
    for (const std::string& kept : seen) {
        if (kept == value)
            return kept.c_str();
    }
    seen.push_back(value);
    return seen.back().c_str();
}

}  // namespace pym::platform
