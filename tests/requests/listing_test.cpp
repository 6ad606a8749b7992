// listing_test.cpp - the listing the server writes for tools: its exact lines, names escaped
// so that none can break them, and a file that is new and the account's alone.
// Permission bits and symbolic links are looked at the Linux way.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

class ListingTest : public RequestsTest {
  protected:
    /// Asks for a listing into a fresh file; its text, or "rc -1" when the request failed.
    std::string listing() {
        const std::string path = scratchPath("listing" + std::to_string(d_count++));
        PymAllIpcParms b = serve(block(PymAllIpcParms::opListing, path.c_str()));
        if (b.header.rc != 0)
            return "rc " + std::to_string(b.header.rc);
        return readFile(path);
    }
    static std::string serverLine(int memoryTimeout = 0) {
        char line[96];
        std::snprintf(line, sizeof line, "server %d %d -1 1700000000\n",
                      pym::platform::currentProcessId(), memoryTimeout);
        return line;
    }
    static std::string hex(const void* address) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(address));
        return text;
    }
    int d_count = 0;
};

TEST_F(ListingTest, AFreshServerListsItselfAndNothingElse) {
    EXPECT_EQ(listing(), "norvanepym listing 1\n" + serverLine() + "end 0 0 0\n");
}

TEST_F(ListingTest, EveryRecordInOrder) {
    const int pid = pym::platform::currentProcessId();  // a process that runs, so it stays
    const std::string pidText = std::to_string(pid);
    ASSERT_NE(create("a", 100, pid), 0u);
    serve(names(PymAllIpcParms::opStartAllocations, "job", pid));
    Pym::s_memoryTimeout = 60;
    PymAllocationBlock* pblock = pym::store::blockList().getHead();
    const std::uint32_t header = PymSubAllocation::headerSize;
    const std::uint32_t segment = pblock->getSize();
    // What the region holds: the request, rounded up to the data alignment of this build.
    const auto held = static_cast<std::uint32_t>(PymSubAllocation::carvedSize(100));
    const std::string expected =
        "norvanepym listing 1\n" + serverLine(60) +
        "segment 0 " + hex(pblock->getAddress()) + " " + std::to_string(segment) + " " +
        std::to_string(segment - 2 * header - held) + " " +
        std::to_string(segment - 2 * header - held) + " 1 " + pidText + "\n" + "region 0 " +
        hex(pblock->getAddress()) + " " + std::to_string(held) + " 100 0 " + pidText + " a\n" +
        "reservation " + pidText +
        " job\n" + "end 1 1 1\n";
    EXPECT_EQ(listing(), expected);
}

TEST_F(ListingTest, NamesAreEscapedSoThatEachRecordStaysOneLineOfWords) {
    struct Case {
        const char* name;
        const char* written;
    };
    const Case cases[] = {
        {"evil\nClient Pids: 1 2 3", "evil%0AClient%20Pids:%201%202%203"},
        {"tab\there", "tab%09here"},
        {"100%", "100%25"},
        {"\xff\xfe", "%FF%FE"},
        {"gr\xc3\xb6\xc3\x9f" "e", "gr%C3%B6%C3%9Fe"},
        {"~!", "~!"},
        {"\x7f\x01", "%7F%01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        pym::store::reset();
        pym::store::setClock(&fakeClock);
        // The region's client lives through the test on every system: this process.
        const int client = pym::platform::currentProcessId();
        ASSERT_NE(create(c.name, 8, client), 0u);
        serve(names(PymAllIpcParms::opStartAllocations, c.name, 2));
        const std::string text = listing();
        std::string written = c.written;
        written.append("\n");
        const std::string record = std::string(" ").append(std::to_string(client)).append(" ");
        EXPECT_NE(text.find(record + written), std::string::npos) << text;
        EXPECT_NE(text.find("reservation 2 " + written), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    }
}

TEST_F(ListingTest, ANameOf259BytesComesWhole) {
    const std::string name(259, 'n');
    ASSERT_NE(create(name.c_str(), 1, 1), 0u);
    EXPECT_NE(listing().find(" " + name + "\nend"), std::string::npos);
}

#if !defined(_WIN32)
TEST_F(ListingTest, TheFileIsNewAndTheAccountsAlone) {
    const std::string path = scratchPath("private");
    PymAllIpcParms b = serve(block(PymAllIpcParms::opListing, path.c_str()));
    ASSERT_EQ(b.header.rc, 0);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Nothing that stands at the path is written over or followed.
    const std::string target = scratchPath("target");
    std::ofstream(target) << "keep";
    const std::string link = scratchPath("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const std::string& taken : {path, target, link}) {
        EXPECT_EQ(serve(block(PymAllIpcParms::opListing, taken.c_str())).header.rc, -1) << taken;
    }
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_EQ(serve(block(PymAllIpcParms::opListing, (path + "/missing/x").c_str())).header.rc,
              -1);
}
#endif

TEST_F(ListingTest, HeadersAClientWritesOverChangeNothingListed) {
    const PymAddressWord first = create("a", 16, 1);
    ASSERT_NE(create("b", 16, 1), 0u);
    const std::string before = listing();
    // A client scribbles over both headers: chains, sizes, times and reference words.
    PymAllocationBlock* pblock = pym::store::blockList().getHead();
    unsigned char* header = reinterpret_cast<unsigned char*>(first) - PymSubAllocation::headerSize;
    std::memset(header, 0xA5, PymSubAllocation::headerSize);
    std::memset(reinterpret_cast<unsigned char*>(first) + 16, 0x5A, PymSubAllocation::headerSize);
    ASSERT_TRUE(pblock->contains(first));
    EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace pymtest
