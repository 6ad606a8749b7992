// dump_test.cpp - the text of the server's tables.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

using DumpTest = RequestsTest;

// Checks the server's dump character by character against text assembled here from the live
// tables. Fixed headings are constants, while addresses and sizes are read from the store and
// printed with the conversions the dump uses, so the comparison holds wherever the segment lies.
// The remaining tests send the dump request with a path and check what happens to the file.
const std::string hashTableHeader =
    "Hash Table\n"
    "Index  Address   Previous  Next      SubAlloc  Name\n"
    "-----  --------  --------  --------  --------  ------------------------\n";
const std::string closingLine =
    "\n=======================================================================\n\n";

// Declared apart from its definition because GCC does not accept the attribute after the parameter
// list of a definition. It lets the compiler check arguments against the format.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    // Longer text would be cut to 511 characters, so each call formats only a line or so.
    char text[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

// The runtime's pointer conversion, as the dump uses it.
std::string pointer(const void* p) {
    char text[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    // The C standard leaves the 0 flag with %p undefined, hence the silenced warning. How a null
    // pointer looks also depends on the runtime; glibc writes (nil). Expected text therefore goes
    // through this function instead of spelling addresses out.
    std::snprintf(text, sizeof text, "%04p", p);
#pragma GCC diagnostic pop
    return text;
}

TEST_F(DumpTest, FreshServerWritesTheHashTableHeaderAndTheClosingLine) {
    EXPECT_EQ(storeText(), hashTableHeader + "\n\n" + closingLine);
}

TEST_F(DumpTest, OneRegionOfOneClient) {
    ASSERT_EQ(allocate("a", 100, d_self).allocate.status, Pym::doesNotExist);
    PymSubAllocation a = region("a");
    // The one-letter name lands in bucket 97, its ASCII code, and the dump prints that index above
    // the element.
    PymHashElement* pelement = pym::store::hashTable().getHead(97);
    PymAllocationBlock* pblock = pym::store::blockList().getHead();
    PymSubAllocation freeRegion = pblock->getFreeChain();
    ASSERT_NE(pelement, nullptr);

    // The region has not been completed, so its Released column shows -1. The free space is the
    // segment less two headers, the region's and the free chunk's own, and less the carved size:
    // on a 64-bit build 1048576 - 112 = 1048464, less the headers.
    const std::string expected =
        hashTableHeader + "97\n" +
        format("       %s  %s  %s  %s  a\n", pointer(pelement).c_str(), pointer(nullptr).c_str(),
               pointer(nullptr).c_str(), pointer(a.bytes()).c_str()) +
        "\n\n" + format("PymAllocationBlock at %p\n", static_cast<void*>(pblock)) +
        "------------------ -- --------\n\n" + format("Client Pids: %d\n\n", d_self) +
        "Allocated Space\n\n" + "Address   Previous  Next        Size   Released  Clients\n" +
        format("%s  %s  %s  % 6d % 10d  %04d \n", pointer(a.bytes()).c_str(),
               pointer(nullptr).c_str(), pointer(nullptr).c_str(), static_cast<int>(carved(100)),
               -1, d_self) +
        "\nFree Space\n\n" + "Address   Previous  Next         Size\n" +
        format("%s  %s  %s  % 7d\n", pointer(freeRegion.bytes()).c_str(), pointer(nullptr).c_str(),
               pointer(nullptr).c_str(),
               static_cast<int>(1048576 - 2 * PymSubAllocation::headerSize - carved(100))) +
        "\n\n" + closingLine;
    EXPECT_EQ(storeText(), expected);
    // The free chunk starts directly behind the region, with one header between their data.
    EXPECT_EQ(freeRegion.address(), a.address() + PymSubAllocation::headerSize + carved(100));
}

TEST_F(DumpTest, DumpsAppendToTheFile) {
    const std::string path = scratchPath("twice.txt");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(serve(block(PymAllIpcParms::opDump, path.c_str())).header.rc, 0);
    const std::string one = hashTableHeader + "\n\n" + closingLine;
    // The second dump leaves the first intact, and nothing is written between them.
    EXPECT_EQ(readFile(path), one + one);
}

TEST_F(DumpTest, PathInAMissingDirectoryAnswersMinusOne) {
    const std::string path = scratchPath("missing") + "/dump.txt";
    EXPECT_EQ(serve(block(PymAllIpcParms::opDump, path.c_str())).header.rc, -1);
    // The server does not create the directory, so the failed request leaves no file behind.
    EXPECT_EQ(std::fopen(path.c_str(), "r"), nullptr);
}

}  // namespace
}  // namespace pymtest
