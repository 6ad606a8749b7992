// pym_test_client.cpp - a client process for the tool's tests, linked like any application.
//
//   pym_test_client init NAME SIZE   allocate NAME and leave it being initialised
//   pym_test_client hold NAME        attach NAME and keep it in use
// Prints "ready" once it holds the region, then waits for its standard input to end, gives
// the region back (a region being initialised is left to the server) and exits.
#include <norvanepym/pym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3 || Pym::initialize() != 0)
        return 2;
    std::string mode = argv[1];
    Pym::Status status;
    void* region = nullptr;
    if (mode == "init" && argc == 4) {
        region = Pym::allocate(argv[2], std::strtoul(argv[3], nullptr, 10), &status);
        if (!region || status != Pym::doesNotExist)
            return 3;
    } else if (mode == "hold") {
        std::size_t size = 0;
        region = Pym::attach(argv[2], &size, &status);
        if (!region)
            return 3;
    } else {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    if (mode == "hold")
        Pym::release(region);
    return 0;
}
