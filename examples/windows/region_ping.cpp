// region_ping.cpp - two processes share one named region through norvanepym.dll.
//
// The first allocates "region_ping", writes a question and completes the region, then runs
// itself again as the second, which attaches, reads the question and writes the answer
// beside it. The first prints what came back and shuts the server down. Build it against an
// installed tree like any MinGW program:
//   x86_64-w64-mingw32-g++-posix -std=c++20 region_ping.cpp -I<prefix>/include -L<prefix>/lib -lnorvanepym
#include <process.h>

#include <cstdio>
#include <cstring>

#include <norvanepym/pym.h>

int main(int argc, char** argv) {
    const bool isSecond = argc > 1 && std::strcmp(argv[1], "second") == 0;
    if (Pym::initialize() != 0)
        return std::puts("initialize failed"), 1;
    Pym::Status status;
    std::size_t size = 0;
    if (isSecond) {
        auto* region = static_cast<char*>(Pym::attach("region_ping", &size, &status));
        if (!region || status != Pym::exists)
            return std::puts("second: attach failed"), 1;
        std::printf("second: read '%s' from %zu bytes at %p\n", region, size, region);
        std::strcpy(region + 32, "pong");
        return Pym::release(region) == 0 ? 0 : 1;
    }
    auto* region = static_cast<char*>(Pym::allocate("region_ping", 64, &status));
    if (!region || status != Pym::doesNotExist)
        return std::puts("first: allocate failed"), 1;
    std::strcpy(region, "ping");
    Pym::complete(region);
    std::printf("first: wrote 'ping' at %p\n", region);
    std::fflush(stdout);
    if (_spawnl(_P_WAIT, argv[0], argv[0], "second", nullptr) != 0)
        return std::puts("first: the second process failed"), 1;
    std::printf("first: read '%s'\n", region + 32);
    const bool isAnswered = std::strcmp(region + 32, "pong") == 0;
    Pym::release(region);
    Pym::shutdown();
    return isAnswered ? 0 : 1;
}
