// channel_scale_bench.cpp - the call channel with many client processes, beside baselines that
// share no code with the project, in one run.
//
// Ours: Pym::query of an existing region against the real server host. Baselines: a socket
// server (one process, epoll, a Unix stream socket per client, the same 296-byte block each way,
// a hash map lookup per request) and a bare futex ping-pong between two processes.
// Scenarios, each repeated (default 5 times):
//   1, 8, 16, 64 and 120 client processes calling back to back, ours and the socket server;
//   8 busy clients beside 4096 idle connected ones (ours and the socket server), beside the
//   8 busy clients alone;
//   one request every millisecond (one client), ours and the futex ping-pong, the pair once
//   where the scheduler puts it and once placed as ours.
// Reported per run: calls per second of all clients together, median and p99 of one call, and
// the CPU per second of wall time that the serving process (server host, socket server, echo)
// and all the client processes together burned. Then the ratios of every repetition: min,
// median and max.
// Placement of ours, the same in every repetition (printed at the start): the server host's
// serving thread has the first CPU the bench may use to itself; client process i runs on the
// i-th of the others, round and round; the server's helper threads run on those others too.
// The baselines (the socket server, the futex pair) run where the scheduler puts them, as they
// always did: a process woken by another tends to run beside it, which spares them the wake-up
// across CPUs that placing them apart would cost (3 times fewer calls for one socket client
// here); the futex pair runs a second time placed as ours (the echo on the serving CPU, the
// client on the first client CPU), the floor of a request that wakes across CPUs as ours
// does. Where the bench may use one CPU only, nothing is placed. Each repetition names the
// machine's load average, the other work that competed for the CPUs.
// Each repetition starts with what a cache line costs between the serving CPU and each client
// CPU at the moment (a round trip between two processes watching one line): on a virtual
// machine it changes as the host moves the virtual CPUs, and one client's calls follow it.
// Usage: channel_scale_bench [--clients=1,8,16,64,120] [seconds per run, default 1]
//                            [repetitions, default 5] [idle clients, default 4096]
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_baselines.h"
#include "bench_latencies.h"
#include "bench_options.h"
#include "bench_processes.h"
#include "bench_server.h"

namespace {

const char* const regionName = "bench.region";
std::vector<std::int64_t> s_clientCounts = {1, 8, 16, 64, 120};

using pymbench::blockBytes;
using pymbench::futex;
using pymbench::futexAwait;
using pymbench::Histogram;
using pymbench::nowNs;
using pymbench::ownCpuSeconds;
using pymbench::processCpuSeconds;
using pymbench::sharedArray;

// Where the processes run (see the top of the file).
struct Placement {
    int serverCpu = -1;
    std::vector<int> clientCpus;

    static Placement fromAllowed() {
        Placement p;
        const std::vector<int> cpus = pymbench::allowedCpus();
        if (cpus.size() < 2)
            return p;
        p.serverCpu = cpus.front();
        p.clientCpus.assign(cpus.begin() + 1, cpus.end());
        return p;
    }
    bool isPlaced() const { return serverCpu >= 0; }

    /// Client process `i` (called in the client).
    void placeClient(int i) const {
        if (isPlaced())
            pymbench::pin(0, {clientCpus[static_cast<std::size_t>(i) % clientCpus.size()]});
    }
    /// A serving process: its main thread on the server's CPU, any other thread (our server's
    /// helpers, which it may start at any time) on the clients' CPUs. Called before every run.
    void placeServer(pid_t server) const {
        if (!isPlaced())
            return;
        const std::string dir = "/proc/" + std::to_string(server) + "/task";
        DIR* tasks = ::opendir(dir.c_str());
        if (!tasks) {
            pymbench::pin(server, {serverCpu});
            return;
        }
        while (const dirent* entry = ::readdir(tasks)) {
            const pid_t task = static_cast<pid_t>(std::atoi(entry->d_name));
            if (task > 0)
                pymbench::pin(task, task == server ? std::vector<int>{serverCpu} : clientCpus);
        }
        ::closedir(tasks);
    }
    std::string describe() const {
        if (!isPlaced())
            return "placement: none (the bench may use one CPU only)";
        char text[320];
        std::snprintf(text, sizeof text,
                      "placement of ours: the serving thread alone on CPU %d; client processes one "
                      "to a CPU in turn on CPUs %s (client i on the (i mod %zu)-th), where the "
                      "server's helper threads run too; the baselines where the scheduler puts "
                      "them",
                      serverCpu, cpuList(clientCpus).c_str(), clientCpus.size());
        return text;
    }
    static std::string cpuList(const std::vector<int>& cpus) {
        std::string text;
        for (std::size_t i = 0; i < cpus.size();) {
            std::size_t j = i;
            while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
                ++j;
            char range[32];
            if (j > i)
                std::snprintf(range, sizeof range, "%s%d-%d", text.empty() ? "" : ",", cpus[i], cpus[j]);
            else
                std::snprintf(range, sizeof range, "%s%d", text.empty() ? "" : ",", cpus[i]);
            text += range;
            i = j + 1;
        }
        return text;
    }
};

Placement s_placement;
pid_t s_ourServer = -1;  ///< the server host, whose clients are placed

// The machine's load average over the last minute, as /proc/loadavg gives it: what other work
// competed for the CPUs of the runs that follow.
std::string machineLoad() {
    char text[64] = {};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f))
            text[0] = '\0';
        std::fclose(f);
    }
    char first[16] = "?";
    std::sscanf(text, "%15s", first);
    return std::string("machine load ") + first;
}

