// reference_model.h - the store's algorithms as plain walks, and a driver that runs one request
// sequence through them and through the server's store side by side.
//
// The model keeps every chain, bucket and list as a vector and does exactly what the store is
// specified to do step by step: first fit by walking the free chain, the d_maxFree rule with its
// understatement, the oldest release by walking the allocated chain, the reclaim in address
// order, the buckets of the byte sum, the end of a client by walking every region. It knows
// nothing of addresses: a header is a block number and an offset, a name-table element its name.
// The driver translates the store's answers and dump into the same terms and compares them after
// every request, so any difference of the indexed store from the walks is found.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "norvanepym/pym.h"
#include "store/pym_allocation_block_list.h"
#include "store/pym_hash_table.h"
#include "store/pym_store.h"

namespace pymmodel {

// Requests look a name up in the buckets to get a Place, and the Place leads through a block
// number to the Block and the Region in its allocated vector. allocate makes or reuses a region,
// complete marks a new one ready, and the last release only stamps a time on it, so a later
// request can revive it until findFreeBlock reclaims it. The settings and the time are plain
// fields that the caller sets before a request. Places hold numbers rather than pointers because
// inserting or erasing in the vectors moves their elements.
constexpr std::uint32_t H = PymSubAllocation::headerSize;

// timeReleased carries the state: -1 from carve until complete, 0 while in use, otherwise the time
// at which the last reference went. size is what the region occupies without its header, while
// requestedSize is what the caller asked for and what answers report.
struct Region {
    std::uint32_t offset = 0;  ///< of the header in its segment
    std::uint32_t size = 0;
    std::uint32_t requestedSize = 0;
    std::int32_t timeReleased = 0;
    std::string name;
    std::vector<int> refs;  ///< pids, newest first
    // Set when the last reference goes while timeReleased is still -1. The release time then
    // overwrites the -1, so without this flag the region would look like an ordinary released one
    // and could be attached.
    bool isAbandoned = false;
};

// One record per process and block, kept even when accessCount falls to 0; only releaseAll removes
// it. Its presence decides isHandle in the answers.
struct Client {
    int pid;
    int accessCount;
};

// The two vectors together cover the segment: each region takes H bytes of header plus its size.
// Both stay sorted by offset, which first fit, merging and the dump rely on.
struct Block {
    int id = 0;  ///< number in the order of creation
    std::uint32_t segmentSize = 0;
    std::vector<Region> allocated;  ///< by offset
    std::vector<Region> free;       ///< by offset
    // May be smaller than the largest free region but must not be larger, since carve counts on
    // finding a region once a block has been chosen by this value.
    std::uint32_t maxFree = 0;
    // The least release time among the allocated regions, 0 when none is released. It lets
    // findFreeBlock skip a block without walking its regions.
    std::uint32_t oldestReleased = 0;
    std::vector<Client> clients;  ///< newest first

    Client* client(int pid) {
        for (Client& c : clients)
            if (c.pid == pid)
                return &c;
        return nullptr;
    }
    Region* allocatedAt(std::uint32_t offset) {
        for (Region& r : allocated)
            if (r.offset == offset)
                return &r;
        return nullptr;
    }
};

/// Where a region stands: its block's number (in the order of creation) and its header's offset.
struct Place {
    int block = -1;
    std::uint32_t offset = 0;
    bool operator==(const Place&) const = default;
};

/// One answer, in terms both sides share.
struct Answer {
    // The defaults stand for fields that a request leaves unset. Equality compares every field, so
    // a field filled on one side only shows up as a difference.
    std::int32_t rc = 0;
    std::int32_t status = 0;
    Place data;  ///< block -1: no address
    std::uint32_t size = 0;
    int segment = -1;
    std::uint32_t segmentSize = 0;
    bool isHandle = false;
    std::int32_t clientCount = 0;
    std::int32_t hashIndex = 0;
    std::string hashElement;  ///< the cursor's element by name; "" none
    bool operator==(const Answer&) const = default;
    std::string text() const {
        char t[256];
        std::snprintf(t, sizeof t,
                      "rc %d status %d data %d+%u size %u segment %d/%u handle %d count %d "
                      "cursor %d '%s'",
                      rc, status, data.block, data.offset, size, segment, segmentSize, isHandle,
                      clientCount, hashIndex, hashElement.c_str());
        return t;
    }
};

class Model {
  public:
    std::uint32_t defaultSegmentSize = 0x100000;
    // The largest sum of segment sizes allowed. The default is the highest 64-bit value, which in
    // effect sets no limit.
    std::uint64_t ceiling = ~std::uint64_t{0};
    std::int32_t memoryTimeout = 0;
    std::int32_t now = 0;

