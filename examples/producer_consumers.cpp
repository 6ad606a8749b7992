// producer_consumers.cpp - one producer, three consumers, one named region.
//
// The producer creates the region, completes it at once (empty), then appends numbers and
// publishes how many are ready. Consumers attach by name, waiting while it does not exist or is
// being initialised, and read as the count grows. The count is published with release/acquire
// atomics: the manager maps the memory, and the processes agree on its layout themselves.
#include <norvanepym/pym.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t itemCount = 1000;

struct Feed {
    std::uint32_t ready;  // items[0 .. ready) are written
    std::uint32_t items[itemCount];
};

std::uint32_t readyCount(Feed* feed) {
    return std::atomic_ref<std::uint32_t>(feed->ready).load(std::memory_order_acquire);
}

int consumer(const std::string& name, int id) {
    if (Pym::initialize() != 0)
        return 1;
    // The feed may not even exist yet: wait until the producer has made and completed it.
    std::size_t size = 0;
    Pym::Status status;
    auto* feed = static_cast<Feed*>(
        Pym::waitFor(name.c_str(), 10000, &status, &size, Pym::waitWhileMissing));
    if (!feed) {
        std::fprintf(stderr, "consumer %d: the feed never appeared\n", id);
        return 1;
    }
    std::uint64_t sum = 0;
    std::uint32_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < itemCount && std::chrono::steady_clock::now() < deadline) {
        std::uint32_t ready = readyCount(feed);
        for (; seen < ready; ++seen)
            sum += feed->items[seen];
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Pym::release(feed);
    std::uint64_t expected = std::uint64_t(itemCount) * (itemCount + 1) / 2;
    std::printf("consumer %d: read %u items, sum %llu (%s)\n", id, seen,
                static_cast<unsigned long long>(sum), sum == expected ? "right" : "WRONG");
    return sum == expected ? 0 : 1;
}

int producer(const std::string& name) {
    if (Pym::initialize() != 0) {
        std::fprintf(stderr, "producer: cannot reach the server\n");
        return 1;
    }
    Pym::Status status;
    auto* feed = static_cast<Feed*>(Pym::allocate(name.c_str(), sizeof(Feed), &status));
    if (!feed || status != Pym::doesNotExist) {
        std::fprintf(stderr, "producer: cannot create %s (status %d)\n", name.c_str(), status);
        return 1;
    }
    feed->ready = 0;
    Pym::complete(feed);  // consumers may attach from here on
    for (std::uint32_t i = 0; i < itemCount; ++i) {
        feed->items[i] = i + 1;
        std::atomic_ref<std::uint32_t>(feed->ready).store(i + 1, std::memory_order_release);
        if (i % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("producer: wrote %u items\n", itemCount);
    return 0;  // the feed stays attached until the consumers are done (see main)
}

}  // namespace

int main() {
    std::string name = "example.feed." + std::to_string(getpid());
    pid_t consumers[3];
    for (int id = 0; id < 3; ++id) {
        consumers[id] = fork();
        if (consumers[id] == 0) {
            int rc = consumer(name, id);
            std::fflush(stdout);  // _exit does not flush
            _exit(rc);
        }
    }
    // The producer runs in this process, which forked before connecting.
    int failures = producer(name);
    for (pid_t child : consumers) {
        int status = 0;
        waitpid(child, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Pym::releaseNow(name.c_str());  // by name: every region of this process with that prefix
    std::printf(failures ? "producer_consumers: %d failure(s)\n" : "producer_consumers: done\n",
                failures);
    return failures ? 1 : 0;
}
