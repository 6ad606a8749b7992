// first_init.cpp - the first-initialisation protocol.
//
// Four processes ask for the same region by name at the same moment. Exactly one is told that
// the region did not exist: it fills the region and calls complete. Until then the others hear
// "being initialised" and wait for it, without asking again: the server answers their waits
// once the region is complete, and they get the same memory, filled, at their own addresses.
#include <norvanepym/pym.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

struct Table {
    int squares[100];
};

int worker(const std::string& name, int id) {
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "worker %d: cannot reach the server\n", id);
        return 1;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        Pym::Status status;
        auto* table = static_cast<Table*>(Pym::allocate(name.c_str(), sizeof(Table), &status));
        if (status == Pym::beingInitialized) {  // somebody else is filling it: wait for it
            std::size_t size = 0;
            table = static_cast<Table*>(Pym::waitFor(name.c_str(), 10000, &status, &size));
            if (status == Pym::doesNotExist)
                continue;  // given up before complete: ask again, perhaps to fill it here
        }
        if (!table) {
            std::fprintf(stderr, "worker %d: allocate failed, status %d\n", id, status);
            return 1;
        }
        if (status == Pym::doesNotExist) {  // first: fill the region, then publish it
            for (int i = 0; i < 100; ++i)
                table->squares[i] = i * i;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // others wait meanwhile
            Pym::complete(table);
            std::printf("worker %d: initialised the table after %d attempt(s)\n", id, attempt + 1);
        } else {
            std::printf("worker %d: found the table after %d attempt(s), squares[12] = %d\n", id,
                        attempt + 1, table->squares[12]);
        }
        bool good = true;
        for (int i = 0; i < 100; ++i)
            good = good && table->squares[i] == i * i;
        Pym::release(table);
        return good ? 0 : 1;
    }
    std::fprintf(stderr, "worker %d: the table was never completed\n", id);
    return 1;
}

}  // namespace

int main() {
    // A name of this run's own, so that a table kept from an earlier run is not found.
    std::string name = "example.first_init." + std::to_string(getpid());
    pid_t children[4];
    for (int id = 0; id < 4; ++id) {
        children[id] = fork();
        if (children[id] == 0) {  // each process connects on its own
            int rc = worker(name, id);
            std::fflush(stdout);  // _exit does not flush
            _exit(rc);
        }
    }
    int failures = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::printf(failures ? "first_init: %d worker(s) failed\n" : "first_init: all workers agree\n",
                failures);
    return failures ? 1 : 0;
}
