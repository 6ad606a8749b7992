// pym_client_operations.cpp - the client halves that applications call.
//
// Each takes the call lock, fills a request block, exchanges it with the server, maps any
// segment the answer hands over, converts the server's addresses into this process's own, and
// gives the lock back. Nothing is sent before Pym::initialize has succeeded, for a name that
// does not fit the block, or for an address that lies in no mapped segment.
#include <algorithm>
#include <cstring>

#include "channel/pym_channel_client.h"
#include "client/pym_client_access.h"
#include "client/pym_connection.h"
#include "diag/oru_trace.h"
#include "diag/pym_last_error.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "primitives/pym_shared_memory.h"

namespace channel = pym::channel;
namespace diag = pym::diag;
namespace client = pym::client;
namespace platform = pym::platform;

namespace {

constexpr const char* source = "pym";
/// Longest name the block carries with its terminator.
constexpr std::size_t maxNameLength = pymNameFieldSize - 1;

void* asAddress(PymAddressWord word) {
    return reinterpret_cast<void*>(word);
}
PymAddressWord asWord(const void* address) {
    return reinterpret_cast<PymAddressWord>(address);
}

// Whether a client half may send at all: only on a connection that Pym::initialize made.
// Every client half but initialize starts here, so the previous call's reason goes here too.
bool mayCall(const char* label) {
    diag::clearLastError();
    if (client::isInitialized())
        return true;
    PYM_TRACE(1, label, source, "client: not initialized; nothing sent");
    diag::setLastError(Pym::Error::notConnected);
    return false;
}

// Names are refused, not cut, when they do not fit the block: a cut name could reach another
// region.
bool isNameAcceptable(const char* name, const char* label) {
    if (!name) {
        PYM_TRACE(1, label, source, "client: null name; nothing sent");
        diag::setLastError(Pym::Error::badArgument, "no name given");
        return false;
    }
    const std::size_t length = strnlen(name, maxNameLength + 1);
    if (length <= maxNameLength)
        return true;
    PYM_TRACE(1, label, source, "client: name longer than %d bytes refused; nothing sent",
              static_cast<int>(maxNameLength));
    diag::setLastError(Pym::Error::nameTooLong, "name longer than %d bytes",
                         static_cast<int>(maxNameLength));
    return false;
}

// Why attach or query found no initialised region.
void setLookupError(std::int32_t status, const char* name) {
    if (status == Pym::beingInitialized)
        diag::setLastError(Pym::Error::beingInitialized, "region '%s' is being initialized", name);
    else
        diag::setLastError(Pym::Error::doesNotExist, "no region named '%s'", name);
}

// Copies an accepted name and zero-fills the rest of the field.
void copyName(char (&field)[pymNameFieldSize], const char* name) {
    const std::size_t length = std::strlen(name);
    std::memcpy(field, name, length);
    std::memset(field + length, 0, sizeof field - length);
}

// Exchanges the block unless the server is known to have ended: true when an answer came.
// Liveness is asked of the system only while an answer is slow to come (sendCall).
bool exchange(PymAllIpcParms& parms) {
    if (channel::hasServerEnded()) {
        diag::setLastError(Pym::Error::serverEnded);
        return false;
    }
    if (Pym::s_pipcMemory->sendCall(&parms) == 0)
        return true;
    diag::setLastErrorIfUnset(Pym::Error::exchangeFailed);
    return false;
}

// Runs `call` under the call lock: the lock's answer when it cannot be taken, else what `call`
// answers.
template <typename Call>
int underCallLock(Call&& call) {
    int rc = Pym::lock();
    if (rc != 0)
        return rc;
    int result = call();
    Pym::unlock();
    return result;
}

// The server's address of a region this process sees at `pclient`; null for null or for an
// address in no mapped segment.
void* toServer(void* pclient) {
    void* pserver =
        pclient ? PymClientAccessList::convertToServerSharedMemoryAddress(pclient) : nullptr;
    if (!pserver)
        diag::setLastError(Pym::Error::badAddress, "address %p lies in no region of this process",
                             pclient);
    return pserver;
}

// Maps the segment that the answer hands over (a non-zero id) and records it with the size its
// view holds (the answer's size word is only compared). The client base, or null when the
// attach failed.
void* mapSegment(std::uint32_t memoryId, PymAddressWord serverSegment, std::uint32_t size,
                 const char* label) {
    void* pclientSegment = nullptr;
    std::uint32_t mappedSize = 0;
    if (PymSharedMemory::attach(memoryId, channel::connectedServerPid(), &pclientSegment,
                                &mappedSize) != 0) {
        diag::setLastError(Pym::Error::mapFailed, "the region's segment could not be mapped here (error %d)",
                             platform::lastError());
        return nullptr;
    }
    PYM_TRACE(4, label, source, "client: attached at address: %p", pclientSegment);
    if (mappedSize != size)
        PYM_TRACE(1, label, source, "client: the answer gave the segment %u bytes; it holds %u",
                  size, mappedSize);
    PymClientAccessList::add(asAddress(serverSegment), pclientSegment,
                             static_cast<int>(std::min<std::uint32_t>(mappedSize, INT32_MAX)));
    return pclientSegment;
}

// Answers are checked against what this process holds and what it asked, since the words of a
// slot can be spoiled by any process: a wrong one fails the call with the reason, and never
// becomes an address, a size or a status handed to the caller.

bool isServerStatus(std::int32_t status) {
    return status == Pym::doesNotExist || status == Pym::beingInitialized || status == Pym::exists;
}

// Fails the call for an answer that cannot be the server's.
void unsoundAnswer(const char* label, const char* what) {
    PYM_TRACE(1, label, source, "client: the answer is not sound: %s", what);
    diag::setLastError(Pym::Error::exchangeFailed, "the server's answer is not sound (%s); nothing was handed out", what);
}

// The result code an answer carries: 0 or -1, which the server writes; anything else fails the
// call. A -1 that comes without a reason of this process's own gets a general one.
int resultOf(std::int32_t rc, const char* label, bool hasOwnReason = false) {
    if (rc != 0 && rc != -1) {
        unsoundAnswer(label, "no such result");
        return -1;
    }
    if (rc != 0 && !hasOwnReason)
        diag::setLastErrorIfUnset(Pym::Error::exchangeFailed, "the server refused the call");
    return rc;
}

enum class Region { inside, unmapped, outside };

// Where `size` bytes at server address `serverAddress` lie, given the segment the answer says
// holds them: inside a segment this process has mapped (then *pclient is their address here),
// in a segment not mapped here, or outside the segment they are said to be in.
Region regionAt(PymAddressWord serverSegment, PymAddressWord serverAddress, std::uint64_t size,
                void** pclient) {
    *pclient = nullptr;
    PymClientAccess* pentry =
        PymClientAccessList::getClientAccessUsingServerSegment(asAddress(serverSegment));
    if (!pentry || serverSegment == 0)
        return Region::unmapped;
    const std::uint64_t segmentSize = static_cast<std::uint32_t>(pentry->d_size);
    const std::uint64_t offset = static_cast<std::uint64_t>(serverAddress - serverSegment);
    if (serverAddress <= serverSegment || offset > segmentSize || size > segmentSize - offset)
        return Region::outside;
    *pclient = static_cast<char*>(pentry->d_pclientSharedMemorySegment) + offset;
    return Region::inside;
}

// The client address of a region an answer hands out; null, with the reason, when the answer
// does not place it inside a segment mapped here.
void* handedRegion(PymAddressWord serverSegment, PymAddressWord serverAddress, std::uint64_t size,
                   const char* label) {
    void* pclient = nullptr;
    switch (regionAt(serverSegment, serverAddress, size, &pclient)) {
        case Region::inside:
            return pclient;
        case Region::unmapped:
            PYM_TRACE(1, label, source, "client: segment %p is not mapped here",
                      asAddress(serverSegment));
            diag::setLastErrorIfUnset(Pym::Error::mapFailed, "the region's segment is not mapped in this process");
            return nullptr;
        case Region::outside:
            unsoundAnswer(label, "the region does not lie inside its segment");
            return nullptr;
    }
    return nullptr;
}

// A request about the region this process sees at `pclientSharedMemory` (complete, and the
// by-address forms of release and releaseNow): `fill` writes the op, the server's address of
// the region and this process's pid into the block; the answer's rc is the call's.
template <typename Fill>
int requestByAddress(void* pclientSharedMemory, const char* label, Fill&& fill) {
    if (!mayCall(label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering: pclientSharedMemory = %p",
                  pclientSharedMemory);
        void* pserver = toServer(pclientSharedMemory);
        // Never a request with address 0: a release would take it for the empty prefix, which
        // every name begins with.
        int result = -1;
        if (pserver) {
            PymAllIpcParms parms{};
            fill(parms, asWord(pserver), platform::currentProcessId());
            result = exchange(parms) ? resultOf(parms.header.rc, label) : -1;
        }
        PYM_TRACE(3, label, source, "client: returning rc = %d", result);
        return result;
    });
}

