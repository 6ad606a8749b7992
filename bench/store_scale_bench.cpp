// store_scale_bench.cpp - the store at scale through a real server, beside a hash-map server that
// shares no code with the project, in one run.
//
// For each server (ours, and a baseline: one process, std::unordered_map of names, a Unix stream
// socket per client, the end of a client seen as the end of its connection) one fresh server is
// filled for each store size (10^3 and 10^6 regions of 64 bytes by default), all of them alive at
// once, each by a holder process that keeps every region:
//   memory      the server's resident memory per region after its holder allocated them: its
//               private pages (heap) and its shared pages (segments), from /proc
//   attach, query, release
//               a visitor process times each request on its own (scattered names; the holder
//               keeps every region referenced, so a release only drops the visitor's reference).
//               The sizes take turns, repetition after repetition (a fresh visitor each time, a
//               new stretch of names at each repetition), so that each meets the same machine and
//               follows the same work: the ratio of the sizes is given per repetition (min /
//               median / max). Beside the CPU of both sides, the server's cache misses and data
//               TLB misses per request (its serving thread's user-space counts), where the
//               machine lets a process count them.
//   end of a client holding every region
//               a prober process sends a query after another and times each; the holder is
//               killed while a sharer still references every region (the regions stay in use),
//               then the sharer, the last holder (every region is released). Reported: the
//               prober's median, p99, p99.9 and longest request in the second after each end,
//               how many took over 1 ms, and the CPU the server burned in it (a second with no
//               end before them shows what the machine alone does to the prober). Beside the
//               prober, all along, a bare futex ping-pong between two processes of its own shows
//               in the same windows how long the machine alone held a process back.
// Usage: store_scale_bench [--sizes=1000,1000000] [--ops=20000] [--repetitions=5]
//                          [--servers=ours,baseline]
#include <dirent.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_baselines.h"
#include "bench_latencies.h"
#include "bench_options.h"
#include "bench_processes.h"
#include "bench_server.h"

namespace {

constexpr std::uint32_t regionBytes = 64;
using pymbench::blockBytes;

using pymbench::nowNs;
using pymbench::ownCpuSeconds;
using pymbench::scheduledCpuSeconds;
using pymbench::sharedArray;

/// RssAnon and RssShmem of a process, bytes.
struct Resident {
    double anon = 0, shmem = 0;
};
Resident residentOf(pid_t pid) {
    Resident r;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return r;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long kb = 0;
        if (std::sscanf(line, "RssAnon: %lu kB", &kb) == 1)
            r.anon = kb * 1024.0;
        else if (std::sscanf(line, "RssShmem: %lu kB", &kb) == 1)
            r.shmem = kb * 1024.0;
    }
    std::fclose(f);
    return r;
}

std::string nameOf(std::int64_t i) {
    return "scale.region." + std::to_string(i);
}

std::int64_t scattered(std::int64_t i, std::int64_t n) {
    return (i * 7919) % n;
}

// ---- ours ----

struct Ours {
    static const char* title() { return "ours"; }
    bool connect() { return Pym::initialize() == 0; }
    pid_t serverPid() const { return pymbench::connectedServer(); }
    bool fill(std::int64_t n) {
        Pym::Status status;
        for (std::int64_t i = 0; i < n; ++i) {
            void* p = Pym::allocate(nameOf(i).c_str(), regionBytes, &status);
            if (!p || Pym::complete(p) != 0)
                return false;
        }
        return true;
    }
    bool attachAll(std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i)
            if (!attach(i))
                return false;
        return true;
    }
    void* attach(std::int64_t i) {
        std::size_t size;
        Pym::Status status;
        return Pym::attach(nameOf(i).c_str(), &size, &status);
    }
    bool query(std::int64_t i) {
        std::size_t size;
        int count;
        Pym::Status status;
        Pym::query(nameOf(i).c_str(), &size, &count, &status);
        return status == Pym::exists;
    }
    bool release(void* p) { return Pym::release(p) == 0; }
    void shutdown() { Pym::shutdown(); }
};

// ---- the baseline: a hash-map server over Unix stream sockets ----

enum BaselineOp : std::int32_t { opFill = 1, opAttachAll, opAttach, opQuery, opRelease, opStop };

