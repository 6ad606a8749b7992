// pym_client_access.h - the client's map from the server's segment bases to its own views.
//
// The server answers with addresses valid in its own process. Each segment a client maps is
// recorded here with the server's base, the client's base and the size, so that server addresses
// turn into client addresses and back. Per process, used under the call lock; no lock of its own.
#pragma once

#include <cstdint>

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
};

/// The process's one list of mapped segments; new entries go to the head.
class PymClientAccessList {
  public:
    /// Records a segment; a server base already present gets the new client base (its old view
    /// stays mapped, so addresses handed out before stay valid). 0.
    static int add(void* pserverSharedMemorySegment, void* pclientSharedMemorySegment, int size);
    /// The client address of server address `pserverAddress` in the segment whose server base is
    /// `pserverSharedMemorySegment`; null (after a level-1 trace) when that segment is not mapped.
    static void* convertToClientSharedMemoryAddress(void* pserverSharedMemorySegment,
                                                    void* pserverAddress);
    /// The server address of a client address inside any mapped segment; 0 (after a level-1
    /// trace) when it lies in none.
    static void* convertToServerSharedMemoryAddress(void* pclientAddress);
    /// Unmaps every view and empties the list. 0.
    static int removeAllElements();

    static PymClientAccess* getClientAccessUsingServerSegment(void* pserverSharedMemorySegment);
    /// The client base of the first entry whose range holds `pclientAddress`, or null.
    static void* getClientSharedMemorySegment(void* pclientAddress);
    static PymClientAccess* getClientAccessUsingClientSegment(void* pclientSharedMemorySegment);

    static PymClientAccess* s_phead;
};
