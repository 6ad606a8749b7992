// board_region.cpp - the shared board with Region<T>: one call finds or builds it, the
// destructor gives it back. Shares the board with board.c and board.py.
#include <norvanepym/region.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>

struct Board {  // the layout board.c and board.py share: 128 bytes
    std::uint32_t magic;
    std::int32_t creatorPid;
    char message[120];
};
static_assert(sizeof(Board) == 128);

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "examples.board";
    try {
        auto board = norvanepym::Region<Board>::findOrConstruct(name, [](Board& b) {
            b.creatorPid = ::getpid();
            std::snprintf(b.message, sizeof b.message, "written by c++, pid %d", b.creatorPid);
            b.magic = 0x44524f42u;
        });
        std::printf("c++: %s %s: %s\n", board.isNew() ? "initialised" : "found", name,
                    board->message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "c++: %s\n", e.what());
        return 1;
    }
    return 0;
}
