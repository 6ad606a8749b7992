// pym_client_list.cpp - client entries of a segment and client references of a region.
#include "store/pym_client_list.h"

#include "diag/oru_trace.h"
#include "store/pym_allocation_block.h"
#include "store/pym_client_ends.h"
#include "store/pym_store.h"

namespace platform = pym::platform;

namespace {
const char* const s_source = "pymshm";
}

// A failed open is only traced: the entry exists without a handle, and the destructor then has
// nothing to close.
PymClient::PymClient(int pid) : d_pid(pid) {
    d_processHandle = platform::openProcess(pid);
    if (d_processHandle == platform::noHandle)
        PYM_TRACE(1, "PymClient::PymClient(int)", s_source, "OpenProcess failed.  Error = %d",
                  platform::lastError());
}

PymClient::~PymClient() {
    if (d_processHandle == platform::noHandle)
        return;
    if (!platform::closeHandle(d_processHandle))
        PYM_TRACE(1, "PymClient::~PymClient()", s_source,
                  "CloseHandle failed.  Handle = %d.  Error = %d",
                  static_cast<int>(d_processHandle), platform::lastError());
}

PymClientList::~PymClientList() {
    while (d_phead) {
        PymClient* next = d_phead->d_pnext;
        // The pid is read from the entry, so the record has to be updated before the delete.
        if (d_powner)
            pym::store::forgetClientEntry(d_phead->d_pid, d_powner);
        delete d_phead;
        d_phead = next;
    }
}

PymClient* PymClientList::getClient(int pid) const {
    for (PymClient* p = d_phead; p; p = p->d_pnext) {
        PYM_TRACE(4, "PymClientList::getClient(int)", s_source, "pclient = %p",
                  static_cast<void*>(p));
        if (p->d_pid == pid)
            return p;
    }
    return nullptr;
}

PymClient* PymClientList::add(int pid) {
    if (PymClient* existing = getClient(pid))
        return existing;
    // From here until the entry is linked, a failure needs only the delete, which also closes the
    // process handle; the list has not been touched.
    PymClient* pclient = pym::store::make<PymClient>(pid);
    if (!pclient)
        return nullptr;
    if (d_powner && !pym::store::noteClientEntry(pid, d_powner)) {
        delete pclient;
        return nullptr;
    }
    PYM_TRACE(4, "PymClientList::add(int)", s_source, "new client entry with pid = %d", pid);
    pclient->d_pnext = d_phead;
    d_phead = pclient;
    return pclient;
}

// The entry's references are not visited, so none may remain: a PymClientRef reads its client in
// isLive and getPid.
void PymClientList::remove(int pid) {
    // plink addresses the link that leads to the entry, so unlinking the head and unlinking a
    // later entry are the same assignment.
    for (PymClient** plink = &d_phead; *plink; plink = &(*plink)->d_pnext) {
        PymClient* pclient = *plink;
        if (pclient->d_pid != pid)
            continue;
        *plink = pclient->d_pnext;
        if (d_powner)
            pym::store::forgetClientEntry(pid, d_powner);
        delete pclient;
        return;
    }
}

// Unlike remove, this keeps the entry alive with its handle and its d_prefs chain; the caller then
// owns it. beginEnd moves it to the block's pending ends this way.
PymClient* PymClientList::take(int pid) {
    for (PymClient** plink = &d_phead; *plink; plink = &(*plink)->d_pnext) {
        PymClient* pclient = *plink;
        if (pclient->d_pid != pid)
            continue;
        *plink = pclient->d_pnext;
        // beginEnd appends the entry to a list that is walked until a null link; a stale link
        // would drag live clients into the pending ends.
        pclient->d_pnext = nullptr;
        // When beginEnd calls, the pid has already left the record and this finds nothing to do.
        if (d_powner)
            pym::store::forgetClientEntry(pid, d_powner);
        return pclient;
    }
    return nullptr;
}

int PymClientList::count() const {
    int n = 0;
    for (PymClient* p = d_phead; p; p = p->d_pnext)
        ++n;
    return n;
}

// References are freed without being taken out of their clients' chains, so none may still be
// linked there. A list that adopted a region's head must be released first if the region is to
// keep its references.
PymClientRefList::~PymClientRefList() {
    while (d_phead) {
        PymClientRef* next = d_phead->d_pnext;
        delete d_phead;
        d_phead = next;
    }
}