// The by-address forms of release and releaseNow. A region of a server that has died (in a
// view a reconnection retired) is released here alone: its server and its name are gone.
int releaseByAddress(std::int32_t op, void* pclientSharedMemory, const char* label) {
    {
        std::lock_guard<std::recursive_mutex> calls(channel::callLock());
        if (pclientSharedMemory && PymClientAccessList::forgetHeld(pclientSharedMemory)) {
            diag::clearLastError();
            PYM_TRACE(3, label, source, "client: region %p of an ended server released",
                      pclientSharedMemory);
            return 0;
        }
    }
    return requestByAddress(pclientSharedMemory, label,
                            [op](PymAllIpcParms& parms, PymAddressWord server, int pid) {
                                parms.release.op = op;
                                parms.release.name[0] = '\0';
                                parms.release.serverSharedMemory = server;
                                parms.release.pid = pid;
                            });
}

// The by-prefix forms of release and releaseNow. The empty prefix gives up every region, also
// those of a server that has died.
int releaseByPrefix(std::int32_t op, const char* prefix, const char* label) {
    if (prefix && *prefix == '\0') {
        std::lock_guard<std::recursive_mutex> calls(channel::callLock());
        PymClientAccessList::forgetAllHeld();
    }
    if (!mayCall(label) || !isNameAcceptable(prefix, label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering: prefix = '%s'", prefix);
        PymAllIpcParms parms{};
        parms.release.op = op;
        copyName(parms.release.name, prefix);
        parms.release.serverSharedMemory = 0;
        parms.release.pid = platform::currentProcessId();
        int result = exchange(parms) ? resultOf(parms.release.rc, label) : -1;
        PYM_TRACE(3, label, source, "client: returning rc = %d", result);
        return result;
    });
}

