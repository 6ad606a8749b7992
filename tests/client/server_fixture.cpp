// server_fixture.cpp - finding and ending the server hosts a test started.
#include "server_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "norvanepym/pym_server.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>

#include "platform/platform.h"
#include "primitives/pym_shared_memory.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace pymtest {

#if defined(_WIN32)

void useLibraryDirectory(const std::string& directory) {
    std::string path = directory + "/norvanepym.dll";
    std::snprintf(Pym::s_moduleFileName, sizeof Pym::s_moduleFileName, "%s", path.c_str());
    Pym::s_moduleFileNameLength = static_cast<std::uint32_t>(std::strlen(Pym::s_moduleFileName));
}

namespace {

// Reads `size` bytes at `address` of the process; false when any is not there.
bool readRemote(HANDLE process, std::uintptr_t address, void* data, std::size_t size) {
    SIZE_T done = 0;
    return ::ReadProcessMemory(process, reinterpret_cast<const void*>(address), data, size, &done) &&
           done == size;
}

// Whether the environment of process `pid` holds the entry `wanted` ("ORUINI=..."). The block
// is found as every debugger finds it: the process's environment block, through its process
// parameters.
bool environmentHolds(DWORD pid, const std::wstring& wanted) {
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process)
        return false;
    bool isFound = false;
    PROCESS_BASIC_INFORMATION basic{};
    constexpr std::size_t parametersAt = sizeof(void*) == 8 ? 0x20 : 0x10;  // in the PEB
    constexpr std::size_t environmentAt = sizeof(void*) == 8 ? 0x80 : 0x48;  // in the parameters
    std::uintptr_t parameters = 0, environment = 0;
    if (::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic,
                                    nullptr) == 0 &&
        readRemote(process, reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress) + parametersAt,
                   &parameters, sizeof parameters) &&
        readRemote(process, parameters + environmentAt, &environment, sizeof environment)) {
        // Page by page until the empty entry that ends the block.
        std::wstring block;
        wchar_t page[4096 / sizeof(wchar_t)];  // one memory page
        for (std::uintptr_t at = environment; block.size() < (1u << 20);) {
            const std::size_t toPageEnd = sizeof page - (at & (sizeof page - 1));
            if (!readRemote(process, at, page, toPageEnd))
                break;
            block.append(page, toPageEnd / sizeof(wchar_t));
            if (block.find(std::wstring(2, L'\0')) != std::wstring::npos)
                break;
            at += toPageEnd;
        }
        for (std::size_t entry = 0; entry < block.size() && block[entry];) {
            const std::size_t end = block.find(L'\0', entry);
            isFound = isFound || block.compare(entry, end - entry, wanted) == 0;
            if (end == std::wstring::npos)
                break;
            entry = end + 1;
        }
    }
    ::CloseHandle(process);
    return isFound;
}

}  // namespace

// The processes of norvanepym.exe whose environment holds ORUINI=`name`, and the running
// server the IPC area of `name` names.
std::vector<int> findServers(const std::string& name) {
    std::vector<int> pids;
    const std::string entry = "ORUINI=" + name;
    const std::wstring wanted(entry.begin(), entry.end());
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32 process{};
        process.dwSize = sizeof process;
        for (BOOL more = ::Process32First(snapshot, &process); more;
             more = ::Process32Next(snapshot, &process))
            if (::_stricmp(process.szExeFile, "norvanepym.exe") == 0 &&
                environmentHolds(process.th32ProcessID, wanted))
                pids.push_back(static_cast<int>(process.th32ProcessID));
        ::CloseHandle(snapshot);
    }
    if (auto* area =
            static_cast<PymIpcMemory*>(PymSharedMemory::openNamed(name.c_str(), "mem", 0))) {
        const int pid = area->d_serverPid;
        pym::platform::unmapView(area);
        if (isRunning(pid) && std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
    }
    return pids;
}

bool isRunning(int pid) {
    if (pid <= 0)
        return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    const bool isRunning = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return isRunning;
}

bool killProcess(int pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    const bool isKilled = ::TerminateProcess(process, ChildProcess::killedStatus);
    ::CloseHandle(process);
    return isKilled;
}

#else

namespace {

// The whole file, or what could be read of it: a /proc file of a process that ends meanwhile
// fails to read, which is no error here.
std::string readFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

void useLibraryDirectory(const std::string& directory) {
    std::string path = directory + "/libnorvanepym.so";
    std::snprintf(Pym::s_moduleFileName, sizeof Pym::s_moduleFileName, "%s", path.c_str());
    Pym::s_moduleFileNameLength = static_cast<std::uint32_t>(std::strlen(Pym::s_moduleFileName));
}

std::vector<int> findServers(const std::string& name) {
    std::vector<int> pids;
    const std::string wanted = "ORUINI=" + name;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        std::string base = "/proc/" + std::string(entry->d_name);
        // The host itself, or a script standing in for it (then the file is an argument).
        std::string commandLine = readFile(base + "/cmdline");
        bool isHost = false;
        for (std::size_t at = 0; at < commandLine.size() && !isHost;) {
            std::size_t next = commandLine.find('\0', at);
            if (next == std::string::npos)
                next = commandLine.size();
            isHost = next - at >= 14 && commandLine.compare(next - 14, 14, "norvanepym.exe") == 0;
            at = next + 1;
        }
        if (!isHost)
            continue;
        std::string environment = readFile(base + "/environ");
        for (std::size_t at = 0; at < environment.size();) {
            std::size_t next = environment.find('\0', at);
            if (next == std::string::npos)
                next = environment.size();
            if (environment.compare(at, next - at, wanted) == 0) {
                pids.push_back(static_cast<int>(pid));
                break;
            }
            at = next + 1;
        }
    }
    ::closedir(proc);
    return pids;
}

bool isRunning(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    // A zombie still answers kill(0): look at its state. A killed process whose first thread
    // is a zombie already may still have other threads on their way out, holding what the
    // process held: it has ended only once it has no thread left but that one.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    if (stat[close + 2] != 'Z')
        return true;
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t threads = status.find("\nThreads:");
    return threads != std::string::npos && std::atoi(status.c_str() + threads + 9) > 1;
}

bool killProcess(int pid) {
    return ::kill(pid, SIGKILL) == 0;
}

#endif

bool awaitEnd(int pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (isRunning(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int killServers(const std::string& name) {
    // Twice: a host whose start was under way at the first look has its own name by the second.
    int killed = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<int> pids = findServers(name);
        for (int pid : pids)
            killProcess(pid);
        for (int pid : pids)
            awaitEnd(pid, 5000);
        killed += static_cast<int>(pids.size());
        if (round == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return killed;
}

// A child starts with the library pointed at the output directory, as ServerTest::SetUp does.
const ChildStartRegistration libraryDirectoryAtStart{[] { useLibraryDirectory(PYM_LIBRARY_DIR); }};

void ServerTest::SetUp() {
    d_name = useOwnResourceName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    useLibraryDirectory(PYM_LIBRARY_DIR);
}

void ServerTest::TearDown() {
    killServers(d_name);
}

}  // namespace pymtest