int PymClientRefList::getClientRef(int pid) const {
    for (PymClientRef* p = d_phead; p; p = p->d_pnext) {
        PYM_TRACE(4, "PymClientRefList::getClientRef(int)", s_source, "pclientRef = %p",
                  static_cast<void*>(p));
        // The live test matters when a pid is reused: if ended process 40 still has a reference
        // here, a new process 40 gets 0 and add makes it a reference of its own.
        if (p->isLive() && p->getPid() == pid)
            return 1;
    }
    return 0;
}

int PymClientRefList::add(int pid, PymSubAllocation region) {
    static const char* const label = "PymClientRefList::add(int,PymSubAllocation)";
    if (getClientRef(pid))
        return 0;
    PymClientList& clients = region.getBlock()->d_clientList;
    // Asked before the add, which returns old and new entries alike; the rollback below may remove
    // only an entry made by this call, since an older one can have other references.
    bool isNewClient = clients.getClient(pid) == nullptr;
    PymClient* pclient = clients.add(pid);
    if (!pclient) {
        PYM_TRACE(1, label, s_source, "out of memory for client pid = %d", pid);
        return -1;
    }
    PymClientRef* pref = pym::store::make<PymClientRef>(pclient, region.record());
    if (!pref) {
        // Keep the lists as they were: the process is not recorded as using the segment.
        if (isNewClient)
            clients.remove(pid);
        PYM_TRACE(1, label, s_source, "out of memory for client pid = %d", pid);
        return -1;
    }
    pref->d_pnext = d_phead;
    d_phead = pref;
    pref->linkToClient();
    return 0;
}

// The reference has no region and is not linked into the client's chain; a client added twice
// appears twice.
int PymClientRefList::add(PymClient* pclient) {
    PymClientRef* pref = pym::store::make<PymClientRef>(pclient);
    if (!pref)
        return -1;
    pref->d_pnext = d_phead;
    d_phead = pref;
    return 0;
}

void PymClientRefList::remove(int pid) {
    static const char* const label = "PymClientRefList::remove(int)";
    PYM_TRACE(4, label, s_source, "removing client pid = %d", pid);
    PymClientRef* pprevClientRef = nullptr;
    for (PymClientRef* p = d_phead; p; pprevClientRef = p, p = p->d_pnext) {
        PYM_TRACE(4, label, s_source, "pprevClientRef = %p", static_cast<void*>(pprevClientRef));
        if (!p->isLive() || p->getPid() != pid)
            continue;
        (pprevClientRef ? pprevClientRef->d_pnext : d_phead) = p->d_pnext;
        // Must precede the delete, or the client's chain would keep a pointer to freed memory. The
        // client's entry stays in the block's list even if this was its last reference.
        p->unlinkFromClient();
        delete p;
        return;
    }
}

// Matches by pointer, so it also reaches references of ended clients, which the removal by pid
// passes over.
void PymClientRefList::remove(PymClientRef* pref) {
    for (PymClientRef** plink = &d_phead; *plink; plink = &(*plink)->d_pnext) {
        if (*plink != pref)
            continue;
        *plink = pref->d_pnext;
        pref->unlinkFromClient();
        delete pref;
        return;
    }
}

// The reference must not be linked yet. With A at the head, linking B gives B's next = A, A's
// previous = B and d_prefs = B.
void PymClientRef::linkToClient() {
    d_ppreviousOfClient = nullptr;
    d_pnextOfClient = d_pclient->d_prefs;
    if (d_pnextOfClient)
        d_pnextOfClient->d_ppreviousOfClient = this;
    d_pclient->d_prefs = this;
}

void PymClientRef::unlinkFromClient() {
    if (!isLinkedToClient())
        return;
    (d_ppreviousOfClient ? d_ppreviousOfClient->d_pnextOfClient : d_pclient->d_prefs) =
        d_pnextOfClient;
    if (d_pnextOfClient)
        d_pnextOfClient->d_ppreviousOfClient = d_ppreviousOfClient;
    // With both links null and d_prefs no longer naming this reference, isLinkedToClient turns
    // false and a second call does nothing.
    d_pnextOfClient = d_ppreviousOfClient = nullptr;
}