// Requests of the header layout with an op and a name only: dump, finishAllocations.
int sendName(std::int32_t op, const char* name, const char* label, bool carriesPid) {
    if (!mayCall(label) || !isNameAcceptable(name, label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering: name = '%s'", name);
        PymAllIpcParms parms{};
        parms.names.op = op;
        copyName(parms.names.name, name);
        if (carriesPid)
            parms.names.pid = platform::currentProcessId();
        int result = exchange(parms) ? resultOf(parms.names.rc, label, true) : -1;
        if (result != 0)
            diag::setLastErrorIfUnset(
                op == PymAllIpcParms::opDump ? Pym::Error::fileFailed : Pym::Error::notReserved,
                op == PymAllIpcParms::opDump ? "the server could not append to '%s'"
                                             : "'%s' is not reserved by this process",
                name);
        PYM_TRACE(3, label, source, "client: returning rc = %d", result);
        return result;
    });
}

}  // namespace

void* Pym::allocate(const char* name, std::size_t size, Status* pstatus) {
    static const char* const label = "Pym::allocate(char*,size_t,Pym::Status*)";
    if (!mayCall(label) || !isNameAcceptable(name, label) || size > UINT32_MAX) {
        if (size > UINT32_MAX) {
            PYM_TRACE(1, label, source, "client: size too large; nothing sent");
            diag::setLastError(Pym::Error::badArgument, "size larger than %u bytes", UINT32_MAX);
        }
        if (pstatus)
            *pstatus = callFailed;
        return nullptr;
    }
    if (lock() != 0)
        return nullptr;
    PYM_TRACE(3, label, source, "client: entering: name = '%s', size = %d", name,
              static_cast<int>(size));
    PymAllIpcParms parms{};
    parms.allocate.op = PymAllIpcParms::opAllocate;
    copyName(parms.allocate.name, name);
    parms.allocate.sharedMemorySize = static_cast<std::uint32_t>(size);
    parms.allocate.pid = platform::currentProcessId();
    void* pclient = nullptr;
    if (!exchange(parms)) {
        if (pstatus)
            *pstatus = callFailed;
    } else if (!isServerStatus(parms.allocate.status)) {
        unsoundAnswer(label, "no such status");
        if (pstatus)
            *pstatus = callFailed;
    } else {
        const PymAllocateParms& answer = parms.allocate;
        if (pstatus)
            *pstatus = static_cast<Status>(answer.status);
        // A new region that found no room comes back with status 0 and no address.
        if ((answer.status == doesNotExist || answer.status == exists) &&
            answer.serverSharedMemory != 0) {
            if (answer.sharedMemoryId != 0)
                mapSegment(answer.sharedMemoryId, answer.serverSharedMemorySegment,
                           answer.sharedMemorySegmentSize, label);
            pclient = handedRegion(answer.serverSharedMemorySegment, answer.serverSharedMemory,
                                   size, label);
            if (pclient)
                PymClientAccessList::noteHeld(pclient);
            else if (pstatus)
                *pstatus = callFailed;
        } else if (answer.status == beingInitialized) {
            diag::setLastError(Pym::Error::beingInitialized, "region '%s' is being initialized",
                                 name);
        } else if (answer.status == doesNotExist) {
            if (channel::lastAnswerMetCeiling(s_pipcMemory))
                diag::setLastError(Pym::Error::memoryCeiling,
                                   "no room for a region of %u bytes: the memory ceiling is "
                                   "reached",
                                   answer.sharedMemorySize);
            else
                diag::setLastError(Pym::Error::noRoom, "no room for a region of %u bytes",
                                   answer.sharedMemorySize);
        } else if (answer.status == exists) {
            diag::setLastError(Pym::Error::tooSmall,
                                 "region '%s' is smaller than the %u bytes asked for", name,
                                 answer.sharedMemorySize);
        }
    }
    PYM_TRACE(3, label, source, "client: returning pclientSharedMemory = %p", pclient);
    unlock();
    return pclient;
}

