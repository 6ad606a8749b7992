// pym_client_access.h - the client's map from the server's segment bases to its own views.
//
// The server answers with addresses valid in its own process. Each segment a client maps is
// recorded here with the server's base, the client's base and the size, so that server addresses
// turn into client addresses and back. Per process, used under the call lock; no lock of its own.
//
// When the server has died, a reconnection retires the map instead of unmapping it: threads may
// still be reading regions they were handed. A retired view converts no address (the dead
// server's names and addresses are gone), and is unmapped once this process has released every
// region it was handed in it, or when the library is unloaded. Each entry keeps, for that, the
// regions of its view that this process was handed and has not released. A view of a segment
// that the server gave back, and handed anew at the same base, is retired the same way.
#pragma once

#include <cstdint>
#include <unordered_set>

/// One mapped segment, in the client's heap.
class PymClientAccess {
  public:
    PymClientAccess(void* pserverSharedMemorySegment, void* pclientSharedMemorySegment, int size)
        : d_pserverSharedMemorySegment(pserverSharedMemorySegment),
          d_pclientSharedMemorySegment(pclientSharedMemorySegment),
          d_size(size) {}

    /// Unmaps this process's view of the segment; 0 when it was unmapped, -1 otherwise.
    int detachClientSharedMemorySegment();

    /// Whether `pclientAddress` lies in [client base, client base + size).
    bool holds(const void* pclientAddress) const;

    PymClientAccess* d_pnext = nullptr;
    void* d_pserverSharedMemorySegment;  ///< the key
    void* d_pclientSharedMemorySegment;
    std::int32_t d_size;
    std::unordered_set<const void*> d_heldRegions;  ///< handed out here, not yet released
};

/// The process's one list of mapped segments; new entries go to the head.
class PymClientAccessList {
  public:
    /// Records a segment. A server base already present names a segment the server gave back
    /// and made anew there, perhaps larger: the entry takes the new view and size, and the old
    /// view is unmapped, or retired while this process holds regions in it. 0.
    static int add(void* pserverSharedMemorySegment, void* pclientSharedMemorySegment, int size);
    /// The client address of server address `pserverAddress` in the segment whose server base is
    /// `pserverSharedMemorySegment`; null (after a level-1 trace) when that segment is not mapped.
    static void* convertToClientSharedMemoryAddress(void* pserverSharedMemorySegment,
                                                    void* pserverAddress);
    /// As convertToClientSharedMemoryAddress, without the trace: for query, whose region's
    /// segment need not be mapped here.
    static void* clientAddressIfMapped(void* pserverSharedMemorySegment, void* pserverAddress);
    /// The server address of a client address inside any mapped segment; 0 (after a level-1
    /// trace) when it lies in none.
    static void* convertToServerSharedMemoryAddress(void* pclientAddress);
    /// Unmaps every view and empties the list. 0.
    static int removeAllElements();

    /// Notes that this process was handed the region at `pclientRegion` (allocate, attach, query).
    static void noteHeld(const void* pclientRegion);
    /// Notes that this process released the region at `pclientRegion`. true when it lay in a
    /// retired view (its server has died): the release is then complete here, and the view is
    /// unmapped when it was the last region held in it.
    static bool forgetHeld(const void* pclientRegion);
    /// Notes that this process released every region (the empty prefix): retired views go.
    static void forgetAllHeld();
    /// At a reconnection: moves every entry to the retired list, views mapped, and unmaps those
    /// in which this process holds no region.
    static void retireAllElements();
    /// Unmaps every retired view (at unload).
    static void removeRetiredElements();
    /// Whether `pclientAddress` lies in a retired view.
    static bool isRetired(const void* pclientAddress);

    static PymClientAccess* getClientAccessUsingServerSegment(void* pserverSharedMemorySegment);
    /// The client base of the first entry whose range holds `pclientAddress`, or null.
    static void* getClientSharedMemorySegment(void* pclientAddress);
    static PymClientAccess* getClientAccessUsingClientSegment(void* pclientSharedMemorySegment);

    static PymClientAccess* s_phead;
    static PymClientAccess* s_pretired;  ///< views of dead servers, still mapped
};
