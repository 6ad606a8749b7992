// unload_test.cpp - what the library leaves when a process ends or unloads it.
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "norvanepym/pym.h"
#include "server_fixture.h"

namespace pymtest {
namespace {

// Whether this process maps a file whose path contains `text`.
bool mapsFileWith(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

using UnloadTest = ServerTest;

TEST_F(UnloadTest, UnloadingTheLibraryUnmapsTheIpcArea) {
    const std::string area = d_name + "mem";
    EXPECT_EQ(runChild([&] {
                  const std::string path = std::string(PYM_LIBRARY_DIR) + "/libnorvanepym.so";
                  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
                  CHILD_EXPECT(library);
                  auto initialize =
                      reinterpret_cast<int (*)()>(::dlsym(library, "_ZN3Pym10initializeEv"));
                  auto shutdown =
                      reinterpret_cast<int (*)()>(::dlsym(library, "_ZN3Pym8shutdownEv"));
                  CHILD_EXPECT(initialize && shutdown);
                  CHILD_EXPECT(initialize() == 0);
                  CHILD_EXPECT(mapsFileWith(area));
                  CHILD_EXPECT(::dlclose(library) == 0);
                  CHILD_EXPECT(!mapsFileWith("libnorvanepym.so"));
                  CHILD_EXPECT(!mapsFileWith(area));
                  return 0;
              }),
              0);
}

TEST_F(UnloadTest, AProcessThatExitsAfterUseEndsCleanlyAndTheServerGoesOn) {
    EXPECT_EQ(runChild([] {
                  CHILD_EXPECT(Pym::initialize() == 0);
                  Pym::Status status;
                  void* region = Pym::allocate("left", 64, &status);
                  CHILD_EXPECT(region && Pym::complete(region) == 0);
                  std::exit(0);  // static teardown runs: adopted objects closed, area unmapped
              }),
              0);
    EXPECT_EQ(runChild([] {
                  CHILD_EXPECT(Pym::initialize() == 0);
                  std::size_t size;
                  Pym::Status status;
                  CHILD_EXPECT(Pym::attach("left", &size, &status) != nullptr);
                  CHILD_EXPECT(Pym::shutdown() == 0);
                  return 0;
              }),
              0);
}

}  // namespace
}  // namespace pymtest