struct Run {
    double callsPerSecond = 0, medianUs = 0, p99Us = 0, serverCpu = 0, clientCpu = 0;
    int failed = 0;
};

// What each client process leaves for the parent.
struct ClientReport {
    Histogram h;
    double cpuSeconds;
    int failed;
};

struct Board {
    std::atomic<std::uint32_t> ready;
    std::atomic<std::uint32_t> start;
};

// Runs `clients` processes: each sets up with `connect` (which answers a call to drive, or an
// empty function on failure), says it is ready, and calls from the common start for `seconds`.
Run runClients(int clients, const std::function<std::function<void()>()>& connect,
               pid_t server, double seconds, bool isSpaced = false, bool isPlacedAsOurs = false) {
    auto* board = sharedArray<Board>(1);
    auto* reports = sharedArray<ClientReport>(static_cast<std::size_t>(clients));
    std::vector<pid_t> children;
    const bool isOurs = server == s_ourServer || isPlacedAsOurs;
    if (isOurs)
        s_placement.placeServer(server);
    for (int i = 0; i < clients; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            if (isOurs)
                s_placement.placeClient(i);
            std::function<void()> call = connect();
            board->ready.fetch_add(1);
            futex(&board->ready, FUTEX_WAKE, 1);
            futexAwait(board->start, 0);
            if (!call) {
                reports[i].failed = 1;
                std::_Exit(1);
            }
            const double cpu0 = ownCpuSeconds();
            pymbench::drive(call, seconds, isSpaced, reports[i].h);
            reports[i].cpuSeconds = ownCpuSeconds() - cpu0;
            std::_Exit(0);
        }
        children.push_back(child);
    }
    for (std::uint32_t r; (r = board->ready.load()) < static_cast<std::uint32_t>(clients);)
        futex(&board->ready, FUTEX_WAIT, r);
    if (isOurs)
        s_placement.placeServer(server);  // and threads it started for the new clients
    const double cpu0 = processCpuSeconds(server);
    board->start.store(1);
    futex(&board->start, FUTEX_WAKE, INT32_MAX);
    Run run;
    run.failed = pymbench::waitForChildren(children);
    run.serverCpu = (processCpuSeconds(server) - cpu0) / seconds;
    Histogram all{};
    for (int i = 0; i < clients; ++i) {
        all.merge(reports[i].h);
        run.clientCpu += reports[i].cpuSeconds / seconds;
    }
    run.callsPerSecond = static_cast<double>(all.calls) / seconds;
    run.medianUs = all.quantileUs(0.5);
    run.p99Us = all.quantileUs(0.99);
    ::munmap(board, sizeof(Board));
    ::munmap(reports, sizeof(ClientReport) * static_cast<std::size_t>(clients));
    return run;
}

void print(const std::string& what, const Run& r) {
    std::printf("%-40s %10.0f calls/s  median %8.2f us  p99 %9.2f us  server CPU %4.0f%%  "
                "clients' CPU %5.0f%%%s\n",
                what.c_str(), r.callsPerSecond, r.medianUs, r.p99Us, 100 * r.serverCpu,
                100 * r.clientCpu, r.failed ? "  (clients failed)" : "");
    std::fflush(stdout);
}

