// round_trip_bench.cpp - what one request costs, end to end, against the bare channel.
//
// Against a real server host: a query of an existing name (one round trip), and an attach plus
// a release (two). Beside them, in the same run, a bare ping-pong of a request block through
// shared memory with two manual-reset events and an echo process: the floor that the channel's
// mechanism sets. The ratio of the two is printed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "norvanepym/pym.h"
#include "platform/platform.h"

namespace {

namespace platform = pym::platform;

const char* const regionName = "bench.region";

void BM_QueryRoundTrip(benchmark::State& state) {
    std::size_t size;
    int count;
    Pym::Status status;
    for (auto _ : state)
        benchmark::DoNotOptimize(Pym::query(regionName, &size, &count, &status));
    if (status != Pym::exists)
        state.SkipWithError("query failed");
}
BENCHMARK(BM_QueryRoundTrip);

void BM_AttachAndRelease(benchmark::State& state) {
    std::size_t size;
    Pym::Status status;
    for (auto _ : state) {
        void* region = Pym::attach(regionName, &size, &status);
        if (!region || Pym::release(region) != 0)
            state.SkipWithError("attach or release failed");
    }
}
BENCHMARK(BM_AttachAndRelease);

// The bare channel: a block and two events in a named segment's world, and an echo process.
struct BareChannel {
    std::string base;
    platform::Handle segment = 0, callEvent = 0, returnEvent = 0;
    PymAllIpcParms* pblock = nullptr;
    pid_t echo = -1;

    bool open(bool isCreator) {
        platform::SecurityAttributes attributes;
        platform::buildOwnerOnlyAttributes(&attributes);
        const std::string seg = base + "seg", call = base + "call", ret = base + "ret";
        segment = isCreator
                      ? platform::createSegment(&attributes, sizeof(PymAllIpcParms), seg.c_str())
                      : platform::openSegment(seg.c_str());
        callEvent = isCreator ? platform::createEvent(&attributes, false, call.c_str())
                              : platform::openEvent(call.c_str());
        returnEvent = isCreator ? platform::createEvent(&attributes, true, ret.c_str())
                                : platform::openEvent(ret.c_str());
        if (!segment || !callEvent || !returnEvent)
            return false;
        pblock = static_cast<PymAllIpcParms*>(platform::mapSegment(segment));
        return pblock != nullptr;
    }

    [[noreturn]] void runEcho() {
        if (!open(false))
            std::_Exit(1);
        PymAllIpcParms local;
        for (;;) {
            if (platform::waitFor(callEvent, -1) != platform::WaitResult::signalled)
                std::_Exit(1);
            platform::resetEvent(callEvent);
            std::memcpy(&local, pblock, sizeof local);
            std::memcpy(pblock, &local, sizeof local);
            platform::setEvent(returnEvent);
        }
    }

    void exchange(PymAllIpcParms* pparms) {
        platform::waitFor(returnEvent, -1);
        platform::resetEvent(returnEvent);
        std::memcpy(pblock, pparms, sizeof *pparms);
        platform::setEvent(callEvent);
        platform::waitFor(returnEvent, -1);
        std::memcpy(pparms, pblock, sizeof *pparms);
    }
};

BareChannel* s_pbare = nullptr;

void BM_BarePingPong(benchmark::State& state) {
    PymAllIpcParms parms{};
    for (auto _ : state) {
        s_pbare->exchange(&parms);
        benchmark::DoNotOptimize(parms);
    }
}
BENCHMARK(BM_BarePingPong);

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            d_nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> d_nsPerIteration;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string base = "pymbench_" + std::to_string(getpid());
    setenv("ORUINI", base.c_str(), 1);
    std::snprintf(Pym::s_moduleFileName, sizeof Pym::s_moduleFileName, "%s/libnorvanepym.so",
                  PYM_LIBRARY_DIR);
    Pym::s_moduleFileNameLength = static_cast<std::uint32_t>(std::strlen(Pym::s_moduleFileName));

    BareChannel bare;
    bare.base = base;
    if (!bare.open(true))
        return 1;
    bare.echo = fork();
    if (bare.echo == 0)
        bare.runEcho();
    s_pbare = &bare;

    Pym::Status status;
    void* region = nullptr;
    if (Pym::initialize() != 0 || !(region = Pym::allocate(regionName, 64, &status)) ||
        Pym::complete(region) != 0) {
        std::fprintf(stderr, "no server to measure\n");
        kill(bare.echo, SIGKILL);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double bareNs = reporter.d_nsPerIteration["BM_BarePingPong"];
    if (bareNs > 0) {
        std::printf("query round trip / bare ping-pong: %.2f\n",
                    reporter.d_nsPerIteration["BM_QueryRoundTrip"] / bareNs);
        std::printf("attach + release / bare ping-pong: %.2f (two round trips)\n",
                    reporter.d_nsPerIteration["BM_AttachAndRelease"] / bareNs);
    }

    Pym::shutdown();
    kill(bare.echo, SIGKILL);
    waitpid(bare.echo, nullptr, 0);
    return 0;
}