    // Uses the store's own hash function, so a name lands in the same bucket on both sides and the
    // cursors and dumps can be compared.
    static int bucketOf(const std::string& name) { return PymHashTable::bucketOf(name.c_str()); }

    // ---- the block (walks) ----

    static Region* findFreeIn(Block& b, std::uint32_t n, std::size_t* pindex) {
        for (std::size_t i = 0; i < b.free.size(); ++i) {
            if (b.free[i].size >= n) {
                *pindex = i;
                Region& r = b.free[i];
                // Only taking a region of the largest size can lower maxFree. It is adjusted here,
                // before carve changes the region.
                if (r.size == b.maxFree) {
                    int maxFreeCount = 0;
                    std::uint32_t next = 0;
                    for (const Region& p : b.free) {
                        if (p.size == b.maxFree)
                            ++maxFreeCount;
                        else if (p.size > b.maxFree - n && p.size > next)
                            next = p.size;
                    }
                    // If another region of the same largest size exists, maxFree still holds and
                    // stays as it is.
                    if (maxFreeCount == 1) {
                        if (next != 0) {
                            b.maxFree = next;
                        } else {
                            // This is where the understatement arises: with sizes 500 and 400 and
                            // n 100, 400 is not above 400, so maxFree becomes 400 - H although 400
                            // bytes stand free. When n + H exceeds maxFree the unsigned difference
                            // wraps, reads as negative and gives 0.
                            auto rest = static_cast<std::int32_t>(b.maxFree - n - H);
                            b.maxFree = rest > 0 ? static_cast<std::uint32_t>(rest) : 0;
                        }
                    }
                }
                return &r;
            }
        }
        return nullptr;
    }

    // A region that is not yet complete holds -1, which as unsigned is 0xFFFFFFFF and so never
    // falls below the starting value; a time of 0 is left out explicitly. If nothing was released
    // the starting value survives and is turned into 0.
    static void updateOldest(Block& b) {
        std::uint32_t oldest = 0xFFFFFFFEu;
        for (const Region& r : b.allocated) {
            auto t = static_cast<std::uint32_t>(r.timeReleased);
            if (t != 0 && t < oldest)
                oldest = t;
        }
        b.oldestReleased = oldest == 0xFFFFFFFEu ? 0 : oldest;
    }

    static void insertSorted(std::vector<Region>& chain, Region r) {
        auto at = std::find_if(chain.begin(), chain.end(),
                               [&](const Region& x) { return x.offset > r.offset; });
        chain.insert(at, std::move(r));
    }

    // Takes n bytes from the first region that fits and returns the offset of the new header. The
    // block must have a free region of at least n bytes, because the result of the search is used
    // without a null check.
    static std::uint32_t carve(Block& b, std::uint32_t n) {
        std::size_t i = 0;
        Region* r = findFreeIn(b, n, &i);
        Region taken = *r;
        // Splits only if at least one byte is left after a second header. The allocation gets the
        // front and the free region's header moves up by H + n, which keeps the free vector
        // sorted. Otherwise the whole region goes, and size may then exceed n by up to H bytes.
        if (taken.size > std::uint64_t{n} + H) {
            b.free[i].offset = taken.offset + H + n;
            b.free[i].size = taken.size - n - H;
            taken.size = n;
        } else {
            b.free.erase(b.free.begin() + static_cast<std::ptrdiff_t>(i));
        }
        taken.requestedSize = n;
        // The region starts as not complete; attach and allocate refuse it until complete sets 0.
        taken.timeReleased = -1;
        taken.refs.clear();
        taken.name.clear();
        taken.isAbandoned = false;
        updateOldest(b);
        const std::uint32_t offset = taken.offset;
        insertSorted(b.allocated, std::move(taken));
        return offset;
    }

