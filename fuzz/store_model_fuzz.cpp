// store_model_fuzz.cpp - request sequences through the store and through the reference model
// side by side: every answer and every dump must be the same.
//
// An input is a byte that chooses the segment size (1 or 4 KiB, so that short inputs fill
// blocks, reclaim released regions, give back segments and make new ones) and the ceiling (none,
// or 1 to 15 segments), then a sequence of six-byte steps (see tests/store/differential.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/differential.h"

namespace {

const std::string& dumpPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pym_model_fuzz_XXXXXX";
        if (!::mkdtemp(dir.data()))
            std::abort();
        return dir + "/dump.txt";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the segment size and the ceiling, the rest are steps.
    const std::uint32_t segmentSize = data[0] & 1 ? 4096 : 1024;
    const std::uint64_t ceiling = std::uint64_t{segmentSize} * ((data[0] >> 1) % 16);
    pymmodel::Differential differential(segmentSize, dumpPath(), ceiling);
    const std::string problem = differential.run(data + 1, size - 1, 200);
    if (!problem.empty()) {
        std::fprintf(stderr, "store and model differ at %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
