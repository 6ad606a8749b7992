// pym_store.cpp - the store's static objects, clock and heap.
#include "store/pym_store.h"

#include <cstring>
#include <ctime>

#include "norvanepym/pym.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_name_list.h"

namespace pym::store {
namespace {

std::int64_t systemClock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

Clock s_clock = systemClock;

}  // namespace

int s_heapAllowance = -1;

PymAllocationBlockList& blockList() {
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

std::int32_t now() {
    // The low 32 bits, two's complement: conversions to unsigned and back are modular.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(s_clock()));
}

void setClock(Clock clock) {
    s_clock = clock ? clock : systemClock;
}

bool heapMayAllocate() {
    if (s_heapAllowance < 0)
        return true;
    if (s_heapAllowance == 0)
        return false;
    --s_heapAllowance;
    return true;
}

char* copyName(const char* name) {
    if (!heapMayAllocate())
        return nullptr;
    std::size_t length = std::strlen(name) + 1;
    char* copy = new (std::nothrow) char[length];
    if (copy)
        std::memcpy(copy, name, length);
    return copy;
}

void freeName(char* name) {
    delete[] name;
}

void reset() {
    hashTable().clear();
    blockList().clear(true);
    nameList().clear();
    PymAllocationBlockList::s_defaultSegmentSize =
        PymAllocationBlockList::initialDefaultSegmentSize;
    Pym::s_memoryTimeout = 0;
    Pym::s_serverTimeout = -1;
    s_heapAllowance = -1;
    setClock(nullptr);
}

}  // namespace pym::store
