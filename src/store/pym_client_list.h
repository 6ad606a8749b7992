// pym_client_list.h - which client processes use a segment, and which use a region.
//
// PymClientList hangs off each segment: one PymClient per process handed the segment, holding a
// handle to that process and an access count. PymClientRefList hangs off each region header:
// one PymClientRef per process using the region, pointing to that process's PymClient. The
// reference-list type also serves as a scratch list of distinct clients.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "store/pym_pool.h"

class PymAllocationBlock;
class PymClientRef;
class PymSubAllocation;
struct PymRegionRecord;

class PymClient {
  public:
    /// Opens the process for the liveness test; an entry whose open failed holds no handle.
    explicit PymClient(int pid);
    ~PymClient();
    PymClient(const PymClient&) = delete;
    PymClient& operator=(const PymClient&) = delete;

    int getPid() const { return d_pid; }
    pym::platform::Handle getProcessHandle() const { return d_processHandle; }
    std::int32_t getAccessCount() const { return d_accessCount; }
    PymClient* getNext() const { return d_pnext; }
    /// The first of this process's references to regions of the segment, newest first.
    PymClientRef* getFirstRef() const { return d_prefs; }
    /// Whether the process has ended and its entry has left the client list: its references
    /// count for nothing and are dropped in slices between requests (see pym_client_ends.h).
    bool isEnding() const { return d_isEnding; }

    PymClient* d_pnext = nullptr;
    std::int32_t d_pid;
    pym::platform::Handle d_processHandle = pym::platform::noHandle;
    std::int32_t d_accessCount = 0;
    /// This process's references, linked through the references themselves, so that the end of
    /// a client reaches what it held without a walk of the segment's regions.
    PymClientRef* d_prefs = nullptr;
    bool d_isEnding = false;
    /// When the end was found: the release time of the regions the process held alone.
    std::int32_t d_endTime = 0;
};

/// Owns its entries; new entries go to the head; a pid stands at most once. The list of a block
/// keeps the store's record of the blocks each pid has an entry in (pym_client_ends.h) current.
class PymClientList {
  public:
    constexpr PymClientList() = default;
    explicit PymClientList(PymAllocationBlock* powner) : d_powner(powner) {}
    ~PymClientList();
    PymClientList(const PymClientList&) = delete;
    PymClientList& operator=(const PymClientList&) = delete;

    PymClient* getClient(int pid) const;
    /// The existing entry, or a new one at the head; nullptr when the heap is exhausted (the
    /// list is then unchanged).
    PymClient* add(int pid);
    /// Unlinks and destroys the first entry with that pid; nothing when there is none.
    void remove(int pid);
    /// Unlinks the first entry with that pid and hands it over; null when there is none.
    PymClient* take(int pid);
    PymClient* getHeadOfList() const { return d_phead; }
    int count() const;

  private:
    PymClient* d_phead = nullptr;
    PymAllocationBlock* d_powner = nullptr;  ///< the block whose list this is; none in tests
};

class PymClientRef {
  public:
    PYM_POOLED(PymClientRef)

    explicit PymClientRef(PymClient* pclient, PymRegionRecord* pregion = nullptr)
        : d_pclient(pclient), d_pregion(pregion) {}
    PymClientRef* getNext() const { return d_pnext; }
    PymClient* getClient() const { return d_pclient; }
    int getPid() const { return d_pclient->getPid(); }
    /// Whether the reference counts: its process has not ended.
    bool isLive() const { return !d_pclient->d_isEnding; }
    /// The region referred to; null in a scratch list of clients.
    PymRegionRecord* getRegion() const { return d_pregion; }
    /// The client's next reference to a region of the same segment.
    PymClientRef* getNextOfClient() const { return d_pnextOfClient; }

    /// Puts the reference at the head of its client's references.
    void linkToClient();
    /// Takes it out of its client's references; nothing when it is in none.
    void unlinkFromClient();
    /// Whether it is in its client's references (a scratch list's references never are).
    bool isLinkedToClient() const {
        return d_ppreviousOfClient || (d_pclient && d_pclient->d_prefs == this);
    }

    PymClientRef* d_pnext = nullptr;
    PymClient* d_pclient;
    PymRegionRecord* d_pregion;
    PymClientRef* d_pnextOfClient = nullptr;
    PymClientRef* d_ppreviousOfClient = nullptr;
};

/// Owns its references, not the clients they point to. A region keeps only the head word in its
/// header; the region's operations adopt it into a list and give it back (release()).
class PymClientRefList {
  public:
    constexpr PymClientRefList() = default;
    explicit PymClientRefList(PymClientRef* phead) : d_phead(phead) {}
    ~PymClientRefList();
    PymClientRefList(const PymClientRefList&) = delete;
    PymClientRefList& operator=(const PymClientRefList&) = delete;

    /// Whether a live reference for the pid exists (an ended process's references do not count).
    int getClientRef(int pid) const;
    /// Adds a reference for the pid to `region` unless one exists, making the pid's entry in the
    /// client list of the region's block when it is missing. 0, or -1 when the heap is
    /// exhausted (both lists are then unchanged).
    int add(int pid, PymSubAllocation region);
    /// Puts a reference to `pclient` at the head without searching. 0, or -1 (heap exhausted).
    int add(PymClient* pclient);
    /// Unlinks and frees the first live reference with that pid; nothing when there is none.
    void remove(int pid);
    /// Unlinks and frees `pref`, which must be in the list.
    void remove(PymClientRef* pref);
    PymClientRef* getHead() const { return d_phead; }
    bool isEmpty() const { return d_phead == nullptr; }
    /// Gives up ownership: the head, and the list is empty.
    PymClientRef* release() {
        PymClientRef* phead = d_phead;
        d_phead = nullptr;
        return phead;
    }

  private:
    PymClientRef* d_phead = nullptr;
};
