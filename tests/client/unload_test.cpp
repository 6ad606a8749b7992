// unload_test.cpp - what the library leaves when a process ends or unloads it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <atomic>
#include <cstdint>

#include "channel/pym_ipc_layout.h"
#include "norvanepym/pym.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "server_fixture.h"

// Unloading is looked at through /proc/self/maps, which is Linux's; loading and unloading is
// done with each system's own calls.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#define PYM_CAN_UNLOAD_AND_LOOK 1
#endif

namespace pymtest {
namespace {

using UnloadTest = ServerTest;

// The lines of the file at `path`.
std::vector<std::string> readLinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

#if PYM_CAN_UNLOAD_AND_LOOK

// Whether this process maps a file whose path contains `text`.
bool mapsFileWith(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// Loads the library, initializes, and unloads it: nothing of it or of the IPC area stays mapped.
PYM_CHILD_ROLE(libraryUnloader) {
    const std::string area = args.text(0);
    const std::string path = std::string(PYM_LIBRARY_DIR) + "/libnorvanepym.so";
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    CHILD_EXPECT(library);
    auto initialize = reinterpret_cast<int (*)()>(::dlsym(library, "_ZN3Pym10initializeEv"));
    auto shutdown = reinterpret_cast<int (*)()>(::dlsym(library, "_ZN3Pym8shutdownEv"));
    CHILD_EXPECT(initialize && shutdown);
    CHILD_EXPECT(initialize() == 0);
    CHILD_EXPECT(mapsFileWith(area));
    CHILD_EXPECT(::dlclose(library) == 0);
    CHILD_EXPECT(!mapsFileWith("libnorvanepym.so"));
    CHILD_EXPECT(!mapsFileWith(area));
    return 0;
}

TEST_F(UnloadTest, UnloadingTheLibraryUnmapsTheIpcArea) {
    const std::string area = d_name + "mem";
    EXPECT_EQ(runSelf("libraryUnloader", {area}), 0);
}
#endif

constexpr int reloadRounds = 40;

// The C interface of one loaded copy of the library.
struct LoadedLibrary {
    void* handle = nullptr;
    int (*initialize)() = nullptr;
    void* (*allocate)(const char*, std::size_t, int*) = nullptr;
    int (*complete)(void*) = nullptr;
    int (*release)(void*) = nullptr;
    int (*listing)(const char*) = nullptr;
    const char* (*lastErrorText)() = nullptr;

    bool load(const std::string& path) {
#if defined(_WIN32)
        handle = ::LoadLibraryA(path.c_str());
#else
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
        if (!handle)
            return false;
        find(initialize, "pym_initialize");
        find(allocate, "pym_allocate");
        find(complete, "pym_complete");
        find(release, "pym_release");
        find(listing, "pym_listing");
        find(lastErrorText, "pym_last_error_text");
        return initialize && allocate && complete && release && listing && lastErrorText;
    }
    bool unload() {
#if defined(_WIN32)
        return ::FreeLibrary(static_cast<HMODULE>(handle)) != 0;
#else
        return ::dlclose(handle) == 0;
#endif
    }
    template <class F>
    void find(F& function, const char* name) {
#if defined(_WIN32)
        function = reinterpret_cast<F>(
            reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name)));
#else
        function = reinterpret_cast<F>(::dlsym(handle, name));
#endif
    }
};

#if defined(_WIN32)
const char* const libraryFile = "/norvanepym.dll";
#else
const char* const libraryFile = "/libnorvanepym.so";
#endif

// Loads the library, uses a region and unloads it, round after round: every round gets the
// region at an address of its own, with what the round before wrote. Then, with one more copy,
// has the server list its records, which hold no reference of this process and one segment, and
// stays until told, with that copy loaded.
PYM_CHILD_ROLE(libraryReloader) {
    const std::string path = std::string(PYM_LIBRARY_DIR) + libraryFile;
    const std::string listingPath = args.text(0);
    SyncPipe listed = args.pipe(1);
    SyncPipe leave = args.pipe(2);
    for (int round = 0; round < reloadRounds; ++round) {
        LoadedLibrary library;
        CHILD_EXPECT(library.load(path));
        CHILD_EXPECT(library.initialize() == 0);
        int status = -1;
        auto* value = static_cast<int*>(library.allocate("reloaded", sizeof(int), &status));
        if (!value)
            std::fprintf(stderr, "round %d: status %d, '%s'\n", round, status,
                         library.lastErrorText());
        CHILD_EXPECT(value);
        CHILD_EXPECT(status == (round == 0 ? Pym::doesNotExist : Pym::exists));
        CHILD_EXPECT(round == 0 || *value == round - 1);
        *value = round;
        CHILD_EXPECT(round > 0 || library.complete(value) == 0);
        CHILD_EXPECT(library.release(value) == 0);
        CHILD_EXPECT(library.unload());
#if PYM_CAN_UNLOAD_AND_LOOK
        CHILD_EXPECT(!mapsFileWith("libnorvanepym.so"));
#endif
    }
    LoadedLibrary library;
    CHILD_EXPECT(library.load(path) && library.initialize() == 0);
    CHILD_EXPECT(library.listing(listingPath.c_str()) == 0);
    listed.send(1);
    CHILD_EXPECT(leave.receive() == 1);
    return 0;
}

// The request slots whose owner word names process `pid`.
int slotsOwnedBy(int pid) {
    const pym::channel::ChannelTail* ptail = pym::channel::tailOf(Pym::s_pipcMemory);
    int owned = 0;
    for (const pym::channel::ChannelSlot& slot : ptail->d_slots)
        owned += std::atomic_ref<const std::int32_t>(slot.d_ownerPid).load() == pid;
    return owned;
}

TEST_F(UnloadTest, ALibraryUnloadedAndLoadedAgainFortyTimesGetsRightAnswersAndLeaksNothing) {
    const std::string listingPath = makeTempDir("reload") + "/listing";
    SyncPipe listed;
    SyncPipe leave;
    ChildProcess reloader = spawnSelf("libraryReloader", {listingPath, listed, leave});
    ASSERT_EQ(listed.receive(), 1);
    // Each unloaded copy gave its slot back: the process holds one, its last copy's. (The
    // server frees a slot given back as it comes to it, so the count settles within moments.)
    ASSERT_EQ(Pym::initialize(), 0);
    int owned = slotsOwnedBy(reloader.pid());
    for (int waited = 0; owned != 1 && waited < 2000; waited += 10) {
        pym::platform::sleepMs(10);
        owned = slotsOwnedBy(reloader.pid());
    }
    EXPECT_EQ(owned, 1);
    leave.send(1);
    ASSERT_EQ(reloader.wait(), 0);
    std::vector<std::string> segments, regions;
    for (const std::string& line : readLinesOf(listingPath)) {
        if (line.rfind("segment ", 0) == 0)
            segments.push_back(line);
        if (line.rfind("region ", 0) == 0)
            regions.push_back(line);
    }
    // One segment, that the last copy's connection no longer maps; one region, held by nobody.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].substr(segments[0].rfind(' ')), " -") << segments[0];
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_NE(regions[0].find(" - reloaded"), std::string::npos) << regions[0];
}
// Uses a region and exits through the static teardown.
PYM_CHILD_ROLE(exitingClient) {
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    void* region = Pym::allocate("left", 64, &status);
    CHILD_EXPECT(region && Pym::complete(region) == 0);
    std::exit(0);  // static teardown runs: adopted objects closed, area unmapped
}

// Finds the region the exited client made; the server went on.
PYM_CHILD_ROLE(laterClient) {
    CHILD_EXPECT(Pym::initialize() == 0);
    std::size_t size;
    Pym::Status status;
    CHILD_EXPECT(Pym::attach("left", &size, &status) != nullptr);
    CHILD_EXPECT(Pym::shutdown() == 0);
    return 0;
}

TEST_F(UnloadTest, AProcessThatExitsAfterUseEndsCleanlyAndTheServerGoesOn) {
    EXPECT_EQ(runSelf("exitingClient"), 0);
    EXPECT_EQ(runSelf("laterClient"), 0);
}

}  // namespace
}  // namespace pymtest
