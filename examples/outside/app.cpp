// app.cpp - every process that runs it shares one table of squares; the first fills it.
#include <norvanepym/pym.h>
#include <chrono>
#include <cstdio>
#include <thread>

struct Table { int squares[100]; };

int main() {
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "app: %s\n", Pym::lastErrorText());
        return 1;
    }
    Pym::Status status;
    Table* t;
    while (!(t = static_cast<Table*>(Pym::allocate("demo.squares", sizeof(Table), &status)))) {
        if (status != Pym::beingInitialized) {                      // no room, or no server
            std::fprintf(stderr, "app: %s\n", Pym::lastErrorText());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // somebody is filling it
    }
    if (status == Pym::doesNotExist) {                              // we are first
        for (int i = 0; i < 100; ++i) t->squares[i] = i * i;
        Pym::complete(t);
    }
    std::printf("squares[12] = %d\n", t->squares[12]);
    Pym::release(t);                                                // kept, released
}
