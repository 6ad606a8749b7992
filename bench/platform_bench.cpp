// Costs of the platform layer's own operations, uncontended, in one process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace {

using namespace pym::platform;

std::string benchName(const char* tag) {
    return "pb" + std::to_string(::getpid()) + "_" + tag;
}

void setWaitReset(benchmark::State& state) {
    Handle event = createEvent(nullptr, false, nullptr);
    for (auto _ : state) {
        setEvent(event);
        benchmark::DoNotOptimize(waitFor(event, 0));
        resetEvent(event);
    }
    closeHandle(event);
}
BENCHMARK(setWaitReset);

void mutexLockRelease(benchmark::State& state) {
    Handle mutex = createMutex(nullptr, false, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(waitFor(mutex, infiniteMs));
        releaseMutex(mutex);
    }
    closeHandle(mutex);
}
BENCHMARK(mutexLockRelease);

// The log's pattern: create a named mutex, take it, give it back, close it.
void namedMutexCycle(benchmark::State& state) {
    const std::string name = benchName("mx");
    for (auto _ : state) {
        Handle mutex = createMutex(nullptr, false, name.c_str());
        waitFor(mutex, infiniteMs);
        releaseMutex(mutex);
        closeHandle(mutex);
    }
}
BENCHMARK(namedMutexCycle);

// Opening a named object that another handle keeps alive.
void namedOpenOfAHeldEvent(benchmark::State& state) {
    const std::string name = benchName("ev");
    Handle held = createEvent(nullptr, true, name.c_str());
    for (auto _ : state)
        closeHandle(createEvent(nullptr, true, name.c_str()));
    closeHandle(held);
}
BENCHMARK(namedOpenOfAHeldEvent);

// Reaching an unnamed segment from (id, pid) and mapping it, as a client maps a block.
void adoptAndMapSegment(benchmark::State& state) {
    Handle segment = createSegment(nullptr, 1048576, nullptr);
    Handle self = openProcess(currentProcessId());
    for (auto _ : state) {
        Handle adopted = duplicateHandle(self, segment);
        void* view = mapSegment(adopted);
        closeHandle(adopted);
        unmapView(view);
    }
    closeHandle(self);
    closeHandle(segment);
}
BENCHMARK(adoptAndMapSegment);

void processStatePoll(benchmark::State& state) {
    Handle self = openProcess(currentProcessId());
    for (auto _ : state)
        benchmark::DoNotOptimize(processState(self));
    closeHandle(self);
}
BENCHMARK(processStatePoll);

}  // namespace