    // The offset must be that of an allocated region. oldestReleased is not touched here, so
    // callers run updateOldest afterwards.
    void freeRegion(Block& b, std::uint32_t offset) {
        auto it = std::find_if(b.allocated.begin(), b.allocated.end(),
                               [&](const Region& x) { return x.offset == offset; });
        // The name goes first, while the region still holds it; otherwise the bucket would keep an
        // element whose Place leads nowhere.
        removeName(it->name);
        Region r{it->offset, it->size, 0, 0, "", {}, false};
        b.allocated.erase(it);
        insertSorted(b.free, r);
        std::size_t i = 0;
        while (b.free[i].offset != offset)
            ++i;
        // Merges with the neighbour below, whose header survives, while the freed header becomes
        // data. A free region of 100 bytes at 0 and a freed one of 50 at 100 + H make one region
        // of 150 + H bytes. The index then steps back so that the next test looks above the merged
        // region.
        if (i > 0 && b.free[i - 1].offset + H + b.free[i - 1].size == b.free[i].offset) {
            b.free[i - 1].size += b.free[i].size + H;
            b.free.erase(b.free.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
        }
        if (i + 1 < b.free.size() &&
            b.free[i].offset + H + b.free[i].size == b.free[i + 1].offset) {
            b.free[i].size += b.free[i + 1].size + H;
            b.free.erase(b.free.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        // Freeing can only raise maxFree. An understated value is corrected only if this merged
        // region is larger than it.
        if (b.free[i].size > b.maxFree)
            b.maxFree = b.free[i].size;
    }

    // Returns 0 as soon as maxFree reaches needed, and 1 if the walk ends first. Stopping early
    // leaves later expired regions in place, so they can still be attached.
    int freeEnoughReleased(Block& b, std::int32_t cutOff, std::uint32_t needed) {
        int notEnough = 1;
        for (std::size_t i = 0; i < b.allocated.size() && notEnough == 1;) {
            const Region& r = b.allocated[i];
            if (r.timeReleased != 0 && r.timeReleased != -1 && r.timeReleased < cutOff) {
                freeRegion(b, r.offset);  // the next region moves up to i
                if (b.maxFree >= needed)
                    notEnough = 0;
            } else {
                ++i;
            }
        }
        updateOldest(b);
        return notEnough;
    }

    // Subtracts as unsigned so that a difference across the 32-bit limit wraps instead of
    // overflowing: from 2147483647 to -2147483648 the result is 1.
    static std::int32_t difference(std::int32_t a, std::int32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) -
                                         static_cast<std::uint32_t>(b));
    }

    /// The id of the block for a region of n bytes, or -1.
    int findFreeBlock(std::uint32_t n) {
        // A segment made for this region alone would need n + H bytes, and that sum must fit in 32
        // bits.
        if (std::uint64_t{n} + H > 0xFFFFFFFFu)
            return -1;
        for (const Block& b : blocks)
            if (b.maxFree > n)
                return b.id;
        for (std::size_t i = 0; i < blocks.size();) {
            Block& b = blocks[i];
            // A release must be older than the timeout. With now 1000 and a timeout of 60, a
            // region released at 940 has age 60 and stays, while one released at 939 is below the
            // cut-off of 940 and is freed.
            if (b.oldestReleased == 0 ||
                difference(now, static_cast<std::int32_t>(b.oldestReleased)) <= memoryTimeout) {
                ++i;
                continue;
            }
            freeEnoughReleased(b, difference(now, memoryTimeout), n);
            if (b.maxFree >= n)
                return b.id;
            // The first block is kept even when empty. After an erase the next block stands at i,
            // so i is not advanced.
            if (i != 0 && b.allocated.empty())
                blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));  // given back
            else
                ++i;
        }
        std::uint32_t s = defaultSegmentSize;
        // A default segment offers defaultSegmentSize - H bytes of data; a larger request gets a
        // segment of exactly its own size plus a header.
        if (n > defaultSegmentSize - H)
            s = n + H;
        std::uint64_t mapped = 0;
        for (const Block& b : blocks)
            mapped += b.segmentSize;
        // Summed in 64 bits so that many segments cannot wrap the total. A total equal to the
        // ceiling is still allowed.
        if (mapped + s > ceiling)
            return -1;
        Block b;
        // Numbers are not reused after a block is given back, so an old Place cannot point into a
        // newer block.
        b.id = nextId++;
        b.segmentSize = s;
        b.free.push_back(Region{0, s - H, s - H, -1, "", {}, false});
        b.maxFree = s - H;
        blocks.push_back(std::move(b));
        return blocks.back().id;
    }

