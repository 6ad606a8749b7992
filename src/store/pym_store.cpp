// pym_store.cpp - the store's static objects, clock and heap.
#include "store/pym_store.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>

#include "norvanepym/pym.h"
#include "platform/platform.h"
#include "registry/pym_machine_settings.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_name_list.h"
#include "store/pym_pool.h"
#include "store/pym_removed_list.h"

namespace pym::store {
namespace {

std::int64_t systemClock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

Clock s_clock = systemClock;
std::uint64_t s_memoryCeiling = 0;  ///< 0: not read yet

// The ceiling the machine's settings give, or half its physical memory.
std::uint64_t configuredCeiling() {
    // A value from the settings wins; the machine's memory is asked for only when the setting
    // holds no number.
    if (const auto bytes = pym::settings::readNumber(pym::settings::Id::memoryCeiling))
        return *bytes;
    const std::uint64_t physical = pym::platform::physicalMemoryBytes();
    // With 16 GiB of physical memory the ceiling is 8 GiB. A size of 0 gives the largest 64-bit
    // value instead, which amounts to no ceiling.
    return physical ? physical / 2 : ~std::uint64_t{0};
}

}  // namespace

int s_heapAllowance = -1;

PymAllocationBlockList& blockList() {
    // Built on the first call rather than at a fixed point of start-up, so code running in another
    // static initialiser can use the list whatever the order. The three accessors below work the
    // same way.
    static PymAllocationBlockList list;
    return list;
}

PymHashTable& hashTable() {
    static PymHashTable table;
    return table;
}

PymNameList& nameList() {
    static PymNameList list;
    return list;
}

PymRemovedList& removedList() {
    static PymRemovedList list;
    return list;
}

namespace {
std::uint32_t s_nameChanges[nameChangeLanes] = {};
}

int nameChangeLane(const char* name) {
    // The remainder is taken on the unsigned hash before the cast, so the lane lies in 0 to 255: a
    // hash of 515 gives lane 3.
    return static_cast<int>(std::hash<std::string_view>{}(name) % nameChangeLanes);
}

std::uint32_t nameChanges(int lane) {
    // A lane outside the table reads as 0 instead of reaching past the array.
    return lane >= 0 && lane < nameChangeLanes ? s_nameChanges[lane] : 0;
}

void noteNameChange(const char* name) {
    ++s_nameChanges[nameChangeLane(name)];
}

std::int32_t now() {
    // The low 32 bits, two's complement: conversions to unsigned and back are modular.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(s_clock()));
}

void setClock(Clock clock) {
    s_clock = clock ? clock : systemClock;
}

std::uint64_t memoryCeiling() {
    // 0 doubles as the mark for "not read yet", so setMemoryCeiling(0) makes the next call read
    // the setting again.
    if (s_memoryCeiling == 0)
        s_memoryCeiling = configuredCeiling();
    return s_memoryCeiling;
}

void setMemoryCeiling(std::uint64_t bytes) {
    s_memoryCeiling = bytes;
}

bool heapMayAllocate() {
    if (s_heapAllowance < 0)
        return true;
    // The count stops at 0 and goes no lower, because a negative value would mean no limit. An
    // allowance of 2 lets two calls succeed and fails each one after.
    if (s_heapAllowance == 0)
        return false;
    --s_heapAllowance;
    return true;
}

char* copyName(const char* name) {
    if (!heapMayAllocate())
        return nullptr;
    // The terminator is counted: "abc" takes 4 bytes. freeName works the length out again from the
    // text, so a copy must not change length while it lives.
    std::size_t length = std::strlen(name) + 1;
    char* copy = static_cast<char*>(BytePools::take(length));
    if (copy)
        std::memcpy(copy, name, length);
    return copy;
}

void freeName(char* name) {
    if (name)
        BytePools::give(name, std::strlen(name) + 1);
}

// Restores lists, time-outs, allowance, ceiling and clock. The lane counters and the removed
// list's serial run on, which is harmless as they are only compared with earlier readings.
void reset() {
    removedList().clear();
    hashTable().clear();
    blockList().clear(true);
    nameList().clear();
    PymAllocationBlockList::s_defaultSegmentSize =
        PymAllocationBlockList::initialDefaultSegmentSize;
    Pym::s_memoryTimeout = 0;
    Pym::s_serverTimeout = -1;
    s_heapAllowance = -1;
    s_memoryCeiling = 0;
    setClock(nullptr);
}

}  // namespace pym::store