struct Block {
    std::int32_t op;
    std::int32_t rc;
    std::int64_t count;
    std::uint64_t handle;
    char name[blockBytes - 24];
};
static_assert(sizeof(Block) == blockBytes);

class MapServer {
  public:
    void run(int listener) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept(listener, nullptr, nullptr);
                if (c >= 0)
                    fds.push_back({c, POLLIN, 0});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Block b;
                if (!pymbench::readWhole(fds[i].fd, &b, sizeof b)) {
                    end(fds[i].fd);
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i--));
                    continue;
                }
                if (b.op == opStop)
                    return;
                serve(fds[i].fd, b);
                if (::write(fds[i].fd, &b, sizeof b) != sizeof b)
                    continue;
            }
        }
    }

  private:
    struct Region {
        void* data;
        std::uint32_t size;
        std::int32_t timeReleased;
        std::vector<int> holders;  // client connections
    };
    void hold(Region* r, int client) {
        if (std::find(r->holders.begin(), r->holders.end(), client) == r->holders.end()) {
            r->holders.push_back(client);
            d_held[client].insert(r);
        }
        r->timeReleased = 0;
    }
    void drop(Region* r, int client) {
        r->holders.erase(std::find(r->holders.begin(), r->holders.end(), client));
        if (r->holders.empty())
            r->timeReleased = static_cast<std::int32_t>(::time(nullptr));
    }
    void serve(int client, Block& b) {
        b.name[sizeof b.name - 1] = '\0';
        b.rc = 0;
        switch (b.op) {
            case opFill:
                for (std::int64_t i = 0; i < b.count; ++i) {
                    auto [it, isNew] = d_names.try_emplace(nameOf(i));
                    if (isNew) {
                        it->second = {std::malloc(regionBytes), regionBytes, -1, {}};
                        d_byData.emplace(it->second.data, &it->second);
                    }
                    hold(&it->second, client);
                }
                break;
            case opAttachAll:
                for (std::int64_t i = 0; i < b.count; ++i)
                    hold(&d_names.find(nameOf(i))->second, client);
                break;
            case opAttach:
            case opQuery: {
                auto it = d_names.find(b.name);
                if (it == d_names.end()) {
                    b.rc = -1;
                    break;
                }
                if (b.op == opAttach)
                    hold(&it->second, client);
                b.handle = reinterpret_cast<std::uintptr_t>(it->second.data);
                b.count = static_cast<std::int64_t>(it->second.holders.size());
                break;
            }
            case opRelease: {
                auto it = d_byData.find(reinterpret_cast<void*>(b.handle));
                auto held = d_held.find(client);
                if (it == d_byData.end() || held == d_held.end() || !held->second.erase(it->second))
                    break;
                drop(it->second, client);
                break;
            }
            default:
                b.rc = -1;
        }
    }
    void end(int client) {
        auto it = d_held.find(client);
        if (it == d_held.end())
            return;
        for (Region* r : it->second)
            drop(r, client);
        d_held.erase(it);
    }

    std::unordered_map<std::string, Region> d_names;
    std::unordered_map<void*, Region*> d_byData;
    std::unordered_map<int, std::unordered_set<Region*>> d_held;
};

std::string s_baselineAddress;  // abstract socket name of this run's baseline server
pid_t s_baselineServer = 0;

struct Baseline {
    static const char* title() { return "hash-map server"; }
    int fd = -1;
    bool connect() {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a;
        const socklen_t length = pymbench::abstractAddress(s_baselineAddress, &a);
        for (int tries = 0; tries < 1000; ++tries) {
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) == 0)
                return true;
            ::usleep(1000);
        }
        return false;
    }
    pid_t serverPid() const { return s_baselineServer; }
    bool call(Block& b) {
        return ::write(fd, &b, sizeof b) == sizeof b && pymbench::readWhole(fd, &b, sizeof b) &&
               b.rc == 0;
    }
    Block request(std::int32_t op, std::int64_t i = 0) {
        Block b{};
        b.op = op;
        b.count = i;
        if (op == opAttach || op == opQuery)
            std::snprintf(b.name, sizeof b.name, "%s", nameOf(i).c_str());
        return b;
    }
    bool fill(std::int64_t n) {
        Block b = request(opFill, n);
        return call(b);
    }
    bool attachAll(std::int64_t n) {
        Block b = request(opAttachAll, n);
        return call(b);
    }
    void* attach(std::int64_t i) {
        Block b = request(opAttach, i);
        return call(b) ? reinterpret_cast<void*>(b.handle) : nullptr;
    }
    bool query(std::int64_t i) {
        Block b = request(opQuery, i);
        return call(b);
    }
    bool release(void* p) {
        Block b = request(opRelease);
        b.handle = reinterpret_cast<std::uintptr_t>(p);
        return call(b);
    }
    void shutdown() {
        Block b = request(opStop);
        (void)!::write(fd, &b, sizeof b);
    }
};