void* Pym::attach(const char* name, std::size_t* psize, Status* pstatus) {
    static const char* const label = "Pym::attach(char*,size_t*,Pym::Status*)";
    if (!mayCall(label) || !isNameAcceptable(name, label)) {
        if (psize)
            *psize = 0;
        if (pstatus)
            *pstatus = callFailed;
        return nullptr;
    }
    if (lock() != 0)
        return nullptr;
    PYM_TRACE(3, label, source, "client: entering: name = '%s'", name);
    PymAllIpcParms parms{};
    parms.allocate.op = PymAllIpcParms::opAttach;
    copyName(parms.allocate.name, name);
    parms.allocate.pid = platform::currentProcessId();
    if (!exchange(parms)) {
        if (psize)
            *psize = 0;
        if (pstatus)
            *pstatus = callFailed;
        PYM_TRACE(3, label, source, "client: returning pclientSharedMemory = %p", nullptr);
        unlock();
        return nullptr;
    }
    const PymAllocateParms& answer = parms.allocate;
    if (!isServerStatus(answer.status) || (answer.rc == 0) != (answer.status == exists)) {
        unsoundAnswer(label, "no such status and result");
        if (psize)
            *psize = 0;
        if (pstatus)
            *pstatus = callFailed;
        unlock();
        return nullptr;
    }
    if (psize)
        *psize = answer.sharedMemorySize;
    if (pstatus)
        *pstatus = static_cast<Status>(answer.status);
    if (answer.rc != 0) {
        unlock();
        setLookupError(answer.status, name);
        PYM_TRACE(3, label, source, "client: returning NULL");
        return nullptr;
    }
    void* pclient = nullptr;
    if (answer.status == exists) {
        if (answer.sharedMemoryId != 0) {
            PYM_TRACE(4, label, source, "client: attaching to segment: %p",
                      asAddress(answer.serverSharedMemorySegment));
            if (!mapSegment(answer.sharedMemoryId, answer.serverSharedMemorySegment,
                            answer.sharedMemorySegmentSize, label)) {
                unlock();
                return nullptr;
            }
        }
        pclient = handedRegion(answer.serverSharedMemorySegment, answer.serverSharedMemory,
                               answer.sharedMemorySize, label);
        if (pclient)
            PymClientAccessList::noteHeld(pclient);
        if (!pclient) {
            if (psize)
                *psize = 0;
            if (pstatus)
                *pstatus = callFailed;
        }
    }
    PYM_TRACE(3, label, source, "client: returning pclientSharedMemory = %p", pclient);
    unlock();
    return pclient;
}

