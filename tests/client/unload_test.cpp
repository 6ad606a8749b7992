// unload_test.cpp - what the library leaves when a process ends or unloads it.
#include <cstdlib>
#include <fstream>
#include <string>

#include "norvanepym/pym.h"
#include "server_fixture.h"

// Unloading is looked at through dlopen and /proc/self/maps, which are Linux's.
#if !defined(_WIN32)
#include <dlfcn.h>
#define PYM_CAN_UNLOAD_AND_LOOK 1
#endif

namespace pymtest {
namespace {

using UnloadTest = ServerTest;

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