void startBaselineServer(const std::string& address) {
    s_baselineAddress = address;
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    const socklen_t length = pymbench::abstractAddress(address, &a);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("baseline server");
        std::exit(1);
    }
    s_baselineServer = ::fork();
    if (s_baselineServer == 0) {
        MapServer().run(listener);
        std::_Exit(0);
    }
    ::close(listener);
}

// ---- shared records of the child processes ----

struct Sample {
    std::int64_t at;  // start, ns
    std::int64_t ns;  // latency
};

constexpr int phaseCount = 3;
const char* const phaseNames[phaseCount] = {"attach", "query", "release"};

/// Counts of the server's serving thread during one phase of a visitor.
struct Counts {
    double cacheMisses = -1, tlbMisses = -1;  ///< -1: the machine does not count them
};

struct Control {
    std::atomic<int> ready{0};
    std::atomic<int> stop{0};
    std::atomic<int> failed{0};
    std::atomic<int> serverPid{0};
    std::atomic<std::int64_t> samples{0};
    std::atomic<std::int64_t> pings{0};
    double visitorCpu[phaseCount] = {};  // the visitor's CPU, seconds
    double visitorServerCpu[phaseCount] = {};
    Counts counts[phaseCount];
};

constexpr std::size_t maxSamples = 4'000'000;
/// Queries a visitor sends before it times anything.
constexpr int warmUpQueries = 500;

struct Stats {
    double median = 0, p99 = 0, p999 = 0, max = 0;
    std::size_t count = 0;
    std::size_t overOneMs = 0;  ///< requests that took more than 1 ms
};
Stats statsOf(std::vector<std::int64_t> ns) {
    Stats s;
    if (ns.empty())
        return s;
    std::sort(ns.begin(), ns.end());
    s.count = ns.size();
    s.median = pymbench::quantileOf(ns, 0.5);
    s.p99 = pymbench::quantileOf(ns, 0.99);
    s.p999 = pymbench::quantileOf(ns, 0.999);
    s.max = static_cast<double>(ns.back());
    s.overOneMs = static_cast<std::size_t>(
        ns.end() - std::upper_bound(ns.begin(), ns.end(), std::int64_t{1'000'000}));
    return s;
}

std::string timeText(double ns) {
    char text[32];
    if (ns >= 1e6)
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3)
        std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f ns", ns);
    return text;
}

// ---- the server's counters ----

/// A user-space hardware count of thread `tid`; -1 when the machine does not give one.
int openCounter(pid_t tid, std::uint32_t type, std::uint64_t config) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = type;
    a.config = config;
    a.disabled = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    return static_cast<int>(::syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
}

/// The serving thread's cache misses and data TLB misses over a stretch of requests.
class ServerCounters {
  public:
    explicit ServerCounters(pid_t server) {
        d_fds[0] = openCounter(server, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES);
        d_fds[1] = openCounter(server, PERF_TYPE_HW_CACHE,
                               PERF_COUNT_HW_CACHE_DTLB | (PERF_COUNT_HW_CACHE_OP_READ << 8) |
                                   (PERF_COUNT_HW_CACHE_RESULT_MISS << 16));
    }
    ~ServerCounters() {
        for (int fd : d_fds)
            if (fd >= 0)
                ::close(fd);
    }
    void start() {
        for (int fd : d_fds)
            if (fd >= 0) {
                ::ioctl(fd, PERF_EVENT_IOC_RESET, 0);
                ::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
            }
    }
    /// The counts since start, per request.
    Counts stop(int requests) {
        double values[2] = {-1, -1};
        for (int k = 0; k < 2; ++k) {
            std::uint64_t v = 0;
            if (d_fds[k] >= 0) {
                ::ioctl(d_fds[k], PERF_EVENT_IOC_DISABLE, 0);
                if (::read(d_fds[k], &v, sizeof v) == sizeof v)
                    values[k] = static_cast<double>(v) / requests;
            }
        }
        return {values[0], values[1]};
    }