// What a process of a crowd tells of its connection: the CPU it had burned once connected, and
// why it could not connect (what it was told, one line; empty when it connected).
struct MemberReport {
    double cpuSeconds;
    char reason[160];
};

// Processes that stay connected and idle until the board says so. One that cannot connect
// writes why (`describe`) into its report, and stop() counts the failures by reason.
struct IdleCrowd {
    Board* board = nullptr;
    MemberReport* reports = nullptr;
    std::vector<pid_t> pids;

    void start(int count, const std::function<bool()>& connect,
               const std::function<std::string()>& describe, bool isPlaced) {
        board = sharedArray<Board>(1);
        reports = sharedArray<MemberReport>(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            pid_t child = ::fork();
            if (child == 0) {
                if (isPlaced)
                    s_placement.placeClient(i);
                const bool isConnected = connect();
                if (!isConnected)
                    std::snprintf(reports[i].reason, sizeof reports[i].reason, "%s",
                                  describe().c_str());
                reports[i].cpuSeconds = ownCpuSeconds();
                board->ready.fetch_add(1);
                futex(&board->ready, FUTEX_WAKE, 1);
                futexAwait(board->start, 0);
                std::_Exit(isConnected ? 0 : 1);
            }
            if (child < 0) {
                std::perror("fork");
                break;
            }
            pids.push_back(child);
        }
        for (std::uint32_t r; (r = board->ready.load()) < pids.size();)
            futex(&board->ready, FUTEX_WAIT, r);
    }
    // The CPU seconds its processes burned to connect (fork and start included), once started.
    double cpuSeconds() const {
        double sum = 0;
        for (std::size_t i = 0; i < pids.size(); ++i)
            sum += reports[i].cpuSeconds;
        return sum;
    }
    // Ends the crowd: the number of processes that failed, and each reason with its count
    // printed (numbers in a reason, such as a time waited, are kept as they were).
    int stop() {
        board->start.store(1);
        futex(&board->start, FUTEX_WAKE, INT32_MAX);
        const int failed = pymbench::waitForChildren(pids);
        std::map<std::string, int> reasons;
        int told = 0;
        for (std::size_t i = 0; i < pids.size(); ++i)
            if (reports[i].reason[0]) {
                ++reasons[reports[i].reason];
                ++told;
            }
        if (failed > told)
            reasons["ended without a reason"] += failed - told;
        if (failed)
            std::printf("  %d idle clients failed to connect:\n", failed);
        for (const auto& [reason, n] : reasons)
            std::printf("    %5d  %s\n", n, reason.c_str());
        ::munmap(reports, sizeof(MemberReport) * pids.size());
        pids.clear();
        return failed;
    }
};

// ---- Ours ----

std::function<void()> connectOurs() {
    if (Pym::initialize() != 0)
        return {};
    return [] { pymbench::queryExisting(regionName); };
}

// ---- Baseline: a socket server ----

struct SocketServer {
    pid_t pid = -1;
    sockaddr_un address{};
    socklen_t length = 0;

    void start() {
        length = pymbench::abstractAddress("pymbench-sock-" + std::to_string(::getpid()), &address);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 8192) != 0) {
            std::perror("socket server");
            std::exit(1);
        }
        pid = ::fork();
        if (pid == 0)
            serve(listener);
        ::close(listener);
    }
    [[noreturn]] static void serve(int listener) {
        pymbench::raiseFileLimit();
        std::unordered_map<std::string, int> regions{{regionName, 64}};
        int epoll = ::epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
        epoll_event ready[256];
        char block[blockBytes];
        for (;;) {
            const int n = ::epoll_wait(epoll, ready, 256, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener) {
                    int peer = ::accept(listener, nullptr, nullptr);
                    if (peer >= 0) {
                        event.data.fd = peer;
                        ::epoll_ctl(epoll, EPOLL_CTL_ADD, peer, &event);
                    }
                    continue;
                }
                if (::recv(fd, block, sizeof block, MSG_WAITALL) != static_cast<ssize_t>(sizeof block)) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    continue;
                }
                auto found = regions.find(std::string(block + 8));
                std::memcpy(block + 4, &found->second, sizeof found->second);
                if (::send(fd, block, sizeof block, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof block)) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                }
            }
        }
    }
    int connect() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::function<void()> client() const {
        const int fd = connect();
        if (fd < 0)
            return {};
        return [fd] {
            char block[blockBytes] = {};
            std::strcpy(block + 8, regionName);
            if (::send(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) ||
                ::recv(fd, block, sizeof block, MSG_WAITALL) != static_cast<ssize_t>(sizeof block))
                std::_Exit(1);
        };
    }
    void stop() { pymbench::endProcess(pid); }
};

