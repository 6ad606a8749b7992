// pym_demo.cpp - three processes share one named region through the memory manager.
//
// The writer allocates "demo.greeting" and is told to initialise it. Two readers that ask
// meanwhile hear "being initialised". Once the writer completes the region, the readers attach
// and see its bytes at their own addresses; one of them writes a reply that the writer reads.
// Everybody releases, the writer shuts the server down, and a reader sees the server end.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <norvanepym/pym.h>

namespace {

const char* const regionName = "demo.greeting";
constexpr std::size_t regionSize = 4096;

const char* statusName(Pym::Status status) {
    switch (status) {
        case Pym::doesNotExist:
            return "doesNotExist";
        case Pym::beingInitialized:
            return "beingInitialized";
        case Pym::exists:
            return "exists";
        case Pym::callFailed:
            return "callFailed";
    }
    return "?";
}

// One-way hand-over between two processes: the sender writes a value, the receiver waits for it.
struct Signal {
    int fds[2];
    Signal() {
        if (pipe(fds) != 0)
            std::exit(2);
    }
    void raise(std::uintptr_t value = 0) {
        if (write(fds[1], &value, sizeof value) != sizeof value)
            std::exit(2);
    }
    std::uintptr_t await() {
        std::uintptr_t value = 0;
        if (read(fds[0], &value, sizeof value) != sizeof value)
            std::exit(2);
        return value;
    }
};

void say(const char* role, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(const char* role, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%-8s (pid %5d)  %s\n", role, static_cast<int>(getpid()), text);
    std::fflush(stdout);
}

int fail(const char* role, const char* what) {
    say(role, "FAILED: %s", what);
    return 1;
}

Signal askNow, asked[2], completed, replied, released[2];

int writer() {
    const char* role = "writer";
    if (Pym::initialize() != 0)
        return fail(role, "initialize");
    Pym::Status status;
    auto* region = static_cast<char*>(Pym::allocate(regionName, regionSize, &status));
    if (!region || status != Pym::doesNotExist)
        return fail(role, "allocate");
    say(role, "allocate(\"%s\") -> %p, status %s: the region is new, I initialise it", regionName,
        static_cast<void*>(region), statusName(status));
    askNow.raise(reinterpret_cast<std::uintptr_t>(region));
    askNow.raise(reinterpret_cast<std::uintptr_t>(region));
    asked[0].await();
    asked[1].await();
    std::snprintf(region, 256, "Hello from process %d", static_cast<int>(getpid()));
    if (Pym::complete(region) != 0)
        return fail(role, "complete");
    say(role, "wrote \"%s\" and called complete", region);
    completed.raise();
    completed.raise();
    replied.await();
    say(role, "reads the reply at %p: \"%s\"", static_cast<void*>(region + 256), region + 256);
    if (Pym::release(static_cast<void*>(region)) != 0)
        return fail(role, "release");
    say(role, "released the region");
    released[0].await();
    released[1].await();
    usleep(100 * 1000);  // reader-2 is waiting for the server's end by now
    if (Pym::shutdown() != 0)
        return fail(role, "shutdown");
    say(role, "asked the server to shut down");
    return 0;
}

int reader(int index) {
    const char* role = index == 0 ? "reader-1" : "reader-2";
    if (Pym::initialize() != 0)
        return fail(role, "initialize");
    // Processes forked from one parent have one memory layout, so each would map the segment
    // where the writer did. Unrelated programs differ anyway; here each reader first takes the
    // writer's page for itself, so its view, and the region's address, is its own.
    const std::uintptr_t writerRegion = askNow.await();
    mmap(reinterpret_cast<void*>(writerRegion & ~std::uintptr_t{0xFFF}), 4096, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    std::size_t size = 0;
    Pym::Status status;
    void* early = Pym::attach(regionName, &size, &status);
    say(role, "attach(\"%s\") -> %p, status %s", regionName, early, statusName(status));
    if (early || status != Pym::beingInitialized)
        return fail(role, "expected beingInitialized");
    asked[index].raise();
    completed.await();
    auto* region = static_cast<char*>(Pym::attach(regionName, &size, &status));
    if (!region || status != Pym::exists)
        return fail(role, "attach after complete");
    say(role, "attach(\"%s\") -> %p (the writer's is %p), status %s, size %zu: \"%s\"", regionName,
        static_cast<void*>(region), reinterpret_cast<void*>(writerRegion), statusName(status), size,
        region);
    if (index == 0) {
        std::snprintf(region + 256, 256, "Reply from process %d", static_cast<int>(getpid()));
        say(role, "wrote the reply \"%s\"", region + 256);
        replied.raise();
    }
    if (Pym::release(static_cast<void*>(region)) != 0)
        return fail(role, "release");
    say(role, "released the region");
    released[index].raise();
    if (index == 1) {
        int rc = Pym::waitForTermination();
        say(role,
            rc == 0 ? "waitForTermination() -> %d: the server has ended"
                    : "waitForTermination() -> %d: the server had ended already",
            rc);
        if (rc != 0 && rc != -1)
            return fail(role, "waitForTermination");
    }
    return 0;
}

}  // namespace

int main() {
    std::printf("Shared resource name: %s\n", Pym::getSharedResourceName());
    std::fflush(stdout);
    pid_t pids[3];
    for (int i = 0; i < 3; ++i) {
        pids[i] = fork();
        if (pids[i] == 0)
            std::_Exit(i == 0 ? writer() : reader(i - 1));
        if (pids[i] < 0)
            return 2;
    }
    int failures = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failures;
    }
    std::printf(failures ? "demo FAILED\n"
                         : "demo finished: all three processes saw the same "
                           "memory at their own addresses\n");
    return failures ? 1 : 0;
}
