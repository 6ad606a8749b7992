// pym_hash_table.cpp - the name table.
#include "store/pym_hash_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "diag/oru_trace.h"
#include "store/pym_pool.h"
#include "store/pym_store.h"

namespace {
// Each name stands in three structures at once: a doubly linked chain per bucket, an index by name
// and an index by element address. find answers from the name index and also reports the bucket,
// which add then requires. add enters all three or leaves none changed; removeHashElement takes
// the element out of all three and moves the walks' cursors off it before its memory goes back to
// the pool.
const char* const s_source = "pymshm";
}

PymHashElement* PymHashElement::make(const char* name) {
    static_assert(alignof(PymHashElement) <= alignof(void*), "pieces of the byte pools hold it");
    if (!pym::store::heapMayAllocate())
        return nullptr;
    const std::size_t length = std::strlen(name) + 1;
    void* piece = pym::store::BytePools::take(sizeof(PymHashElement) + length);
    if (!piece)
        return nullptr;
    auto* pelement = new (piece) PymHashElement;
    std::memcpy(pelement + 1, name, length);
    return pelement;
}

void PymHashElement::destroy(PymHashElement* pelement) {
    // The length picks the pool that takes the piece back, so it must equal the one make used: a
    // name must not change while its element lives. It is measured before the destructor runs.
    const std::size_t length = std::strlen(pelement->getName()) + 1;
    pelement->~PymHashElement();
    pym::store::BytePools::give(pelement, sizeof(PymHashElement) + length);
}

int PymHashTable::bucketOf(const char* name) {
    // A signed sum of signed bytes; accumulated modulo 2^32 so that no length can overflow.
    std::uint32_t sum = 0;
    // "ab" gives 97 + 98 = 195, bucket 94. A single byte 0xFF counts as -1, leaves remainder -1
    // and lands in bucket 100.
    for (const char* p = name; *p; ++p)
        sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    int remainder = static_cast<std::int32_t>(sum) % bucketCount;
    return remainder < 0 ? remainder + bucketCount : remainder;
}

PymSubAllocation PymHashTable::find(const char* name, int* pindex) const {
    *pindex = bucketOf(name);
    PymHashElement* pelement = d_names.find(name);
    return pelement ? pelement->d_psubAlloc : PymSubAllocation();
}

int PymHashTable::add(const char* name, int index, PymSubAllocation region) {
    if (index < 0 || index >= bucketCount || index != bucketOf(name))
        return -1;
    PymHashElement* element = PymHashElement::make(name);
    if (!element)
        return -1;
    element->d_psubAlloc = region;
    if (!d_names.insert(element)) {
        PymHashElement::destroy(element);
        return -1;
    }
    // On failure the name index must drop the element before destroy, since erase reads the name
    // through it.
    if (!d_elements.insert(element)) {
        d_names.erase(element);
        PymHashElement::destroy(element);
        return -1;
    }
    // Linking comes last because nothing after the two inserts can fail, so no error path has to
    // undo the chain. The new element's d_pprevious stays null, which marks it as the head.
    element->d_pnext = d_buckets[index];
    if (element->d_pnext)
        element->d_pnext->d_pprevious = element;
    d_buckets[index] = element;
    region.setHashElement(element);
    pym::store::noteNameChange(element->getName());
    return 0;
}

void PymHashTable::removeHashElement(PymHashElement* pelement) {
    static const char* const label = "PymHashTable::removeHashElement(PymHashElement*)";
    PYM_TRACE(4, label, s_source, "phashElement = %p  name = %s", static_cast<void*>(pelement),
              pelement->getName());
    PYM_TRACE(4, label, s_source, "phashElement->getPrevious() = %p",
              static_cast<void*>(pelement->d_pprevious));
    if (pelement->d_pprevious) {
        pelement->d_pprevious->d_pnext = pelement->d_pnext;
        if (pelement->d_pnext)
            pelement->d_pnext->d_pprevious = pelement->d_pprevious;
    } else if (PymHashElement*& head = d_buckets[bucketOf(pelement->getName())]; head == pelement) {
        head = pelement->d_pnext;
        if (head)
            head->d_pprevious = nullptr;
    }
    // Runs while d_pnext is still readable. A cursor on the last element of a bucket becomes null.
    for (const Cursors& cursors : d_cursors)
        for (std::size_t i = 0; i < cursors.count; ++i)
            if (cursors.at[i] == pelement)
                cursors.at[i] = pelement->d_pnext;
    // Erasing by name and noteNameChange both read the element's name, so destroy has to stay
    // last.
    d_names.erase(pelement);
    d_elements.erase(pelement);
    pym::store::noteNameChange(pelement->getName());
    PymHashElement::destroy(pelement);
}

bool PymHashTable::holds(int index, const void* candidate) const {
    // The name is read below only once the address index has confirmed that the candidate is a
    // live element.
    if (index < 0 || index >= bucketCount || !d_elements.find(candidate))
        return false;
    return bucketOf(static_cast<const PymHashElement*>(candidate)->getName()) == index;
}

void PymHashTable::track(const PymHashElement** pcursors, std::size_t count) {
    d_cursors.push_back({pcursors, count});
}

void PymHashTable::untrack(const PymHashElement** pcursors) {
    std::erase_if(d_cursors, [&](const Cursors& cursors) { return cursors.at == pcursors; });
}

void PymHashTable::clear() {
    for (const Cursors& cursors : d_cursors)
        std::fill(cursors.at, cursors.at + cursors.count, nullptr);
    for (PymHashElement*& head : d_buckets) {
        while (head) {
            PymHashElement* next = head->d_pnext;
            PymHashElement::destroy(head);
            head = next;
        }
    }
    // Dropping the indices reads only their slot arrays, so the elements may already be gone.
    d_names.clear();
    d_elements.clear();
}
