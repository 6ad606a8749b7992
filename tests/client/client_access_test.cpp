// client_access_test.cpp - the client address map over real views of segments.
#include "client/pym_client_access.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace {

namespace platform = pym::platform;

// Whether any mapping of this process covers `address`.
bool isMapped(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t low = 0, high = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &low, &high) == 2 && low <= at &&
            at < high)
            return true;
    }
    return false;
}

class ClientAccessList : public ::testing::Test {
  protected:
    // A mapped segment of `size` bytes, standing for one the server handed over.
    char* mapSegment(std::uint32_t size) {
        platform::Handle segment = platform::createSegment(nullptr, size, nullptr);
        EXPECT_NE(segment, platform::noHandle);
        void* view = platform::mapSegment(segment);
        platform::closeHandle(segment);
        EXPECT_NE(view, nullptr);
        return static_cast<char*>(view);
    }
    void TearDown() override {
        PymClientAccessList::removeAllElements();
        PymClientAccessList::removeRetiredElements();
    }

    // Server bases are never dereferenced by a client: any distinct values do.
    void* serverBase(std::uintptr_t value) { return reinterpret_cast<void*>(value); }
};

TEST_F(ClientAccessList, ConvertsBothWaysInsideASegmentAndNothingOutside) {
    constexpr std::uint32_t size = 65536;
    char* client = mapSegment(size);
    void* server = serverBase(0x40000000);
    ASSERT_EQ(PymClientAccessList::add(server, client, size), 0);

    void* serverByte = static_cast<char*>(server) + 32 + 100;
    EXPECT_EQ(PymClientAccessList::convertToClientSharedMemoryAddress(server, serverByte),
              client + 132);
    EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(client + 132), serverByte);
    EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(client + size - 1),
              static_cast<char*>(server) + size - 1);
    EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(client + size), nullptr);
    EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(client - 1), nullptr);
    EXPECT_EQ(PymClientAccessList::convertToClientSharedMemoryAddress(serverBase(0x50000000),
                                                                      serverBase(0x50000020)),
              nullptr);
}

// The server gave a segment back and made a larger one at the same base: the entry takes the new
// view and size, so addresses past the old size convert; the old view goes, unless this process
// still holds a region in it, which then stays readable until released and converts nothing.
TEST_F(ClientAccessList, ASegmentHandedAgainAtTheSameBaseTakesTheNewViewAndSize) {
    for (const bool isRegionHeld : {false, true}) {
        SCOPED_TRACE(isRegionHeld ? "a region of the old view held" : "nothing held");
        char* first = mapSegment(4096);
        char* second = mapSegment(8192);
        void* server = serverBase(0x40000000);
        PymClientAccessList::add(server, first, 4096);
        if (isRegionHeld) {
            first[100] = 'k';
            PymClientAccessList::noteHeld(first + 100);
        }
        PymClientAccessList::add(server, second, 8192);
        int entries = 0;
        for (PymClientAccess* p = PymClientAccessList::s_phead; p; p = p->d_pnext)
            ++entries;
        EXPECT_EQ(entries, 1);
        EXPECT_EQ(PymClientAccessList::getClientAccessUsingServerSegment(server)->d_size, 8192);
        void* pastTheOldSize = static_cast<char*>(server) + 6000;
        EXPECT_EQ(PymClientAccessList::convertToClientSharedMemoryAddress(server, pastTheOldSize),
                  second + 6000);
        EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(second + 6000),
                  pastTheOldSize);
        EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(first + 100), nullptr);
        if (!isRegionHeld) {
            EXPECT_FALSE(isMapped(first));
        } else {
            EXPECT_EQ(first[100], 'k');  // still mapped
            EXPECT_TRUE(PymClientAccessList::isRetired(first + 100));
            EXPECT_TRUE(PymClientAccessList::forgetHeld(first + 100));
            EXPECT_FALSE(isMapped(first));
        }
        PymClientAccessList::removeAllElements();
    }
}

TEST_F(ClientAccessList, RemoveAllElementsUnmapsEveryViewAndForgetsEveryAddress) {
    char* a = mapSegment(4096);
    char* b = mapSegment(4096);
    PymClientAccessList::add(serverBase(0x40000000), a, 4096);
    PymClientAccessList::add(serverBase(0x50000000), b, 4096);
    EXPECT_EQ(PymClientAccessList::removeAllElements(), 0);
    EXPECT_EQ(PymClientAccessList::s_phead, nullptr);
    EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(a), nullptr);
    EXPECT_EQ(PymClientAccessList::convertToServerSharedMemoryAddress(b + 10), nullptr);
    EXPECT_FALSE(isMapped(a));
    EXPECT_FALSE(isMapped(b));
}

}  // namespace