void* Pym::query(const char* name, std::size_t* psize, int* pclientCount, Status* pstatus) {
    static const char* const label = "Pym::query(char*,size_t*,int*,Pym::Status*)";
    if (!mayCall(label) || !isNameAcceptable(name, label))
        return nullptr;
    if (lock() != 0)
        return nullptr;
    PYM_TRACE(3, label, source, "client: entering: name = %s", name);
    PymAllIpcParms parms{};
    parms.query.op = PymAllIpcParms::opQuery;
    copyName(parms.query.name, name);
    parms.query.pid = platform::currentProcessId();
    void* pclient = nullptr;
    const bool isAnswered = exchange(parms);
    if (isAnswered && (!isServerStatus(parms.query.status) || parms.query.clientCount < 0)) {
        unsoundAnswer(label, "no such status or count");
    } else if (isAnswered) {
        const PymQueryParms& answer = parms.query;
        if (psize)
            *psize = answer.sharedMemorySize;
        if (pclientCount)
            *pclientCount = answer.clientCount;
        if (pstatus)
            *pstatus = static_cast<Status>(answer.status);
        // Query maps nothing: a segment not mapped here gives null.
        if (answer.status == exists) {
            if (regionAt(answer.serverSharedMemorySegment, answer.serverSharedMemory,
                         answer.sharedMemorySize, &pclient) == Region::outside) {
                unsoundAnswer(label, "the region does not lie inside its segment");
                if (pstatus)
                    *pstatus = callFailed;
            }
            if (pclient)
                PymClientAccessList::noteHeld(pclient);
        } else
            setLookupError(answer.status, name);
    }
    PYM_TRACE(3, label, source, "client: returning pclientSharedMemory = %p", pclient);
    unlock();
    return pclient;
}

int Pym::access(const char* prefix, Status* pstatus) {
    static const char* const label = "Pym::access(char*,Pym::Status*)";
    if (!mayCall(label) || !isNameAcceptable(prefix, label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering: prefix = '%s'", prefix);
        PymAllIpcParms parms{};
        PymAccessParms& scan = parms.access;
        scan.op = PymAllIpcParms::opAccess;
        copyName(scan.name, prefix);
        scan.pid = platform::currentProcessId();
        scan.hashIndex = 0;
        scan.hashElement = 0;
        scan.status = doesNotExist;  // what a scan that matched nothing reports
        // The server keeps this process's scan: every name that matched when it began and still
        // exists is answered once, whatever other clients do between the steps.
        int result = -1;
        while (exchange(parms)) {
            if ((scan.rc != 0 && scan.rc != -1) ||
                (scan.rc == 0 && scan.hashIndex != -1 && !isServerStatus(scan.status))) {
                unsoundAnswer(label, "no such status or result");
                scan.status = callFailed;
                break;
            }
            if (scan.rc != 0 || scan.hashIndex == -1) {
                result = scan.rc;
                if (result != 0)
                    diag::setLastError(Pym::Error::beingInitialized,
                                         "a region under prefix '%s' is being initialized",
                                         prefix);
                break;
            }
            if (scan.sharedMemoryId != 0 && scan.status == exists) {
                PYM_TRACE(4, label, source, "client: attaching to segment %p",
                          asAddress(scan.serverSharedMemorySegment));
                mapSegment(scan.sharedMemoryId, scan.serverSharedMemorySegment,
                           scan.sharedMemorySegmentSize, label);  // a failed attach is skipped
            }
        }
        if (pstatus)
            *pstatus = static_cast<Status>(scan.status);
        PYM_TRACE(3, label, source, "client: returning: rc = %d, *pstatus = %d", result,
                  scan.status);
        return result;
    });
}

int Pym::complete(void* pclientSharedMemory) {
    return requestByAddress(pclientSharedMemory, "Pym::complete(void*)",
                            [](PymAllIpcParms& parms, PymAddressWord server, int pid) {
                                parms.complete.op = PymAllIpcParms::opComplete;
                                parms.complete.serverSharedMemory = server;
                                parms.complete.pid = pid;
                            });
}

int Pym::release(void* pclientSharedMemory) {
    return releaseByAddress(PymAllIpcParms::opRelease, pclientSharedMemory, "Pym::release(void*)");
}

int Pym::release(const char* prefix) {
    return releaseByPrefix(PymAllIpcParms::opRelease, prefix, "Pym::release(char*)");
}

