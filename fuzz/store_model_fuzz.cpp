// store_model_fuzz.cpp - request sequences through the store and through the reference model
// side by side: every answer and every dump must be the same.
//
// An input is a sequence of six-byte steps (see tests/store/differential.h); segments are 1 KiB
// so that short inputs fill blocks, reclaim released regions and make new segments.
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
    // The first byte picks the segment size, the rest are steps.
    const std::uint32_t segmentSize = data[0] & 1 ? 4096 : 1024;
    pymmodel::Differential differential(segmentSize, dumpPath());
    const std::string problem = differential.run(data + 1, size - 1, 200);
    if (!problem.empty()) {
        std::fprintf(stderr, "store and model differ at %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