  private:
    int d_fds[2] = {-1, -1};
};

// ---- the processes ----

template <class Server, class Body>
pid_t spawn(Control* control, Body body) {
    pid_t child = ::fork();
    if (child == 0) {
        Server server;
        if (!server.connect()) {
            control->failed.fetch_add(1);
            std::_Exit(1);
        }
        control->serverPid.store(server.serverPid());
        if (!body(server))
            control->failed.fetch_add(1);
        std::_Exit(0);
    }
    return child;
}

/// A child without a server: runs `body` and exits.
template <class Body>
pid_t spawnPlain(Body body) {
    pid_t child = ::fork();
    if (child == 0) {
        body();
        std::_Exit(0);
    }
    return child;
}

void waitReady(Control* control, int count) {
    while (control->ready.load() < count && control->failed.load() == 0)
        ::usleep(1000);
}

/// One store: a fresh server of `n` regions, filled by a holder that keeps them.
struct Store {
    std::int64_t n = 0;
    std::string name;  ///< the server's shared resource name, or the baseline's socket
    pid_t baselineServer = 0;
    Control* control = nullptr;
    pid_t holder = 0;
    pid_t server = 0;
    Resident resident;
    bool isFilled = false;
    // Per phase: every repetition's samples, and each repetition's median.
    std::vector<std::int64_t> ns[phaseCount];
    std::vector<double> medians[phaseCount];
    double clientCpu[phaseCount] = {}, serverCpu[phaseCount] = {};
    double cacheMisses[phaseCount] = {}, tlbMisses[phaseCount] = {};
    int counted = 0;  ///< repetitions with counts
    int visits = 0;   ///< requests of each phase over every repetition
    std::string endReport;
};

/// Children made from now on speak to `store`'s server.
void select(const Store& store) {
    ::setenv("ORUINI", store.name.c_str(), 1);
    s_baselineAddress = store.name;
    s_baselineServer = store.baselineServer;
}

template <class Server>
void fill(Store& store) {
    select(store);
    Control* control = store.control = sharedArray<Control>(1);
    const std::int64_t n = store.n;
    store.holder = spawn<Server>(control, [control, n](Server& s) {
        control->ready.fetch_add(1);
        while (control->ready.load() < 2)
            ::usleep(1000);
        if (!s.fill(n))
            return false;
        control->ready.fetch_add(1);
        for (;;)
            ::pause();
    });
    waitReady(control, 1);
    const Resident empty = residentOf(control->serverPid.load());
    control->ready.fetch_add(1);
    waitReady(control, 3);
    if (control->failed.load())
        return;
    store.server = control->serverPid.load();
    store.resident = residentOf(store.server);
    store.resident.anon -= empty.anon;
    store.resident.shmem -= empty.shmem;
    store.isFilled = true;
}