int Pym::releaseNow(void* pclientSharedMemory) {
    return releaseByAddress(PymAllIpcParms::opReleaseNow, pclientSharedMemory,
                            "Pym::releaseNow(void*)");
}

int Pym::releaseNow(const char* prefix) {
    return releaseByPrefix(PymAllIpcParms::opReleaseNow, prefix, "Pym::releaseNow(char*)");
}

int Pym::startAllocations(const char* name, Status* pstatus) {
    static const char* const label = "Pym::startAllocations(char*,Pym::Status *)";
    if (!mayCall(label) || !isNameAcceptable(name, label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering: name = '%s'", name);
        PymAllIpcParms parms{};
        parms.names.op = PymAllIpcParms::opStartAllocations;
        copyName(parms.names.name, name);
        parms.names.pid = platform::currentProcessId();
        parms.names.status = callFailed;  // what a failed exchange reports
        int result = exchange(parms) ? 0 : -1;
        if (result == 0 && parms.names.status != doesNotExist &&
            parms.names.status != beingInitialized) {
            unsoundAnswer(label, "no such status");
            parms.names.status = callFailed;
            result = -1;
        }
        if (pstatus)
            *pstatus = static_cast<Status>(parms.names.status);
        PYM_TRACE(3, label, source, "client: returning rc = %d", result);
        return result;
    });
}

int Pym::finishAllocations(const char* name) {
    return sendName(PymAllIpcParms::opFinishAllocations, name, "Pym::finishAllocations(char*)",
                    true);
}

int Pym::memoryTimeout(int timeout) {
    static const char* const label = "Pym::memoryTimeout(int)";
    if (!mayCall(label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering: timeout = %d", timeout);
        PymAllIpcParms parms{};
        parms.timeout.op = PymAllIpcParms::opMemoryTimeout;
        parms.timeout.timeout = timeout;
        int result = exchange(parms) ? parms.timeout.timeout : -1;
        PYM_TRACE(3, label, source, "client: returning rc = %d", result);
        return result;
    });
}

int Pym::serverTimeout(int timeout) {
    static const char* const label = "Pym::serverTimeout(int)";
    if (!mayCall(label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "entering (client side)");
        PymAllIpcParms parms{};
        parms.timeout.op = PymAllIpcParms::opServerTimeout;
        parms.timeout.timeout = timeout;
        int result = exchange(parms) ? parms.timeout.timeout : -1;
        PYM_TRACE(4, label, source, "returning rc = %d", result);
        return result;
    });
}

int Pym::shutdown() {
    static const char* const label = "Pym::shutdown(char*)";
    if (!mayCall(label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering");
        PymAllIpcParms parms{};
        parms.header.op = PymAllIpcParms::opShutdown;
        int result = exchange(parms) ? resultOf(parms.header.rc, label) : -1;
        PYM_TRACE(3, label, source, "client: returning rc = %d", result);
        return result;
    });
}

int Pym::waitForTermination() {
    static const char* const label = "Pym::waitForTermination()";
    if (!mayCall(label))
        return -1;
    int rc = lock();
    if (rc != 0)
        return rc;
    PYM_TRACE(3, label, source, "client: entering");
    PymAllIpcParms parms{};
    parms.serverPid.op = PymAllIpcParms::opWaitForTermination;
    int result = exchange(parms) ? parms.serverPid.rc : -1;
    // Only the server this process is connected to is waited for, whatever the answer names.
    if (result == 0 && parms.serverPid.serverPid != channel::connectedServerPid()) {
        unsoundAnswer(label, "another process named as the server");
        result = -1;
    }
    // Other clients are served while this one waits for the server's end.
    unlock();
    if (result == 0 && (result = wait(parms.serverPid.serverPid)) != 0)
        diag::setLastError(Pym::Error::systemFailed,
                             "the server's process could not be waited for");
    PYM_TRACE(3, label, source, "client: returning rc = %d", result);
    return result;
}

int Pym::dump(const char* path) {
    return sendName(PymAllIpcParms::opDump, path, "Pym::dump(char*)", false);
}

