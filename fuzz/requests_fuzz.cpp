// requests_fuzz.cpp - arbitrary request blocks through the server's dispatch.
//
// An input is a sequence of request blocks, each sizeof(PymAllIpcParms) bytes (a short last one
// is zero-filled), served one after another on a fresh store. After every block the whole store
// must still be consistent. So that the fuzzer reaches real regions and cursors, an address word
// below 16 in complete, release, releaseNow and access stands for an address from an earlier
// answer; every other value is passed as it came and must be refused. The dump's path is
// replaced by a scratch file (the listing's by a fresh one beside it), so that the fuzzer never
// chooses which file the server writes, and sizes below the overflow limit are kept within
// 16 MiB so that segments stay small.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "norvanepym/pym_server.h"
#include "requests/pym_listing.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_store.h"
#include "store/pym_store_invariants.h"

namespace {

constexpr std::size_t maxBlocks = 64;
constexpr std::uint32_t sizeLimit = 16u << 20;

std::int64_t s_now = 1'700'000'000;
std::int64_t fuzzClock() {
    return s_now;
}

std::string& dumpPath() {
    static std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pym_fuzz_XXXXXX";
        if (!::mkdtemp(dir.data()))
            std::abort();
        return dir + "/dump.txt";
    }();
    return path;
}

struct Recorded {
    std::vector<PymAddressWord> regions;   // data addresses from allocate and attach answers
    std::vector<PymAddressWord> elements;  // cursors from access answers
};

PymAddressWord pick(const std::vector<PymAddressWord>& seen, PymAddressWord word) {
    if (word == 0 || word >= 16 || seen.empty())
        return word;
    return seen[word % seen.size()];
}

void prepare(PymAllIpcParms& b, const Recorded& recorded) {
    switch (b.header.op) {
        case PymAllIpcParms::opAllocate:
            if (b.allocate.sharedMemorySize < 0xFFFFFFFFu - PymSubAllocation::headerSize + 1)
                b.allocate.sharedMemorySize %= sizeLimit;
            break;
        case PymAllIpcParms::opComplete:
            b.complete.serverSharedMemory = pick(recorded.regions, b.complete.serverSharedMemory);
            break;
        case PymAllIpcParms::opRelease:
        case PymAllIpcParms::opReleaseNow:
            b.release.serverSharedMemory = pick(recorded.regions, b.release.serverSharedMemory);
            break;
        case PymAllIpcParms::opAccess:
            b.access.hashElement = pick(recorded.elements, b.access.hashElement);
            break;
        case PymAllIpcParms::opDump:
            std::snprintf(b.header.name, sizeof b.header.name, "%s", dumpPath().c_str());
            break;
        case PymAllIpcParms::opListing:  // a new file each time, beside the dump
            ::unlink((dumpPath() + ".listing").c_str());
            std::snprintf(b.header.name, sizeof b.header.name, "%s.listing", dumpPath().c_str());
            break;
        default:
            break;
    }
}

void record(const PymAllIpcParms& b, Recorded& recorded) {
    switch (b.header.op) {
        case PymAllIpcParms::opAllocate:
        case PymAllIpcParms::opAttach:
            if (b.allocate.serverSharedMemory)
                recorded.regions.push_back(b.allocate.serverSharedMemory);
            break;
        case PymAllIpcParms::opAccess:
            if (b.access.hashElement)
                recorded.elements.push_back(b.access.hashElement);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pym::store::reset();
    pym::requests::dropListings();  // each input begins its listings afresh
    pym::store::setClock(&fuzzClock);
    Pym::s_memoryTimeout = 0;
    Pym::s_serverTimeout = -1;
    PymAllocationBlockList::s_defaultSegmentSize = 65536;  // full segments come quickly
    ::unlink(dumpPath().c_str());

    Recorded recorded;
    for (std::size_t offset = 0, n = 0; offset < size && n < maxBlocks;
         offset += sizeof(PymAllIpcParms), ++n) {
        PymAllIpcParms b;
        std::memset(&b, 0, sizeof b);
        std::memcpy(&b, data + offset, std::min(sizeof b, size - offset));
        prepare(b, recorded);
        Pym::serve(&b);
        record(b, recorded);
        s_now += 1;
        const std::string problem = pym::store::checkStore();
        if (!problem.empty()) {
            std::fprintf(stderr, "store broken after block %zu (op %d): %s\n", n, b.header.op,
                         problem.c_str());
            std::abort();
        }
    }
    return 0;
}