// ---- Baseline: a bare futex ping-pong ----

// `isPlacedAsOurs`: the echo where our serving thread runs and the client where our first
// client does, so that the two wake-ups cross CPUs as ours do; else where the scheduler puts
// them.
Run spacedFutex(double seconds, bool isPlacedAsOurs) {
    pymbench::FutexPingPong pingPong;
    pingPong.start();
    Run run = runClients(
        1, [&pingPong]() -> std::function<void()> { return [&pingPong] { pingPong.call(); }; },
        pingPong.echoPid(), seconds, true, isPlacedAsOurs);
    pingPong.stop();
    return run;
}

pymbench::Ratios s_ratios;  ///< over the repetitions

// What one cache line costs between the serving CPU and the clients' CPUs at this moment (a
// baseline of the machine, no code of ours): a single client's round trip is a few such
// transfers in a row, so its calls per second follow the first figure.
void printLineRoundTrips() {
    if (!s_placement.isPlaced())
        return;
    std::vector<double> others;
    for (int cpu : s_placement.clientCpus)
        others.push_back(pymbench::lineRoundTripNs(s_placement.serverCpu, cpu, 500));
    const double first = others.front();
    std::sort(others.begin(), others.end());
    std::printf("%-40s %7.0f ns to client 0's CPU %d; to the %zu client CPUs min %.0f / median "
                "%.0f / max %.0f ns\n",
                "cache line round trip, serving CPU", first, s_placement.clientCpus.front(),
                others.size(), others.front(), others[others.size() / 2], others.back());
    std::fflush(stdout);
    s_ratios.note("cache line round trip, serving CPU to client 0's (ns)", first);
}