/// One repetition of the visitor on `store`: `ops` attaches, queries and releases of names from
/// the `repetition`th stretch.
template <class Server>
void visit(Store& store, int ops, int repetition) {
    select(store);
    Control* control = store.control;
    auto* visitorNs = sharedArray<std::int64_t>(phaseCount * static_cast<std::size_t>(ops));
    const std::int64_t n = store.n;
    const pid_t server = store.server;
    pid_t visitor = spawn<Server>(control, [&](Server& s) {
        std::vector<void*> held(static_cast<std::size_t>(ops));
        ServerCounters counters(server);
        // Untimed queries of names outside the stretch first: the server is as awake for either
        // size (a server that slept since the last turn would make the first requests pay its
        // wake-up), and none of the stretch is touched.
        for (int i = 0; i < warmUpQueries; ++i)
            if (!s.query(scattered(static_cast<std::int64_t>(repetition + 1) * ops + i, n)))
                return false;
        for (int phase = 0; phase < phaseCount; ++phase) {
            const double cpu0 = ownCpuSeconds(), server0 = scheduledCpuSeconds(server);
            counters.start();
            for (int i = 0; i < ops; ++i) {
                const std::int64_t k =
                    scattered(static_cast<std::int64_t>(repetition) * ops + i, n);
                const std::int64_t start = nowNs();
                bool ok = phase == 0   ? (held[i] = s.attach(k)) != nullptr
                          : phase == 1 ? s.query(k)
                                       : s.release(held[i]);
                visitorNs[phase * ops + i] = nowNs() - start;
                if (!ok)
                    return false;
            }
            control->counts[phase] = counters.stop(ops);
            control->visitorCpu[phase] = ownCpuSeconds() - cpu0;
            control->visitorServerCpu[phase] = scheduledCpuSeconds(server) - server0;
        }
        return true;
    });
    ::waitpid(visitor, nullptr, 0);
    bool isCounted = true;
    for (int phase = 0; phase < phaseCount; ++phase) {
        std::vector<std::int64_t> ns(visitorNs + phase * ops, visitorNs + (phase + 1) * ops);
        store.medians[phase].push_back(statsOf(ns).median);
        store.ns[phase].insert(store.ns[phase].end(), ns.begin(), ns.end());
        store.clientCpu[phase] += control->visitorCpu[phase];
        store.serverCpu[phase] += control->visitorServerCpu[phase];
        const Counts& c = control->counts[phase];
        isCounted = isCounted && c.cacheMisses >= 0 && c.tlbMisses >= 0;
        store.cacheMisses[phase] += c.cacheMisses;
        store.tlbMisses[phase] += c.tlbMisses;
    }
    store.counted += isCounted ? 1 : 0;
    store.visits += ops;
    ::munmap(visitorNs, sizeof(std::int64_t) * phaseCount * static_cast<std::size_t>(ops));
}