namespace {

int sendRemove(const char* name, bool isPrefix, int* pcount, const char* label) {
    if (!mayCall(label) || !isNameAcceptable(name, label))
        return -1;
    return underCallLock([&] {
        PYM_TRACE(3, label, source, "client: entering: %s = '%s'", isPrefix ? "prefix" : "name",
                  name);
        PymAllIpcParms parms{};
        parms.remove.op = PymAllIpcParms::opRemove;
        copyName(parms.remove.name, name);
        parms.remove.isPrefix = isPrefix ? 1 : 0;
        parms.remove.pid = platform::currentProcessId();
        int result = -1;
        if (!exchange(parms)) {
            // failed, with its reason
        } else if ((parms.remove.rc != 0 && parms.remove.rc != -1) || parms.remove.count < 0 ||
                   (parms.remove.rc == 0) != (parms.remove.count > 0)) {
            unsoundAnswer(label, "no such result and count");
            if (pcount)
                *pcount = 0;
        } else {
            result = parms.remove.rc == 0 ? 0 : -1;
            if (pcount)
                *pcount = parms.remove.count;
            if (result != 0)
                diag::setLastError(Pym::Error::doesNotExist,
                                   isPrefix ? "no region name begins with '%s'"
                                            : "no region named '%s'",
                                   name);
        }
        PYM_TRACE(3, label, source, "client: returning rc = %d", result);
        return result;
    });
}

}  // namespace

int Pym::remove(const char* name) {
    return sendRemove(name, false, nullptr, "Pym::remove(char*)");
}

int Pym::removePrefix(const char* prefix, int* pcount) {
    if (pcount)
        *pcount = 0;
    return sendRemove(prefix, true, pcount, "Pym::removePrefix(char*,int*)");
}

void* Pym::waitFor(const char* name, int timeoutMs, Status* pstatus, std::size_t* psize,
                   int flags) {
    static const char* const label = "Pym::waitFor(char*,int,Pym::Status*,size_t*,int)";
    auto answerFailed = [&]() -> void* {
        if (psize)
            *psize = 0;
        if (pstatus)
            *pstatus = callFailed;
        return nullptr;
    };
    if (!mayCall(label) || !isNameAcceptable(name, label))
        return answerFailed();
    if (timeoutMs < -1 || (flags & ~waitWhileMissing) != 0) {
        PYM_TRACE(1, label, source, "client: timeout = %d, flags = %d refused; nothing sent",
                  timeoutMs, flags);
        if (timeoutMs < -1)
            diag::setLastError(Pym::Error::badArgument,
                               "a time-out is -1 (no limit) or a number of milliseconds");
        else
            diag::setLastError(Pym::Error::badArgument, "unknown flags %d", flags);
        return answerFailed();
    }
    if (lock() != 0)
        return answerFailed();
    PYM_TRACE(3, label, source, "client: entering: name = '%s', timeout = %d", name, timeoutMs);
    PymAllIpcParms parms{};
    parms.wait.op = PymAllIpcParms::opWaitFor;
    copyName(parms.wait.name, name);
    parms.wait.timeout = timeoutMs;
    parms.wait.flags = static_cast<std::uint32_t>(flags);
    parms.wait.pid = platform::currentProcessId();
    void* pclient = nullptr;
    if (!exchange(parms)) {
        answerFailed();
    } else {
        const PymWaitParms& answer = parms.wait;
        const bool isAttached = answer.rc == 0 && answer.status == exists;
        if (psize)
            *psize = isAttached ? answer.sharedMemorySize : 0;
        if (pstatus)
            *pstatus = isServerStatus(answer.status) ? static_cast<Status>(answer.status)
                                                     : callFailed;
        if (!isServerStatus(answer.status) || (answer.rc != 0 && answer.rc != -1)) {
            unsoundAnswer(label, "no such status and result");
        } else if (isAttached) {
            if (answer.sharedMemoryId == 0 ||
                mapSegment(answer.sharedMemoryId, answer.serverSharedMemorySegment,
                           answer.sharedMemorySegmentSize, label))
                pclient = handedRegion(answer.serverSharedMemorySegment,
                                       answer.serverSharedMemory, answer.sharedMemorySize, label);
            if (pclient) {
                PymClientAccessList::noteHeld(pclient);
            } else {
                if (psize)
                    *psize = 0;
                if (pstatus)
                    *pstatus = callFailed;
            }
        } else {
            // As attach says it: the wait changes when the answer comes, not what it means.
            setLookupError(answer.status, name);
        }
    }
    PYM_TRACE(3, label, source, "client: returning pclientSharedMemory = %p", pclient);
    unlock();
    return pclient;
}
