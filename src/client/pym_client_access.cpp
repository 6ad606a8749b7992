// pym_client_access.cpp - the client address map: recording views and converting addresses.
#include "client/pym_client_access.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <new>

#include "diag/oru_trace.h"
#include "platform/platform.h"

namespace {

constexpr const char* source = "pymshm";

std::uintptr_t word(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address);
}
void* address(std::uintptr_t word) {
    return reinterpret_cast<void*>(word);
}

}  // namespace

PymClientAccess* PymClientAccessList::s_phead = nullptr;
PymClientAccess* PymClientAccessList::s_pretired = nullptr;

namespace {

// The entries of the live list by their server base and by their client base, so that a process
// that has mapped hundreds of segments finds one without a walk of the list. Never destroyed:
// the library's teardown at unload may still empty the list.
std::map<const void*, PymClientAccess*>& byServerBase() {
    static auto* s_map = new std::map<const void*, PymClientAccess*>;
    return *s_map;
}
std::map<std::uintptr_t, PymClientAccess*>& byClientBase() {
    static auto* s_map = new std::map<std::uintptr_t, PymClientAccess*>;
    return *s_map;
}

void forgetLive(PymClientAccess* pentry) {
    byServerBase().erase(pentry->d_pserverSharedMemorySegment);
    byClientBase().erase(word(pentry->d_pclientSharedMemorySegment));
}

// Records a new entry of the live list in both maps; false when the heap is exhausted (then in
// neither).
bool noteLive(PymClientAccess* pentry) {
    try {
        byServerBase()[pentry->d_pserverSharedMemorySegment] = pentry;
        try {
            byClientBase()[word(pentry->d_pclientSharedMemorySegment)] = pentry;
        } catch (const std::bad_alloc&) {
            byServerBase().erase(pentry->d_pserverSharedMemorySegment);
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The entry of the live list whose view holds `pclientAddress`, or null.
PymClientAccess* liveHolder(const void* pclientAddress) {
    auto it = byClientBase().upper_bound(word(pclientAddress));
    if (it == byClientBase().begin())
        return nullptr;
    PymClientAccess* pentry = std::prev(it)->second;
    return pentry->holds(pclientAddress) ? pentry : nullptr;
}

// The entry of `list` whose view holds `pclientAddress`, and the link that points at it.
PymClientAccess** findHolder(PymClientAccess** plist, const void* pclientAddress) {
    for (PymClientAccess** pp = plist; *pp; pp = &(*pp)->d_pnext)
        if ((*pp)->holds(pclientAddress))
            return pp;
    return nullptr;
}

// Unmaps a retired entry's view and frees it; `*plink` is the link that points at it.
void dropRetired(PymClientAccess** plink) {
    PymClientAccess* pentry = *plink;
    *plink = pentry->d_pnext;
    PYM_TRACE(4, "PymClientAccessList::forgetHeld(void*)", source,
              "view of an ended server's segment unmapped: %p",
              pentry->d_pclientSharedMemorySegment);
    pentry->detachClientSharedMemorySegment();
    delete pentry;
}

}  // namespace

int PymClientAccess::detachClientSharedMemorySegment() {
    static const char* const label = "PymClientAccess::detachClientSharedMemorySegment()";
    PYM_TRACE(4, label, "pymshmnt", "unmapping d_pclientSharedMemorySegment = %p",
              d_pclientSharedMemorySegment);
    if (d_pclientSharedMemorySegment && pym::platform::unmapView(d_pclientSharedMemorySegment)) {
        PYM_TRACE(4, label, "pymshmnt", "unmapped successfully.");
        return 0;
    }
    PYM_TRACE(4, label, "pymshmnt", "unmap failed.");
    return -1;
}

bool PymClientAccess::holds(const void* pclientAddress) const {
    // Unsigned arithmetic: an address below the base wraps to a large offset and fails too.
    return word(pclientAddress) - word(d_pclientSharedMemorySegment) <
           static_cast<std::uint32_t>(d_size);
}

int PymClientAccessList::add(void* pserverSharedMemorySegment, void* pclientSharedMemorySegment,
                             int size) {
    static const char* const label = "PymClientAccessList::add(void*,void*,int)";
    PYM_TRACE(4, label, source, "pserverSharedMemorySegment = %p", pserverSharedMemorySegment);
    PYM_TRACE(4, label, source, "pclientSharedMemorySegment = %p", pclientSharedMemorySegment);
    PYM_TRACE(4, label, source, "size = %d", size);
    for (PymClientAccess** pp = &s_phead; *pp; pp = &(*pp)->d_pnext) {
        PymClientAccess* pold = *pp;
        if (pold->d_pserverSharedMemorySegment != pserverSharedMemorySegment)
            continue;
        PYM_TRACE(2, label, source, "attached to a previously attached segment");
        if (pold->d_pclientSharedMemorySegment == pclientSharedMemorySegment) {
            pold->d_size = size;
            return 0;
        }
        // The server handed a segment at a base it had given back: the old view shows a segment
        // that is gone, and the new one may be larger. The old view goes, or, while this process
        // still holds regions in it, stays mapped without converting any address.
        *pp = pold->d_pnext;
        forgetLive(pold);
        if (pold->d_heldRegions.empty()) {
            pold->detachClientSharedMemorySegment();
            delete pold;
        } else {
            pold->d_pnext = s_pretired;
            s_pretired = pold;
        }
        break;
    }
    auto* pentry = new (std::nothrow)
        PymClientAccess(pserverSharedMemorySegment, pclientSharedMemorySegment, size);
    if (!pentry || !noteLive(pentry)) {
        // Without an entry the segment converts to nothing, so the caller's operation yields
        // null; the view stays mapped until the process ends.
        delete pentry;
        PYM_TRACE(1, label, source, "out of memory: segment %p not recorded",
                  pserverSharedMemorySegment);
        return 0;
    }
    pentry->d_pnext = s_phead;
    s_phead = pentry;
    return 0;
}

void* PymClientAccessList::convertToClientSharedMemoryAddress(void* pserverSharedMemorySegment,
                                                              void* pserverAddress) {
    void* pclient = clientAddressIfMapped(pserverSharedMemorySegment, pserverAddress);
    if (!pclient)
        PYM_TRACE(1, "PymClientAccessList::convertToClientSharedMemoryAddress(void*,void*)", source,
                  "Server segment not found in client access list. "
                  "pserverSharedMemorySegment = %p",
                  pserverSharedMemorySegment);
    return pclient;
}

void* PymClientAccessList::clientAddressIfMapped(void* pserverSharedMemorySegment,
                                                 void* pserverAddress) {
    PymClientAccess* pentry = getClientAccessUsingServerSegment(pserverSharedMemorySegment);
    if (!pentry)
        return nullptr;
    return address(word(pentry->d_pclientSharedMemorySegment) +
                   (word(pserverAddress) - word(pserverSharedMemorySegment)));
}

void* PymClientAccessList::convertToServerSharedMemoryAddress(void* pclientAddress) {
    static const char* const label =
        "PymClientAccessList::convertToServerSharedMemoryAddress(void*)";
    void* pclientSegment = getClientSharedMemorySegment(pclientAddress);
    if (!pclientSegment) {
        PYM_TRACE(1, label, source,
                  "Client segment not found in client access list. "
                  "pclientSharedMemoryAddress = %p",
                  pclientAddress);
        return nullptr;
    }
    PymClientAccess* pentry = getClientAccessUsingClientSegment(pclientSegment);
    if (!pentry) {
        PYM_TRACE(1, label, source,
                  "Client segment not found in client access list. "
                  "pclientSharedMemorySegment = %p",
                  pclientSegment);
        return nullptr;
    }
    return address(word(pentry->d_pserverSharedMemorySegment) +
                   (word(pclientAddress) - word(pclientSegment)));
}

int PymClientAccessList::removeAllElements() {
    byServerBase().clear();
    byClientBase().clear();
    while (PymClientAccess* pentry = s_phead) {
        PYM_TRACE(4, "PymClientAccessList::removeAllElements()", source, "pclientAccess = %p",
                  static_cast<void*>(pentry));
        s_phead = pentry->d_pnext;
        pentry->detachClientSharedMemorySegment();
        delete pentry;
    }
    return 0;
}

PymClientAccess* PymClientAccessList::getClientAccessUsingServerSegment(
    void* pserverSharedMemorySegment) {
    auto it = byServerBase().find(pserverSharedMemorySegment);
    return it == byServerBase().end() ? nullptr : it->second;
}

void* PymClientAccessList::getClientSharedMemorySegment(void* pclientAddress) {
    PymClientAccess* pentry = liveHolder(pclientAddress);
    return pentry ? pentry->d_pclientSharedMemorySegment : nullptr;
}

PymClientAccess* PymClientAccessList::getClientAccessUsingClientSegment(
    void* pclientSharedMemorySegment) {
    auto it = byClientBase().find(word(pclientSharedMemorySegment));
    return it == byClientBase().end() ? nullptr : it->second;
}

void PymClientAccessList::noteHeld(const void* pclientRegion) {
    if (PymClientAccess* pentry = liveHolder(pclientRegion))
        pentry->d_heldRegions.insert(pclientRegion);
}

bool PymClientAccessList::forgetHeld(const void* pclientRegion) {
    if (PymClientAccess* pentry = liveHolder(pclientRegion)) {
        pentry->d_heldRegions.erase(pclientRegion);
        return false;
    }
    PymClientAccess** pp = findHolder(&s_pretired, pclientRegion);
    if (!pp)
        return false;
    (*pp)->d_heldRegions.erase(pclientRegion);
    if ((*pp)->d_heldRegions.empty())
        dropRetired(pp);
    return true;
}

void PymClientAccessList::forgetAllHeld() {
    for (PymClientAccess* p = s_phead; p; p = p->d_pnext)
        p->d_heldRegions.clear();
    removeRetiredElements();
}

void PymClientAccessList::retireAllElements() {
    byServerBase().clear();
    byClientBase().clear();
    while (PymClientAccess* pentry = s_phead) {
        s_phead = pentry->d_pnext;
        pentry->d_pnext = s_pretired;
        s_pretired = pentry;
        if (pentry->d_heldRegions.empty())
            dropRetired(&s_pretired);
    }
}

void PymClientAccessList::removeRetiredElements() {
    while (s_pretired)
        dropRetired(&s_pretired);
}

bool PymClientAccessList::isRetired(const void* pclientAddress) {
    return findHolder(&s_pretired, pclientAddress) != nullptr;
}
