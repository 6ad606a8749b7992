// board_region.cpp - the shared board with Region<T>: one call finds or builds it.
#include <norvanepym/region.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

struct Board { std::uint32_t magic; std::int32_t creatorPid; char message[120]; };

int main(int argc, char** argv) try {
    const char* name = argc > 1 ? argv[1] : "examples.board";
    auto board = norvanepym::Region<Board>::findOrConstruct(name, [](Board& b) {
        b.creatorPid = ::getpid();  // only in the process that creates it
        std::snprintf(b.message, sizeof b.message, "written by c++, pid %d", b.creatorPid);
        b.magic = 0x44524f42u;
    });
    std::printf("c++: %s %s: %s\n", board.isNew() ? "initialised" : "found", name,
                board->message);
    return 0;  // the destructor gives the board back; it stays for the next process
} catch (const norvanepym::RegionError& e) {
    std::fprintf(stderr, "c++: %s\n", e.what());
    return 1;
}