/// The ends of the holder and then of the sharer, timed by the prober and the futex pair.
template <class Server>
void measureEnds(Store& store) {
    select(store);
    Control* control = store.control;
    const std::int64_t n = store.n;
    auto* samples = sharedArray<Sample>(maxSamples);
    auto* pings = sharedArray<Sample>(maxSamples);

    // The sharer references every region too; the prober queries without pause.
    control->ready.store(0);
    pid_t sharer = spawn<Server>(control, [&](Server& s) {
        if (!s.attachAll(n))
            return false;
        control->ready.fetch_add(1);
        for (;;)
            ::pause();
    });
    waitReady(control, 1);
    pid_t prober = spawn<Server>(control, [&](Server& s) {
        control->ready.fetch_add(1);
        std::int64_t i = 0;
        while (!control->stop.load()) {
            const std::int64_t start = nowNs();
            if (!s.query(scattered(i++, n)))
                return false;
            const std::int64_t at = control->samples.fetch_add(1);
            if (at < static_cast<std::int64_t>(maxSamples))
                samples[at] = {start, nowNs() - start};
        }
        return true;
    });
    // The futex pair, timing its round trips back to back beside the prober.
    pid_t pinger = spawnPlain([&] {
        pymbench::FutexPingPong pair;
        pair.start();
        while (!control->stop.load()) {
            const std::int64_t start = nowNs();
            pair.call();
            const std::int64_t at = control->pings.fetch_add(1);
            if (at < static_cast<std::int64_t>(maxSamples))
                pings[at] = {start, nowNs() - start};
        }
        pair.stop();
    });
    waitReady(control, 2);
    ::usleep(300'000);

    struct Window {
        const char* what;
        std::int64_t from, to;
        double serverCpu;
    };
    std::vector<Window> windows;
    const std::int64_t quietFrom = nowNs() - 200'000'000;
    windows.push_back({"no end", quietFrom, nowNs(), 0});
    for (auto [what, pid] : {std::pair{"end, others hold them", store.holder},
                             std::pair{"end, the last holder", sharer}}) {
        const double cpu0 = scheduledCpuSeconds(store.server);
        const std::int64_t at = nowNs();
        pymbench::endProcess(pid);
        ::usleep(1'000'000);
        windows.push_back({what, at, nowNs(), scheduledCpuSeconds(store.server) - cpu0});
    }
    store.holder = 0;
    control->stop.store(1);
    ::waitpid(prober, nullptr, 0);
    ::waitpid(pinger, nullptr, 0);

    std::string report;
    char line[512];
    auto windowStats = [](const Sample* all, std::int64_t taken, const Window& w) {
        std::vector<std::int64_t> ns;
        for (std::int64_t i = 0; i < taken; ++i)
            if (all[i].at >= w.from && all[i].at < w.to)
                ns.push_back(all[i].ns);
        return statsOf(ns);
    };
    const auto cap = static_cast<std::int64_t>(maxSamples);
    const std::int64_t taken = std::min(control->samples.load(), cap);
    const std::int64_t pinged = std::min(control->pings.load(), cap);
    for (const Window& w : windows) {
        const Stats s = windowStats(samples, taken, w);
        std::snprintf(line, sizeof line,
                      "  query, %-22s median %9s  p99 %9s  p99.9 %9s  longest %9s  over 1 ms %zu"
                      "  server CPU %7s  (%zu)\n",
                      w.what, timeText(s.median).c_str(), timeText(s.p99).c_str(),
                      timeText(s.p999).c_str(), timeText(s.max).c_str(), s.overOneMs,
                      timeText(w.serverCpu * 1e9).c_str(), s.count);
        report += line;
        const Stats f = windowStats(pings, pinged, w);
        // The prober's requests over 1 ms during which the futex pair, too, waited over half a
        // millisecond for a round trip: the machine held both back.
        std::vector<Sample> stalls;
        for (std::int64_t i = 0; i < pinged; ++i)
            if (pings[i].at >= w.from && pings[i].at < w.to && pings[i].ns > 500'000)
                stalls.push_back(pings[i]);
        std::size_t shared = 0;
        for (std::int64_t i = 0; i < taken; ++i) {
            const Sample& q = samples[i];
            if (q.at < w.from || q.at >= w.to || q.ns <= 1'000'000)
                continue;
            shared += std::any_of(stalls.begin(), stalls.end(), [&](const Sample& p) {
                return p.at < q.at + q.ns && q.at < p.at + p.ns;
            });
        }
        std::snprintf(line, sizeof line,
                      "    futex ping-pong, same second median %9s  p99 %9s  p99.9 %9s  longest %9s"
                      "  over 1 ms %zu  (%zu); the prober's over 1 ms while it too stalled: %zu\n",
                      timeText(f.median).c_str(), timeText(f.p99).c_str(),
                      timeText(f.p999).c_str(), timeText(f.max).c_str(), f.overOneMs, f.count,
                      shared);
        report += line;
    }
    if (control->failed.load()) {
        std::snprintf(line, sizeof line, "  %d client processes failed\n", control->failed.load());
        report += line;
    }
    store.endReport = report;
    ::munmap(samples, sizeof(Sample) * maxSamples);
    ::munmap(pings, sizeof(Sample) * maxSamples);
}

template <class Server>
void shutdown(Store& store) {
    select(store);
    if (store.holder)
        pymbench::endProcess(store.holder);
    pid_t last = spawn<Server>(store.control, [](Server& s) {
        s.shutdown();
        return true;
    });
    ::waitpid(last, nullptr, 0);
    if (store.baselineServer)
        ::waitpid(store.baselineServer, nullptr, 0);
    ::munmap(store.control, sizeof(Control));
}

std::string ratioText(std::vector<double> ratios) {
    if (ratios.empty())
        return "-";
    std::sort(ratios.begin(), ratios.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", ratios.front(),
                  ratios[ratios.size() / 2], ratios.back());
    return text;
}

template <class Server>
void measure(const std::vector<std::int64_t>& sizes, int ops, int repetitions, int run,
             const std::vector<pid_t>& baselineServers = {}) {
    const char* who = Server::title();
    std::vector<Store> stores(sizes.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        Store& store = stores[k];
        store.n = sizes[k];
        store.name = "pymscale_" + std::to_string(::getpid()) + "_" + std::to_string(run) + "_" +
                     std::to_string(k);
        if (!std::is_same_v<Server, Ours>)
            store.baselineServer = baselineServers.at(k);
        fill<Server>(store);
        if (!store.isFilled)
            std::printf("%s, %lld regions: the holder failed\n", who,
                        static_cast<long long>(store.n));
    }
    // The sizes take turns, repetition after repetition.
    for (int r = 0; r < repetitions; ++r)
        for (Store& store : stores)
            if (store.isFilled)
                visit<Server>(store, static_cast<int>(std::min<std::int64_t>(ops, store.n)), r);
    for (Store& store : stores)
        if (store.isFilled)
            measureEnds<Server>(store);

    for (Store& store : stores) {
        if (!store.isFilled) {
            shutdown<Server>(store);
            continue;
        }
        const double n = static_cast<double>(store.n);
        std::printf("%s, %lld regions of %u bytes\n", who, static_cast<long long>(store.n),
                    regionBytes);
        std::printf("  server memory per region: %.0f B private (heap), %.0f B shared (segments)\n",
                    store.resident.anon / n, store.resident.shmem / n);
        for (int phase = 0; phase < phaseCount; ++phase) {
            const Stats s = statsOf(store.ns[phase]);
            std::string counts = "  misses n/a";
            if (store.counted == repetitions) {
                char text[96];
                std::snprintf(text, sizeof text, "  server cache misses %5.1f  dTLB misses %5.1f",
                              store.cacheMisses[phase] / repetitions,
                              store.tlbMisses[phase] / repetitions);
                counts = text;
            }
            std::printf("  %-29s median %9s  p99 %9s  client CPU %7s  server CPU %7s%s\n",
                        phaseNames[phase], timeText(s.median).c_str(), timeText(s.p99).c_str(),
                        timeText(store.clientCpu[phase] * 1e9 / store.visits).c_str(),
                        timeText(store.serverCpu[phase] * 1e9 / store.visits).c_str(),
                        counts.c_str());
        }
        std::printf("%s", store.endReport.c_str());
        std::fflush(stdout);
        shutdown<Server>(store);
    }
    // Each larger size against the first, repetition by repetition.
    for (std::size_t k = 1; k < stores.size(); ++k) {
        const Store& small = stores[0];
        const Store& large = stores[k];
        if (!small.isFilled || !large.isFilled)
            continue;
        std::printf("%s, %lld ÷ %lld regions, %d repetitions taking turns (min / median / max)\n",
                    who, static_cast<long long>(large.n), static_cast<long long>(small.n),
                    repetitions);
        for (int phase = 0; phase < phaseCount; ++phase) {
            std::vector<double> ratios;
            for (int r = 0; r < repetitions; ++r)
                if (small.medians[phase][r] > 0)
                    ratios.push_back(large.medians[phase][r] / small.medians[phase][r]);
            std::printf("  %-29s %s\n", phaseNames[phase], ratioText(ratios).c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> sizes = {1000, 1000000};
    int ops = 20000;
    int repetitions = 5;
    std::string servers = "ours,baseline";
    const auto usage = [] {
        std::fprintf(stderr, "usage: store_scale_bench [--sizes=1000,1000000] [--ops=20000] "
                             "[--repetitions=5] [--servers=ours,baseline]\n");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
            if ((sizes = pymbench::numbersOf(argv[i] + 8)).empty())
                return usage();
        } else if (std::strncmp(argv[i], "--ops=", 6) == 0) {
            ops = std::atoi(argv[i] + 6);
        } else if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
            repetitions = std::max(1, std::atoi(argv[i] + 14));
        } else if (std::strncmp(argv[i], "--servers=", 10) == 0) {
            servers = argv[i] + 10;
        } else {
            return usage();
        }
    }
    pymbench::useServerOfThisBuild();
    ::signal(SIGPIPE, SIG_IGN);
    // The baseline's servers are forked first, from a process that has used no heap yet, so
    // that their memory is theirs alone.
    std::vector<pid_t> baselineServers;
    if (servers.find("baseline") != std::string::npos)
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            startBaselineServer("pymscale_" + std::to_string(::getpid()) + "_1_" +
                                std::to_string(k));
            baselineServers.push_back(s_baselineServer);
        }
    if (servers.find("ours") != std::string::npos)
        measure<Ours>(sizes, ops, repetitions, 0);
    if (servers.find("baseline") != std::string::npos)
        measure<Baseline>(sizes, ops, repetitions, 1, baselineServers);
    return 0;
}