    Block* byId(int id) {
        for (Block& b : blocks)
            if (b.id == id)
                return &b;
        return nullptr;
    }

    // ---- names ----

    struct Element {
        std::string name;
        Place place;
    };
    std::vector<Element> buckets[PymHashTable::bucketCount];  ///< newest first

    Element* findName(const std::string& name) {
        for (Element& e : buckets[bucketOf(name)])
            if (e.name == name)
                return &e;
        return nullptr;
    }
    void removeName(const std::string& name) {
        auto& bucket = buckets[bucketOf(name)];
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (it->name == name) {
                bucket.erase(it);
                return;
            }
        }
    }
    // The Place must belong to a live region; neither lookup is checked for null. Places taken
    // from a request are tested with byId and allocatedAt first.
    Region& at(Place p) { return *byId(p.block)->allocatedAt(p.offset); }

    // ---- client records ----

    void addRef(Place p, int pid) {
        Block& b = *byId(p.block);
        Region& r = at(p);
        if (std::find(r.refs.begin(), r.refs.end(), pid) == r.refs.end()) {
            // The client record must exist before the count below is raised. A repeated access by
            // the same process adds no second reference but still raises accessCount.
            if (!b.client(pid))
                b.clients.insert(b.clients.begin(), Client{pid, 0});
            r.refs.insert(r.refs.begin(), pid);
        }
        ++b.client(pid)->accessCount;
    }
    // The process must hold a reference to the region, as erasing the end iterator is undefined;
    // releaseOne checks this first.
    void removeRef(Place p, int pid) {
        Block& b = *byId(p.block);
        Region& r = at(p);
        r.refs.erase(std::find(r.refs.begin(), r.refs.end(), pid));
        if (Client* c = b.client(pid))
            --c->accessCount;
    }
    void release(Place p, std::int32_t t) {
        at(p).timeReleased = t;
        updateOldest(*byId(p.block));
    }

    // ---- requests ----

    Answer allocate(const std::string& name, std::uint32_t n, int pid) {
        Answer a;
        Element* e = findName(name);
        // The name of an abandoned region is free for a new allocation. Region and name are
        // removed before the search for room, so they are gone even if the request then fails.
        if (e && at(e->place).isAbandoned) {
            Block& b = *byId(e->place.block);
            freeRegion(b, e->place.offset);
            updateOldest(b);
            e = nullptr;
        }
        Place p;
        const bool isNew = !e;
        if (isNew) {
            // The search and the carve work with the carved size, but requestedSize is set back to
            // n afterwards, because later requests are measured against what was asked for.
            const std::uint64_t c = PymSubAllocation::carvedSize(n);
            int bi = c > 0xFFFFFFFFu ? -1 : findFreeBlock(static_cast<std::uint32_t>(c));
            if (bi < 0) {
                a.rc = 0x7777;  // not written
                return a;
            }
            p = Place{bi, carve(*byId(bi), static_cast<std::uint32_t>(c))};
            at(p).requestedSize = n;
            at(p).name = name;
            buckets[bucketOf(name)].insert(buckets[bucketOf(name)].begin(), Element{name, p});
        } else {
            p = e->place;
            Region& r = at(p);
            if (r.timeReleased == -1) {
                a.status = 1;
                a.rc = -1;
                return a;
            }
            // An existing region serves a request of the same or a smaller size. A larger one is
            // refused with status 2 and rc -1, and the region stays unchanged.
            if (n > reported(r)) {
                a.status = 2;
                a.rc = -1;
                return a;
            }
        }
        Block& b = *byId(p.block);
        // Must be read before addRef, which creates the client record and would make this false
        // every time.
        a.isHandle = b.client(pid) == nullptr;
        addRef(p, pid);
        // An existing region becomes in use again, which takes it out of reach of a reclaim. A new
        // one keeps -1 until complete.
        if (!isNew) {
            at(p).timeReleased = 0;
            updateOldest(b);
        }
        a.status = isNew ? 0 : 2;
        a.segment = p.block;
        a.segmentSize = b.segmentSize;
        a.data = p;
        a.rc = 0;
        return a;
    }

    static std::uint32_t reported(const Region& r) { return r.requestedSize; }

    // Attaching to a released region revives it by setting its time back to 0. An abandoned region
    // answers like an unknown name, an incomplete one with status 1.
    Answer attach(const std::string& name, int pid) {
        Answer a;
        Element* e = findName(name);
        if (!e || at(e->place).isAbandoned) {
            a.rc = -1;
            return a;
        }
        Region& r = at(e->place);
        if (r.timeReleased == -1) {
            a.status = 1;
            a.rc = -1;
            return a;
        }
        Block& b = *byId(e->place.block);
        a.isHandle = b.client(pid) == nullptr;
        const Place p = e->place;
        addRef(p, pid);
        at(p).timeReleased = 0;
        updateOldest(b);
        a.status = 2;
        a.size = reported(at(p));
        a.segment = p.block;
        a.segmentSize = b.segmentSize;
        a.data = p;
        return a;
    }

    // Changes nothing: no reference is added and a release time stays. clientCount counts the
    // clients of the whole block, not those of this region, and is 1 for a region that is not
    // complete.
    Answer query(const std::string& name) {
        Answer a;
        Element* e = findName(name);
        if (!e || at(e->place).isAbandoned) {
            a.rc = -1;
            return a;
        }
        Region& r = at(e->place);
        if (r.timeReleased == -1) {
            a.status = 1;
            a.clientCount = 1;
            a.rc = -1;
            return a;
        }
        a.size = reported(r);
        a.status = 2;
        a.data = e->place;
        a.segment = e->place.block;
        a.clientCount = static_cast<std::int32_t>(byId(e->place.block)->clients.size());
        return a;
    }

    // Needs a live region to which the process holds a reference; otherwise rc is -1 and nothing
    // changes.
    Answer complete(Place p, int pid) {
        Answer a;
        a.rc = -1;
        Block* b = byId(p.block);
        Region* r = b ? b->allocatedAt(p.offset) : nullptr;
        if (!r || std::find(r->refs.begin(), r->refs.end(), pid) == r->refs.end())
            return a;
        r->timeReleased = 0;
        updateOldest(*b);
        a.rc = 0;
        return a;
    }

    void releaseOne(Place p, int pid, std::int32_t t) {
        Region& r = at(p);
        if (std::find(r.refs.begin(), r.refs.end(), pid) == r.refs.end())
            return;
        removeRef(p, pid);
        if (at(p).refs.empty()) {
            // Must be tested before release overwrites the -1 with the time.
            if (at(p).timeReleased == -1)
                at(p).isAbandoned = true;  // given up before complete, never initialised
            release(p, t);
        }
    }

    static bool matches(const std::string& prefix, const std::string& name) {
        return name.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= name.size();
    }

    // The answer is the default one with rc 0, even if nothing matched or the process held no
    // reference. releaseOne leaves the buckets alone, so they can be walked meanwhile.
    Answer releaseRequest(Place p, bool byAddress, const std::string& prefix, int pid,
                          std::int32_t t) {
        Answer a;
        if (byAddress) {
            if (Block* b = byId(p.block); b && b->allocatedAt(p.offset))
                releaseOne(p, pid, t);
        } else {
            for (auto& bucket : buckets)
                for (const Element& e : bucket)
                    if (matches(prefix, e.name))
                        releaseOne(e.place, pid, t);
        }
        return a;
    }

    // index is the bucket and element the name to resume at, empty for the head of the bucket. If
    // bucket 5 holds c, b, a and all match, a call with 5 and b attaches b and answers 5 and a;
    // the next attaches a and answers 6 with no element.
    Answer access(const std::string& prefix, int pid, std::int32_t index,
                  const std::string& element) {
        Answer a;
        auto end = [&](std::int32_t rc) {
            // The element word is not written: it holds what was sent.
            a.hashElement = element.empty() || findName(element) ? element : "<stale>";
            a.hashIndex = -1;
            a.rc = rc;
            a.status = 0x5555;  // not written
            return a;
        };
        if (index < 0)
            return end(-1);
        // The cursor after the last bucket arrives here and ends the walk normally, whereas an
        // index of -1, as sent back at the end, is an error.
        if (index >= PymHashTable::bucketCount)
            return end(0);
        std::size_t first = 0;
        if (!element.empty()) {
            auto& bucket = buckets[index];
            auto it = std::find_if(bucket.begin(), bucket.end(),
                                   [&](const Element& e) { return e.name == element; });
            if (it == bucket.end())
                return end(-1);
            first = static_cast<std::size_t>(it - bucket.begin());
        }
        for (int bi = index; bi < PymHashTable::bucketCount; ++bi) {
            auto& bucket = buckets[bi];
            // The resume position applies to the first bucket only; later buckets start at their
            // head.
            for (std::size_t i = bi == index ? first : 0; i < bucket.size(); ++i) {
                const Element e = bucket[i];
                if (!matches(prefix, e.name) || at(e.place).isAbandoned)
                    continue;
                // An incomplete region is not skipped: its status 1 and rc -1 are passed on and
                // the cursor still moves past it. Size and place are not copied into the answer.
                Answer at = attach(e.name, pid);
                a.segment = at.segment;
                a.segmentSize = at.segmentSize;
                a.isHandle = at.isHandle;
                a.status = at.status;
                a.rc = at.rc;
                // The next element is not tested against the prefix here; the following call does
                // that.
                if (i + 1 < bucket.size()) {
                    a.hashIndex = bi;
                    a.hashElement = bucket[i + 1].name;
                } else {
                    a.hashIndex = bi + 1;
                }
                return a;
            }
        }
        return end(0);
    }

    /// What Pym::releaseAll does for an ended client: walks every region of every block.
    void releaseAll(int pid) {
        for (Block& b : blocks) {
            if (!b.client(pid))
                continue;
            const std::int32_t t = now;
            for (std::size_t i = 0; i < b.allocated.size(); ++i) {
                Region& r = b.allocated[i];
                if (std::find(r.refs.begin(), r.refs.end(), pid) == r.refs.end())
                    continue;
                r.refs.erase(std::find(r.refs.begin(), r.refs.end(), pid));
                if (Client* c = b.client(pid))
                    --c->accessCount;
                if (r.refs.empty()) {
                    if (r.timeReleased == -1)
                        r.isAbandoned = true;
                    r.timeReleased = t;
                    updateOldest(b);
                }
            }
            // Removing the record makes the next access by this process number answer isHandle
            // true again. The record is there, as the loop skipped blocks without it. Blocks left
            // empty stay until a reclaim.
            b.clients.erase(std::find_if(b.clients.begin(), b.clients.end(),
                                         [&](const Client& c) { return c.pid == pid; }));
        }
    }

    // ---- dump, with names for addresses ----

    static std::string placeText(int block, std::uint32_t offset) {
        std::string text = "B";
        text.append(std::to_string(block)).append("+").append(std::to_string(offset));
        return text;
    }

    // Elements appear as E and their name, blocks as K and their number, regions as B, number and
    // offset. Column widths and blank lines are part of what is compared, so a change in the
    // store's dump format has to be made here too.
    std::string dump() const {
        std::string out;
        char line[512];
        out += "Hash Table\n";
        out += "Index  Address   Previous  Next      SubAlloc  Name\n";
        out += "-----  --------  --------  --------  --------  ------------------------\n";
        for (int bi = 0; bi < PymHashTable::bucketCount; ++bi) {
            const auto& bucket = buckets[bi];
            if (bucket.empty())
                continue;
            out.append(std::to_string(bi)).append("\n");
            for (std::size_t i = 0; i < bucket.size(); ++i) {
                // The temporary strings behind these pointers live until the end of the full call,
                // so they are valid while snprintf reads them.
                std::snprintf(line, sizeof line, "       %s  %s  %s  %s  %s\n",
                              ("E" + bucket[i].name).c_str(),
                              i == 0 ? "(nil)" : ("E" + bucket[i - 1].name).c_str(),
                              i + 1 == bucket.size() ? "(nil)" : ("E" + bucket[i + 1].name).c_str(),
                              placeText(bucket[i].place.block, bucket[i].place.offset).c_str(),
                              bucket[i].name.c_str());
                out += line;
            }
        }
        out += "\n\n";
        for (const Block& b : blocks) {
            const int n = b.id;
            out.append("PymAllocationBlock at K").append(std::to_string(n)).append("\n");
            out += "------------------ -- --------\n\n";
            out += "Client Pids:";
            for (const Client& c : b.clients)
                out.append(" ").append(std::to_string(c.pid));
            out += "\n\n";
            out += "Allocated Space\n\n";
            out += "Address   Previous  Next        Size   Released  Clients\n";
            for (std::size_t i = 0; i < b.allocated.size(); ++i) {
                const Region& r = b.allocated[i];
                std::snprintf(
                    line, sizeof line, "%s  %s  %s  % 6d % 10d  ", placeText(n, r.offset).c_str(),
                    i == 0 ? "(nil)" : placeText(n, b.allocated[i - 1].offset).c_str(),
                    i + 1 == b.allocated.size() ? "(nil)"
                                                : placeText(n, b.allocated[i + 1].offset).c_str(),
                    static_cast<int>(r.size), r.timeReleased);
                out += line;
                for (int pid : r.refs) {
                    std::snprintf(line, sizeof line, "%04d ", pid);
                    out += line;
                }
                out += "\n";
            }
            out += "\nFree Space\n\n";
            out += "Address   Previous  Next         Size\n";
            for (std::size_t i = 0; i < b.free.size(); ++i) {
                const Region& r = b.free[i];
                std::snprintf(
                    line, sizeof line, "%s  %s  %s  % 7d\n", placeText(n, r.offset).c_str(),
                    i == 0 ? "(nil)" : placeText(n, b.free[i - 1].offset).c_str(),
                    i + 1 == b.free.size() ? "(nil)" : placeText(n, b.free[i + 1].offset).c_str(),
                    static_cast<int>(r.size));
                out += line;
            }
            out += "\n\n";
        }
        out += "\n=======================================================================\n\n";
        return out;
    }

    // In order of creation, since blocks are only appended or erased. This order decides which
    // block is tried first and how the dump lists them.
    std::vector<Block> blocks;
    int nextId = 0;
};

}  // namespace pymmodel
