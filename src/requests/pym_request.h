// pym_request.h - what every server half needs to read a request block safely.
//
// A request block comes from another process and may hold anything. Names are copied out with a
// terminator of their own, so a name field without one reads as its first 259 characters and the
// block itself is returned to the client exactly as it came, apart from the answer words.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "norvanepym/pym_server.h"

namespace pym::requests {

/// Source name of every server half's traces.
inline constexpr const char* traceSource = "pym";

/// Bytes of the name field of a request block, terminator included.
inline constexpr std::size_t nameFieldSize = pymNameFieldSize;

/// A name, prefix or path read from a request block, always terminated.
class RequestName {
  public:
    explicit RequestName(const char (&field)[nameFieldSize]) {
        std::memcpy(d_text, field, nameFieldSize);
        d_text[nameFieldSize - 1] = '\0';
    }
    const char* c_str() const { return d_text; }

  private:
    char d_text[nameFieldSize];
};

/// Whether `prefix` is no longer than `name` and equals its first bytes; "" matches every name.
inline bool matchesPrefix(const char* prefix, const char* name) {
    return std::strncmp(prefix, name, std::strlen(prefix)) == 0;
}

/// A server address as it travels in an address word of the block.
inline PymAddressWord addressWord(const void* address) {
    return reinterpret_cast<PymAddressWord>(address);
}

/// Names `pid` in the pid word of the request's op (ops that carry none are left as they are):
/// the channel's record of who made the request, so that a server half acts for the slot's
/// owner whatever pid the block names.
void setRequester(PymAllIpcParms& parms, int pid);

/// Takes back what an answered request gave the process it names, for a request whose client
/// gave up waiting before the answer came: the references that allocate, attach or waitFor
/// handed out are dropped (as release does), a reservation that startAllocations made is
/// given up. Releases and completes stand: the caller asked for them, and was told that the
/// outcome is unknown. true when something was taken back: the answer no longer holds, and the
/// same request asked again is to be served afresh.
bool takeBack(const PymAllIpcParms& answer);

/// The process the channel knows as the sender of the request being served (the owner it
/// watches of the request's slot, whatever the slot's words say now), or 0; the channel notes
/// it as it takes each request.
void noteRequester(int pid);
int requesterPid();

/// The processes that hold a region (a name's or a removed one's) and still run, lowest pid
/// first, from the server's own records: those a shutdown would take their regions from.
std::vector<int> liveRegionHolders();

/// Whether the allocate served last found no room only because a new segment would have passed
/// the memory ceiling. The reply block cannot say so (it leaves rc as sent when there is no
/// room); the channel tells the client beside it.
bool lastAllocateMetCeiling();

}  // namespace pym::requests
