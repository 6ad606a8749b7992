// pym_store.h - the server store's static objects, its clock and its heap.
//
// One block list, one name table and one reservation list per process, built empty when the
// library is loaded. The clock and the heap go through this file so that tests can replace the
// time and make heap allocations fail.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

class PymAllocationBlockList;
class PymHashTable;
class PymNameList;
class PymRemovedList;

namespace pym::store {

PymAllocationBlockList& blockList();
PymHashTable& hashTable();
PymNameList& nameList();
/// The regions whose name was removed while processes held them.
PymRemovedList& removedList();

/// Counts the changes that may end a wait for a name: a name entered or removed, a region
/// completed or given up before completion. Names fall into lanes by a hash of their bytes, and
/// each lane counts for its own names, so a change wakes only the waits for names of its lane.
/// Wraps; only its changes mean something.
inline constexpr int nameChangeLanes = 256;
int nameChangeLane(const char* name);
std::uint32_t nameChanges(int lane);
void noteNameChange(const char* name);

/// Seconds since the epoch as the store keeps them: signed 32 bits. A wider clock is cut to its
/// low 32 bits (two's complement), so stamps stay valid until January 2038 and then wrap.
using Clock = std::int64_t (*)();
std::int32_t now();
/// Replaces the clock (nullptr: the system clock again). For tests.
void setClock(Clock clock);

/// The number of store heap allocations that may still succeed before each one fails; -1 means
/// no limit. For tests of running out of heap.
extern int s_heapAllowance;
/// Consumes one unit of the allowance; false when the allocation must fail.
bool heapMayAllocate();

/// A heap object of the store, or nullptr when the heap is exhausted.
template <class T, class... Args>
T* make(Args&&... args) {
    if (!heapMayAllocate())
        return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}
/// A heap copy of `name` exactly as long as the name and its terminator; nullptr when the heap
/// is exhausted. Freed with freeName.
char* copyName(const char* name);
void freeName(char* name);

/// The most bytes all segments of the store may map together: the setting "MemoryCeiling"
/// (bytes, decimal) of the trace settings' key when it holds a number, otherwise half of the
/// machine's physical memory. Read once.
std::uint64_t memoryCeiling();
/// Replaces the ceiling (0: read the setting again). For tests.
void setMemoryCeiling(std::uint64_t bytes);

/// Empties the whole store: every block (and its segment's view), every name, every
/// reservation; the settings go back to their initial values. The server never does this; tests
/// and the fuzz target start each case from a fresh store.
void reset();

}  // namespace pym::store
