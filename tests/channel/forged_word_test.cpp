// forged_word_test.cpp - words a process writes into the IPC area to pass for another, or that
// it spoils at random, change nothing for any other client beyond a failed call with a reason,
// and every call returns within its bound. Real processes: a victim, a forger, a newcomer.
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "channel/pym_channel_client.h"
#include "channel/pym_ipc_layout.h"
#include "client/pym_client_access.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "server_fixture.h"
#include "support/settings_location.h"

namespace pymtest {
namespace {
// Its own names: the tests of a folder may be compiled as one unit.
namespace forged {

namespace channel = pym::channel;
using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The most any one call of the victim or the newcomer may take: the claim of a slot waits up to
// two seconds for a forged owner word to be cleared; the rest is margin for a loaded machine.
constexpr long callBoundMs = 3000;
// How long the victim goes on calling while the forger is at work.
constexpr long forgeryMs = 800;
constexpr std::uint32_t victimBytes = 64;
constexpr unsigned char victimPattern = 0x5A;
// What a forger flips in a byte of the victim's request: "victim" becomes "Victim".
constexpr unsigned char changedBit = 0x20;

// Where the forger finds its victim.
struct Victim {
    int pid;
    int slot;
    int serverPid;
};

channel::ChannelSlot& slotOf(int index) {
    return channel::tailOf(Pym::s_pipcMemory)->d_slots[index];
}

// One request as this process's channel sends it, with every word as the caller made it.
bool sendRaw(PymAllIpcParms* pparms) {
    if (Pym::lock() != 0)
        return false;
    const bool isAnswered = Pym::s_pipcMemory->sendCall(pparms) == 0;
    Pym::unlock();
    return isAnswered;
}

PymAllIpcParms named(std::int32_t op, const char* name) {
    PymAllIpcParms parms{};
    parms.header.op = op;
    std::strncpy(parms.header.name, name, sizeof parms.header.name - 1);
    return parms;
}

// Takes all the room a small memory ceiling leaves, writing over every byte it is given: a
// region of another's that the server had given up would be among them. Then gives it back.
void takeAllTheRoom() {
    for (std::uint32_t size : {4096u, 64u})
        for (int i = 0;; ++i) {
            const std::string name = "fill." + std::to_string(size) + "." + std::to_string(i);
            Pym::Status status;
            void* region = Pym::allocate(name.c_str(), size, &status);
            if (!region)
                break;
            std::memset(region, 0xEE, size);
            Pym::complete(region);
        }
    // The room goes back for the victim's own calls.
    Pym::releaseNow("fill.");
}

// Asks for the victim's region to be released at once, naming the victim, and then takes all
// the room a small memory ceiling leaves, writing over every byte it is given: had the server
// believed the pid, the victim's region would be among them.
void releaseNamingTheVictim(const Victim& victim) {
    PymAllIpcParms query = named(PymAllIpcParms::opQuery, "victim");
    if (!sendRaw(&query) || query.query.status != Pym::exists)
        return;
    PymAllIpcParms release = named(PymAllIpcParms::opReleaseNow, "");
    release.release.serverSharedMemory = query.query.serverSharedMemory;
    release.release.pid = victim.pid;
    sendRaw(&release);
    PymAllIpcParms byName = named(PymAllIpcParms::opReleaseNow, "victim");
    byName.release.pid = victim.pid;
    sendRaw(&byName);
    takeAllTheRoom();
}

// Says in an initialize, with both words as a process whose library was loaded again writes
// them, that the victim has just connected afresh, and then takes all the room: had the server
// believed the words, it would have dropped the victim's region, and the room taken would hold
// it.
void initializeNamingTheVictimFresh(const Victim& victim) {
    PymAllIpcParms initialize{};
    initialize.header.op = PymAllIpcParms::opInitialize;
    initialize.serverPid.newClientPid = victim.pid;
    initialize.serverPid.newClientMark =
        static_cast<std::uint32_t>(victim.pid) ^ PymServerPidParms::freshMark;
    sendRaw(&initialize);
    takeAllTheRoom();
}

// Allocates a name for pid 1, which runs for ever, and never completes it; then ends.
void allocateNamingPidOne(const Victim&) {
    PymAllIpcParms allocate = named(PymAllIpcParms::opAllocate, "wedge");
    allocate.allocate.sharedMemorySize = 64;
    allocate.allocate.pid = 1;
    sendRaw(&allocate);
}

// Gives every free slot, and its own, a live owner (pid 1), so that no slot looks free when
// it has ended.
void ownEveryFreeSlot(const Victim&) {
    for (int i = 0; i < channel::slotCount; ++i) {
        std::int32_t free = 0;
        std::atomic_ref<std::int32_t>(slotOf(i).d_ownerPid).compare_exchange_strong(free, 1);
    }
    std::atomic_ref<std::int32_t>(slotOf(channel::ownSlot()).d_ownerPid).store(1);
}

// Names another live process as the owner of the victim's slot.
void takeTheVictimsOwnerWord(const Victim& victim) {
    std::atomic_ref<std::int32_t>(slotOf(victim.slot).d_ownerPid).store(1);
}

#if !defined(_WIN32)
void stopTheServer(const Victim& victim) {
    ::kill(victim.serverPid, SIGSTOP);
}

// The victim waits for the stopped server to take its request: the forger says the server has
// taken it, and lets the server go on.
void markTheVictimsRequestTaken(const Victim& victim) {
    auto state = std::atomic_ref<std::uint32_t>(slotOf(victim.slot).d_state);
    const auto start = Clock::now();
    while (channel::stateOf(state.load()) != channel::slotRequested && elapsedMs(start) < 2000)
        pym::platform::sleepMs(1);
    std::uint32_t word = state.load();
    state.store((word & ~channel::slotStateMask) | channel::slotTaken);
    ::kill(victim.serverPid, SIGCONT);
}

// The victim waits for the stopped server to take its request: the forger changes a byte of it
// (a name's first letter, or an address's lowest byte) and lets the server go on.
void changeTheVictimsWaitingRequest(const Victim& victim) {
    auto state = std::atomic_ref<std::uint32_t>(slotOf(victim.slot).d_state);
    const auto start = Clock::now();
    while (channel::stateOf(state.load()) != channel::slotRequested && elapsedMs(start) < 2000)
        pym::platform::sleepMs(1);
    reinterpret_cast<unsigned char*>(slotOf(victim.slot).d_parms.word)[8] ^= changedBit;
    ::kill(victim.serverPid, SIGCONT);
}
#endif

#if !defined(_WIN32)
// Makes request `parms` in slot `index` as a client does, with request number `number`, and
// waits a while for what becomes of it: true when it was answered.
bool requestInSlot(int index, const PymAllIpcParms& parms, std::uint32_t number) {
    channel::ChannelTail* ptail = channel::tailOf(Pym::s_pipcMemory);
    channel::ChannelSlot& slot = ptail->d_slots[index];
    channel::copyBlock(&slot.d_parms, &parms);
    channel::sealRequest(slot);
    auto state = std::atomic_ref<std::uint32_t>(slot.d_state);
    state.store(channel::slotWord(number, channel::slotRequested));
    std::atomic_ref<std::uint32_t>(ptail->d_ready[index / 32]).fetch_or(1u << (index % 32));
    Pym::s_pcallEvent->post();
    const auto start = Clock::now();
    while (elapsedMs(start) < 1000) {
        const std::uint32_t word = state.load() & ~channel::slotSleeperBit;
        if (word == channel::slotWord(number, channel::slotAnswered))
            return true;
        if (word == channel::slotWord(number, channel::slotRefused))
            return false;
        pym::platform::sleepMs(1);
    }
    return false;
}

// Claims a free slot in the victim's name, naming as its proof each object the victim holds,
// with a proof that says so written into the first bytes of the segment that holds the
// victim's region; whenever a claim is answered, releases the victim's region from that slot,
// and takes all the room. Had the server believed a proof found in an object that another
// process can write, the victim's region would be among the bytes written over.
void claimWithAProofInASharedSegment(const Victim& victim) {
    PymAllIpcParms query = named(PymAllIpcParms::opQuery, "victim");
    if (!sendRaw(&query) || query.query.status != Pym::exists)
        std::_Exit(3);
    std::size_t size = 0;
    Pym::Status status;
    PymClientAccess* psegment =
        Pym::attach("victim", &size, &status)
            ? PymClientAccessList::getClientAccessUsingServerSegment(
                  reinterpret_cast<void*>(query.query.serverSharedMemorySegment))
            : nullptr;
    if (!psegment)
        std::_Exit(3);  // the forger could not make its forgery: the test fails
    void* const pshared = psegment->d_pclientSharedMemorySegment;
    channel::ChannelTail* ptail = channel::tailOf(Pym::s_pipcMemory);
    int index = -1;
    for (int i = channel::slotCount - 1; i >= 0 && index < 0; --i)
        if (std::atomic_ref<std::int32_t>(ptail->d_slots[i].d_ownerPid).load() == 0)
            index = i;
    if (index < 0)
        return;
    channel::ChannelSlot& slot = ptail->d_slots[index];
    const channel::SlotProof forged{channel::proofMagic, static_cast<std::uint32_t>(index),
                                    victim.pid, victim.serverPid};
    unsigned char saved[sizeof forged];
    std::uint32_t number = 1;
    for (int fd = 0; fd < 64; ++fd) {
        const std::string path =
            "/proc/" + std::to_string(victim.pid) + "/fd/" + std::to_string(fd);
        // A handle is the descriptor with the tag the object's file carries (its generation).
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0)
            continue;
        std::uint32_t generation = 0;
        const bool isRead = ::pread(file, &generation, sizeof generation, 8) == sizeof generation;
        ::close(file);
        if (!isRead)
            continue;
        const std::uint32_t handle = (generation & 0xFFFFu) << 16 | static_cast<std::uint32_t>(fd);
        std::atomic_ref<std::int32_t>(slot.d_ownerPid).store(victim.pid);
        std::memcpy(saved, pshared, sizeof saved);
        std::memcpy(pshared, &forged, sizeof forged);
        PymAllIpcParms claim{};
        claim.header.op = PymAllIpcParms::opInitialize;
        claim.word[channel::claimProofWord] = handle;
        const bool isAccepted = requestInSlot(index, claim, number++);
        std::memcpy(pshared, saved, sizeof saved);
        if (!isAccepted)
            continue;
        PymAllIpcParms release = named(PymAllIpcParms::opReleaseNow, "");
        release.release.serverSharedMemory = query.query.serverSharedMemory;
        requestInSlot(index, release, number++);
    }
    std::atomic_ref<std::uint32_t>(slot.d_state).store(channel::slotWord(0, channel::slotFree));
    std::atomic_ref<std::int32_t>(slot.d_ownerPid).store(0);
    Pym::releaseNow("victim");
    takeAllTheRoom();
}
#endif

// Random bytes over every slot but the forger's own, again and again, for as long as the victim
// calls.
void spoilEverySlot(const Victim&) {
    std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    const auto start = Clock::now();
    while (elapsedMs(start) < forgeryMs) {
        for (int i = 0; i < channel::slotCount; ++i) {
            if (i == channel::ownSlot())
                continue;
            auto* bytes = reinterpret_cast<unsigned char*>(&slotOf(i));
            for (std::size_t k = 0; k < sizeof(channel::ChannelSlot); ++k)
                bytes[k] = static_cast<unsigned char>(random());
        }
        pym::platform::sleepMs(1);
    }
}

void nothing(const Victim&) {}

struct Forgery {
    const char* what;
    void (*before)(const Victim&);  ///< before the victim's calls begin
    void (*during)(const Victim&);  ///< while they go on
    bool mayFailCalls;              ///< whether the victim's calls then may fail (with a reason)
};

const Forgery forgeries[] = {
    {"a releaseNow naming the victim's pid", releaseNamingTheVictim, nothing, false},
    {"an initialize naming the victim as connected afresh", initializeNamingTheVictimFresh,
     nothing, false},
    {"an allocate naming pid 1", allocateNamingPidOne, nothing, false},
    {"live owner words on every free slot and the forgers own", ownEveryFreeSlot, nothing, false},
    {"a live pid in the victim's owner word", nothing, takeTheVictimsOwnerWord, false},
#if !defined(_WIN32)
    {"taken in the victim's state word", stopTheServer, markTheVictimsRequestTaken, false},
    {"a byte of the victim's waiting request changed", stopTheServer,
     changeTheVictimsWaitingRequest, false},
    {"a claim in the victim's name proved by a segment it shares",
     claimWithAProofInASharedSegment, nothing, false},
#endif
    {"random bytes in every slot", nothing, spoilEverySlot, true},
};

// Holds a region with a pattern of bytes; tells who it is; once told, calls for forgeryMs while
// the forger works, then (told again) calls once more. Every call within its bound; a failed
// call only where the case allows it, and always with a reason; the bytes never change.
PYM_CHILD_ROLE(victim) {
    const Forgery& forgery = forgeries[args.number(0)];
    ValuePipe who(args.pipe(1));
    SyncPipe go = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    auto* region = static_cast<unsigned char*>(Pym::allocate("victim", victimBytes, &status));
    CHILD_EXPECT(region && status == Pym::doesNotExist);
    std::memset(region, victimPattern, victimBytes);
    CHILD_EXPECT(Pym::complete(region) == 0);
    who.send(static_cast<unsigned>(pym::platform::currentProcessId()));
    who.send(static_cast<unsigned>(channel::ownSlot()));
    who.send(static_cast<unsigned>(channel::connectedServerPid()));
    auto isIntact = [&] {
        for (std::uint32_t i = 0; i < victimBytes; ++i)
            if (region[i] != victimPattern)
                return false;
        return true;
    };
    // One round of calls; false when one failed. Each returns within the bound, and a failed
    // one says why.
    bool isCalm = false;
    auto round = [&](int n, bool* pisBounded) {
        bool isServed = true;
        auto check = [&](bool ok, Clock::time_point start) {
            *pisBounded = *pisBounded && elapsedMs(start) < callBoundMs;
            if (!ok && std::strlen(Pym::lastErrorText()) == 0)
                *pisBounded = false;  // a failure without a reason counts as unbounded
            if (!ok && isCalm)
                std::fprintf(stderr, "victim, after the forger: a call failed: '%s' (status %d)\n",
                             Pym::lastErrorText(), static_cast<int>(status));
            isServed = isServed && ok;
        };
        auto start = Clock::now();
        std::size_t size = 0;
        int count = 0;
        check(Pym::query("victim", &size, &count, &status) == region && size == victimBytes,
              start);
        const std::string name = "victim." + std::to_string(n % 8);
        start = Clock::now();
        void* other = Pym::allocate(name.c_str(), 32, &status);
        check(other != nullptr, start);
        if (other && status == Pym::doesNotExist) {
            start = Clock::now();
            check(Pym::complete(other) == 0, start);
        }
        if (other) {
            start = Clock::now();
            check(Pym::release(other) == 0, start);
        }
        return isServed;
    };
    CHILD_EXPECT(go.receive() == 1);
    bool isBounded = true;
    bool isServed = true;
    const auto start = Clock::now();
    for (int n = 0; elapsedMs(start) < forgeryMs || n == 0; ++n) {
        isServed = round(n, &isBounded) && isServed;
        CHILD_EXPECT(isIntact());
    }
    CHILD_EXPECT(isBounded);
    CHILD_EXPECT(isServed || forgery.mayFailCalls);
    CHILD_EXPECT(go.receive() == 2);
    // The forger has gone: everything is served again.
    isCalm = true;
    for (int n = 0; n < 8; ++n)
        CHILD_EXPECT(round(n, &isBounded));
    CHILD_EXPECT(isBounded);
    CHILD_EXPECT(isIntact());
    CHILD_EXPECT(Pym::query("victim", nullptr, nullptr, &status) == region);
    // No request of the victim's was carried out as another process changed it.
    for (int n = -1; n < 8; ++n) {
        const std::string changed = n < 0 ? "Victim" : "Victim." + std::to_string(n);
        CHILD_EXPECT(!Pym::query(changed.c_str(), nullptr, nullptr, &status) &&
                     status == Pym::doesNotExist);
    }
    return 0;
}

PYM_CHILD_ROLE(forger) {
    const Forgery& forgery = forgeries[args.number(0)];
    const Victim victim{static_cast<int>(args.number(1)), static_cast<int>(args.number(2)),
                        static_cast<int>(args.number(3))};
    SyncPipe done = args.pipe(4);
    SyncPipe go = args.pipe(5);
    CHILD_EXPECT(Pym::initialize() == 0);
    forgery.before(victim);
    done.send(1);
    CHILD_EXPECT(go.receive() == 1);
    forgery.during(victim);
    return 0;
}

// A client that comes after the forger has gone: it gets a slot, and (the first) the name the
// forger allocated for another is not wedged.
PYM_CHILD_ROLE(newcomer) {
    const long long index = args.number(0);
    SyncPipe served = args.pipe(1);
    SyncPipe leave = args.pipe(2);
    const auto start = Clock::now();
    CHILD_EXPECT(Pym::initialize() == 0);
    Pym::Status status;
    const std::string name = index == 0 ? "wedge" : "newcomer." + std::to_string(index);
    void* region = Pym::allocate(name.c_str(), 64, &status);
    CHILD_EXPECT(region && status != Pym::beingInitialized);
    if (status == Pym::doesNotExist)
        CHILD_EXPECT(Pym::complete(region) == 0);
    CHILD_EXPECT(elapsedMs(start) < 2 * callBoundMs);
    // Stays, holding its slot, until the others have theirs.
    served.send(1);
    CHILD_EXPECT(leave.receive() == 1);
    return 0;
}

class ForgedWordTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForgedWordTest, ChangesNothingForAnotherClientBeyondAFailedCallWithAReason) {
    SCOPED_TRACE(forgeries[GetParam()].what);
    SettingsLocation settings;
    settings.setValue("MemoryCeiling", "1048576");
    ValuePipe who;
    SyncPipe victimGo;
    ChildProcess victimProcess = spawnSelf("victim", {GetParam(), who, victimGo});
    const auto pid = static_cast<long long>(who.receive());
    const auto slot = static_cast<long long>(who.receive());
    const auto serverPid = static_cast<long long>(who.receive());
    ASSERT_GT(pid, 0);
    ASSERT_LT(slot, channel::slotCount);
    SyncPipe forgerDone;
    SyncPipe forgerGo;
    ChildProcess forgerProcess =
        spawnSelf("forger", {GetParam(), pid, slot, serverPid, forgerDone, forgerGo});
    ASSERT_EQ(forgerDone.receive(), 1);
    victimGo.send(1);
    pym::platform::sleepMs(100);
    forgerGo.send(1);
    EXPECT_EQ(forgerProcess.wait(), 0);
#if !defined(_WIN32)
    ::kill(static_cast<int>(serverPid), SIGCONT);  // whatever became of the forger
#endif
    // Clients that come now, while the victim lives, all get slots.
    constexpr int newcomerCount = 3;
    SyncPipe served;
    SyncPipe leave;
    std::vector<ChildProcess> newcomers;
    for (int i = 0; i < newcomerCount; ++i)
        newcomers.push_back(spawnSelf("newcomer", {i, served, leave}));
    for (int i = 0; i < newcomerCount; ++i)
        EXPECT_EQ(served.receive(), 1);
    for (int i = 0; i < newcomerCount; ++i)
        leave.send(1);
    for (ChildProcess& newcomer : newcomers)
        EXPECT_EQ(newcomer.wait(), 0);
    victimGo.send(2);
    EXPECT_EQ(victimProcess.wait(), 0);
    EXPECT_EQ(findServers(d_name).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForgedWordTest,
                         ::testing::Range(0, static_cast<int>(std::size(forgeries))),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = forgeries[info.param].what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

#if !defined(_WIN32)
// A "refused" written over a request the server is serving: the request is carried out once.
// The request is a dump into a fifo that nobody reads until the forger is done, so the server
// is busy with it all the while; each dump the server makes opens the fifo anew, so the reader
// counts how many were made.

// How many times the forger writes "refused": once over the request being served, or again
// over the request its owner asks again with.
constexpr int refusalCases[] = {1, 2};

PYM_CHILD_ROLE(slowRequester) {
    const std::string fifo = args.text(0);
    ValuePipe who(args.pipe(1));
    SyncPipe go = args.pipe(2);
    CHILD_EXPECT(Pym::initialize() == 0);
    who.send(static_cast<unsigned>(channel::ownSlot()));
    CHILD_EXPECT(go.receive() == 1);
    const auto start = Clock::now();
    const int rc = Pym::dump(fifo.c_str());
    if (rc != 0)
        std::fprintf(stderr, "dump: %s\n", Pym::lastErrorText());
    CHILD_EXPECT(rc == 0);
    CHILD_EXPECT(elapsedMs(start) < 10 * callBoundMs);
    return 0;
}

// Writes "refused" over the victim's request as soon as the server has taken it, and (with a
// second refusal) once more when the victim asks again; then tells the reader to read.
PYM_CHILD_ROLE(refusalForger) {
    const int slot = static_cast<int>(args.number(0));
    const int refusals = static_cast<int>(args.number(1));
    SyncPipe done = args.pipe(2);
    SyncPipe ready = args.pipe(3);
    CHILD_EXPECT(Pym::initialize() == 0);  // before the server is kept busy
    ready.send(1);
    auto state = std::atomic_ref<std::uint32_t>(slotOf(slot).d_state);
    for (int n = 0; n < refusals; ++n) {
        const std::uint32_t awaited = n == 0 ? channel::slotTaken : channel::slotRequested;
        const auto start = Clock::now();
        std::uint32_t word = state.load();
        while (channel::stateOf(word) != awaited && elapsedMs(start) < callBoundMs)
            word = state.load();
        CHILD_EXPECT(channel::stateOf(word) == awaited);
        state.store(channel::slotWord(channel::requestNumberOf(word), channel::slotRefused) |
                    (word & channel::slotSleeperBit));
        pym::platform::wakeWord(&slotOf(slot).d_state);
    }
    pym::platform::sleepMs(200);  // the victim has reacted: asked again, or claimed anew
    done.send(1);
    return 0;
}

// Reads the dump from the fifo once told, then waits a while for a second one: reports how
// many came.
PYM_CHILD_ROLE(dumpCounter) {
    const std::string fifo = args.text(0);
    SyncPipe read = args.pipe(1);
    ValuePipe count(args.pipe(2));
    CHILD_EXPECT(read.receive() == 1);
    unsigned dumps = 0;
    const int first = ::open(fifo.c_str(), O_RDONLY);
    CHILD_EXPECT(first >= 0);
    char buffer[4096];
    long bytes = 0;
    for (long got; (got = ::read(first, buffer, sizeof buffer)) > 0;)
        bytes += got;
    ::close(first);
    dumps += bytes > 0;
    // A second dump would open the fifo for writing again: it is seen as bytes to read.
    const int again = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    CHILD_EXPECT(again >= 0);
    pollfd poll{again, POLLIN, 0};
    if (::poll(&poll, 1, 1000) > 0 && ::read(again, buffer, sizeof buffer) > 0)
        ++dumps;
    ::close(again);
    count.send(dumps);
    return 0;
}

class ForgedRefusalTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForgedRefusalTest, ARefusalWrittenOverARequestBeingServedMakesItRunOnce) {
    const std::string fifo = makeTempDir("refused") + "/dump";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ValuePipe who;
    SyncPipe go;
    ChildProcess victim = spawnSelf("slowRequester", {fifo, who, go});
    const auto slot = static_cast<long long>(who.receive());
    ASSERT_LT(slot, channel::slotCount);
    SyncPipe read;
    ValuePipe count;
    ChildProcess reader = spawnSelf("dumpCounter", {fifo, read, count});
    SyncPipe forgerReady;
    ChildProcess forger = spawnSelf("refusalForger", {slot, GetParam(), read, forgerReady});
    ASSERT_EQ(forgerReady.receive(), 1);
    go.send(1);
    EXPECT_EQ(count.receive(), 1u);
    EXPECT_EQ(forger.wait(), 0);
    EXPECT_EQ(reader.wait(), 0);
    EXPECT_EQ(victim.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ForgedRefusalTest, ::testing::ValuesIn(refusalCases),
                         [](const auto& info) {
                             return info.param == 1 ? std::string("once") : std::string("twice");
                         });
#endif

}  // namespace forged
}  // namespace
}  // namespace pymtest
