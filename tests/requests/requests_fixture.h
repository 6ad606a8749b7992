// requests_fixture.h - a fresh server store per test, request blocks built as a client builds
// them, and the store's state as text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "store/pym_allocation_block.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_name_list.h"
#include "store/pym_store.h"
#include "support/child_process.h"

namespace pymtest {

/// A byte that fills every word of a block the client does not set, so that words the server
/// must not write can be seen coming back unchanged.
inline constexpr unsigned char untouchedByte = 0xA5;
inline constexpr std::uint32_t untouchedWord = 0xA5A5A5A5u;
inline const PymAddressWord untouchedAddress = [] {
    PymAddressWord w;
    std::memset(&w, untouchedByte, sizeof w);
    return w;
}();

class RequestsTest : public ::testing::Test {
  protected:
    /// The fake clock's time, seconds since the epoch.
    static inline std::int64_t s_now = 1'700'000'000;
    static std::int64_t fakeClock() { return s_now; }

    void SetUp() override {
        pym::store::reset();
        pym::store::setClock(&fakeClock);
        s_now = 1'700'000'000;
        Pym::s_memoryTimeout = 0;
        Pym::s_serverTimeout = -1;
        PymAllocationBlockList::s_defaultSegmentSize =
            PymAllocationBlockList::initialDefaultSegmentSize;
    }
    void TearDown() override {
        if (!d_scratchDir.empty())
            std::filesystem::remove_all(d_scratchDir);
        pym::store::reset();
        pym::store::setClock(nullptr);
        PymAllocationBlockList::s_defaultSegmentSize =
            PymAllocationBlockList::initialDefaultSegmentSize;
    }

    /// A block as a client half fills it: op, the name copied with a bound of 260 bytes, every
    /// other word holding untouchedByte.
    static PymAllIpcParms block(std::int32_t op, const char* name = "") {
        PymAllIpcParms b;
        std::memset(&b, untouchedByte, sizeof b);
        b.header.op = op;
        std::memset(b.header.name, 0, sizeof b.header.name);
        std::memcpy(b.header.name, name, std::min(std::strlen(name), sizeof b.header.name));
        return b;
    }
    static PymAllIpcParms serve(PymAllIpcParms b) {
        Pym::serve(&b);
        return b;
    }

    static PymAllIpcParms allocate(const char* name, std::uint32_t size, int pid) {
        PymAllIpcParms b = block(PymAllIpcParms::opAllocate, name);
        b.allocate.sharedMemorySize = size;
        b.allocate.pid = pid;
        return serve(b);
    }
    static PymAllIpcParms attach(const char* name, int pid) {
        PymAllIpcParms b = block(PymAllIpcParms::opAttach, name);
        b.allocate.pid = pid;
        return serve(b);
    }
    static PymAllIpcParms query(const char* name) {
        PymAllIpcParms b = block(PymAllIpcParms::opQuery, name);
        b.query.pid = 1;
        return serve(b);
    }
    /// Complete as process `pid` (by default this one).
    static PymAllIpcParms complete(PymAddressWord address,
                                   int pid = pym::platform::currentProcessId()) {
        PymAllIpcParms b = block(PymAllIpcParms::opComplete);
        b.complete.serverSharedMemory = address;
        b.complete.pid = pid;
        return serve(b);
    }
    /// Allocates and completes a new region; its data address.
    static PymAddressWord create(const char* name, std::uint32_t size, int pid) {
        PymAllIpcParms b = allocate(name, size, pid);
        EXPECT_EQ(b.allocate.status, Pym::doesNotExist) << name;
        EXPECT_EQ(complete(b.allocate.serverSharedMemory, pid).complete.rc, 0) << name;
        return b.allocate.serverSharedMemory;
    }
    static PymAllIpcParms release(std::int32_t op, PymAddressWord address, const char* prefix,
                                  int pid) {
        PymAllIpcParms b = block(op, prefix);
        b.release.serverSharedMemory = address;
        b.release.pid = pid;
        return serve(b);
    }
    static PymAllIpcParms access(const char* prefix, int pid, std::int32_t hashIndex,
                                 PymAddressWord hashElement) {
        PymAllIpcParms b = block(PymAllIpcParms::opAccess, prefix);
        b.access.pid = pid;
        b.access.hashIndex = hashIndex;
        b.access.hashElement = hashElement;
        return serve(b);
    }
    static PymAllIpcParms names(std::int32_t op, const char* name, int pid) {
        PymAllIpcParms b = block(op, name);
        b.names.pid = pid;
        return serve(b);
    }
    static PymAllIpcParms timeout(std::int32_t op, std::int32_t value) {
        PymAllIpcParms b = block(op);
        b.timeout.timeout = value;
        return serve(b);
    }

    /// The bytes carved for a request of `size`: exactly the size on a 32-bit build, rounded up
    /// to keep data 16-byte aligned on a 64-bit build.
    static std::uint32_t carved(std::uint32_t size) {
        return static_cast<std::uint32_t>(PymSubAllocation::carvedSize(size));
    }

    /// The region that bears `name`, or null.
    static PymSubAllocation region(const char* name) {
        int bucket = 0;
        return pym::store::hashTable().find(name, &bucket);
    }
    static std::int32_t timeReleased(const char* name) { return region(name).getTimeReleased(); }

    /// A path in this test's own scratch directory where no file stands. (Directory names
    /// come from the pid, which the system hands out again, so an old directory may exist.)
    std::string scratchPath(const std::string& file) {
        if (d_scratchDir.empty())
            d_scratchDir = makeTempDir("requests");
        const std::string path = d_scratchDir + "/" + file;
        std::filesystem::remove_all(path);
        return path;
    }

    /// The whole store as the dump writes it.
    std::string storeText() {
        const std::string path = scratchPath("store" + std::to_string(d_dumpCount++) + ".txt");
        PymAllIpcParms b = serve(block(PymAllIpcParms::opDump, path.c_str()));
        EXPECT_EQ(b.header.rc, 0);
        return readFile(path);
    }
    static std::string readFile(const std::string& path) {
        std::string text;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

    const int d_self = pym::platform::currentProcessId();
    std::string d_scratchDir;
    int d_dumpCount = 0;
};

/// A live process to stand for another client: it runs until told to end (or is killed).
class OtherClient {
  public:
    OtherClient() : d_child(spawnSelf(untilToldRole, {d_stop})) {}
    ~OtherClient() { end(); }
    int pid() const { return d_child.pid(); }
    /// Ends the process and reaps it.
    void end() {
        if (d_child.hasEnded())
            return;
        d_stop.send();
        d_child.wait();
    }
    void kill() { d_child.kill(); }

  private:
    SyncPipe d_stop;
    ChildProcess d_child;
};

}  // namespace pymtest