bool hasCount(std::int64_t clients) {
    return std::find(s_clientCounts.begin(), s_clientCounts.end(), clients) !=
           s_clientCounts.end();
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* list = pymbench::takeTextOption(argc, argv, "--clients=")) {
        s_clientCounts = pymbench::numbersOf(list);
        if (s_clientCounts.empty()) {
            std::fprintf(stderr, "--clients= takes a list of client counts (1,8,16)\n");
            return 2;
        }
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const int idleClients = argc > 3 ? std::atoi(argv[3]) : 4096;
    if (seconds <= 0 || repetitions <= 0 || idleClients < 0) {
        std::fprintf(stderr,
                     "usage: channel_scale_bench [--clients=1,8,16,64,120] [seconds per run] "
                     "[repetitions] [idle clients]\n");
        return 2;
    }
    pymbench::useNameOfThisRun("pymscale_");
    pymbench::useServerOfThisBuild();
    pymbench::raiseFileLimit();
    const pid_t server = pymbench::serverHolding(regionName);
    SocketServer sockets;
    sockets.start();
    s_placement = Placement::fromAllowed();
    s_ourServer = server;
    std::printf("one call = one round trip of a %zu-byte block; %.1f s per run, %d repetitions\n",
                blockBytes, seconds, repetitions);
    std::printf("%s\nserver host pid %d, socket server pid %d\n", s_placement.describe().c_str(),
                static_cast<int>(server), static_cast<int>(sockets.pid));

    for (int rep = 1; rep <= repetitions; ++rep) {
        std::printf("\n-- repetition %d (%s)\n", rep, machineLoad().c_str());
        printLineRoundTrips();
        std::map<int, Run> ours, theirs;
        for (const std::int64_t count : s_clientCounts) {
            const int clients = static_cast<int>(count);
            ours[clients] = runClients(clients, connectOurs, server, seconds);
            print("query, " + std::to_string(clients) + " clients", ours[clients]);
            theirs[clients] =
                runClients(clients, [&] { return sockets.client(); }, sockets.pid, seconds);
            print("socket server, " + std::to_string(clients) + " clients", theirs[clients]);
        }
        for (const std::int64_t count : s_clientCounts) {
            const int clients = static_cast<int>(count);
            if (clients > 1 && hasCount(1))
                s_ratios.note("query, " + std::to_string(clients) + " clients / 1 client (calls/s)",
                              ours[clients].callsPerSecond / ours[1].callsPerSecond);
            s_ratios.note(
                "query / socket server, " + std::to_string(clients) + " clients (calls/s)",
                ours[clients].callsPerSecond / theirs[clients].callsPerSecond);
        }
        if (hasCount(120)) {
            s_ratios.note("query, 120 clients: p99 / median", ours[120].p99Us / ours[120].medianUs);
            s_ratios.note("socket server, 120 clients: p99 / median",
                          theirs[120].p99Us / theirs[120].medianUs);
        }

        const Run spaced = runClients(1, connectOurs, server, std::min(seconds, 0.5), true);
        print("query, 1 ms apart", spaced);
        const Run futexSpaced = spacedFutex(std::min(seconds, 0.5), false);
        print("futex ping-pong, 1 ms apart", futexSpaced);
        s_ratios.note("query / futex ping-pong, 1 ms apart (median)",
                      spaced.medianUs / futexSpaced.medianUs);
        // The same placement as ours: a pair that shares a CPU pays no wake-up across CPUs,
        // and ours, placed apart, always does.
        const Run futexPlaced = spacedFutex(std::min(seconds, 0.5), true);
        print("futex ping-pong as ours, 1 ms apart", futexPlaced);
        s_ratios.note("query / futex ping-pong as ours, 1 ms apart (median)",
                      spaced.medianUs / futexPlaced.medianUs);
    }

    if (idleClients > 0) {
        for (int rep = 1; rep <= repetitions; ++rep) {
            std::printf("\n-- %d idle clients, repetition %d (%s)\n", idleClients, rep,
                        machineLoad().c_str());
            const Run alone = runClients(8, connectOurs, server, seconds);
            print("query, 8 clients alone", alone);
            IdleCrowd crowd;
            const double serverCpu0 = processCpuSeconds(server);
            const std::int64_t t0 = nowNs();
            crowd.start(
                idleClients, [] { return static_cast<bool>(connectOurs()); },
                [] {
                    return std::string(Pym::errorName(Pym::lastError())) + ": " +
                           Pym::lastErrorText();
                },
                true);
            const double connectSeconds = static_cast<double>(nowNs() - t0) / 1e9;
            std::printf("%d idle clients connected in %.2f s (CPU: server %.2f s, clients "
                        "%.2f s)\n",
                        idleClients, connectSeconds, processCpuSeconds(server) - serverCpu0,
                        crowd.cpuSeconds());
            const Run beside = runClients(8, connectOurs, server, seconds);
            print("query, 8 clients beside the idle ones", beside);
            std::printf("%-40s server CPU %4.1f%%\n", "idle server with idle clients, 1 s",
                        100 * pymbench::cpuShareOver(server, 1.0));
            crowd.stop();
            s_ratios.note("query, 8 clients beside idle ones / alone (calls/s)",
                          beside.callsPerSecond / alone.callsPerSecond);
            s_ratios.note("query, 8 clients beside idle ones: p99 / median",
                          beside.p99Us / beside.medianUs);

            const Run socketAlone =
                runClients(8, [&] { return sockets.client(); }, sockets.pid, seconds);
            print("socket server, 8 clients alone", socketAlone);
            IdleCrowd socketCrowd;
            const double socketCpu0 = processCpuSeconds(sockets.pid);
            const std::int64_t socketT0 = nowNs();
            socketCrowd.start(
                idleClients, [&] { return sockets.connect() >= 0; },
                [] { return std::string("socket: ") + std::strerror(errno); }, false);
            std::printf("socket server: %d idle clients connected in %.2f s (CPU: server %.2f s, "
                        "clients %.2f s)\n",
                        idleClients, static_cast<double>(nowNs() - socketT0) / 1e9,
                        processCpuSeconds(sockets.pid) - socketCpu0, socketCrowd.cpuSeconds());
            const Run socketBeside =
                runClients(8, [&] { return sockets.client(); }, sockets.pid, seconds);
            print("socket server, 8 clients beside idle ones", socketBeside);
            socketCrowd.stop();
            s_ratios.note("socket server, 8 clients beside idle ones / alone (calls/s)",
                          socketBeside.callsPerSecond / socketAlone.callsPerSecond);
            s_ratios.note("query / socket server, 8 clients beside idle ones (calls/s)",
                          beside.callsPerSecond / socketBeside.callsPerSecond);
        }
    }
    s_ratios.print(58, 7);
    sockets.stop();
    Pym::shutdown();
    return 0;
}
