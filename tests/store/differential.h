// differential.h - one request sequence through the reference model and through the server's
// store, compared answer by answer and dump by dump.
//
// A step is six bytes: what to do, which of three client pids, which name, a size or which
// earlier address, a variation, and how many seconds pass. The store runs the request through
// Pym::serve; the model runs its walks. Addresses become block numbers and offsets, element
// addresses names, block objects their numbers, so both sides speak the same terms. After each
// step every region header in the segments is read back and held against the store's record.
#pragma once

#include <unistd.h>

#include "store/reference_model.h"

namespace pymmodel {

inline std::int64_t g_clock = 1'700'000'000;
inline std::int64_t differentialClock() {
    return g_clock;
}

class Differential {
  public:
    static constexpr std::size_t stepSize = 6;

    /// A fresh store and model whose new segments have `segmentSize` bytes; dumps go to
    /// `dumpPath`.
    /// A ceiling of `ceiling` bytes for all segments together (0: none).
    Differential(std::uint32_t segmentSize, std::string dumpPath, std::uint64_t ceiling = 0)
        : d_dumpPath(std::move(dumpPath)) {
        pym::store::reset();
        g_clock = 1'700'000'000;
        pym::store::setClock(&differentialClock);
        PymAllocationBlockList::s_defaultSegmentSize = segmentSize;
        d_model.defaultSegmentSize = segmentSize;
        if (ceiling != 0) {
            pym::store::setMemoryCeiling(ceiling);
            d_model.ceiling = ceiling;
        } else {
            pym::store::setMemoryCeiling(~std::uint64_t{0});
        }
        d_model.now = static_cast<std::int32_t>(g_clock);
        d_sizes = {1,
                   7,
                   10,
                   16,
                   100,
                   333,
                   1000,
                   3000,
                   segmentSize - H,
                   segmentSize - H + 1,
                   2 * segmentSize,
                   0,
                   0xFFFFFFFFu};
    }
    ~Differential() {
        pym::store::reset();
        ::unlink(d_dumpPath.c_str());
    }
    Differential(const Differential&) = delete;
    Differential& operator=(const Differential&) = delete;

    /// Runs one step on both sides; "" when they agree, else what differs.
    std::string step(const std::uint8_t* s) {
        const int kind = s[0] % 11;
        const int pid = 1001 + s[1] % 3;
        const std::string& name = names()[s[2] % names().size()];
        const std::string prefix = name.substr(0, s[4] % 3);
        g_clock += s[5] % 3;
        d_model.now = static_cast<std::int32_t>(g_clock);

        std::string what;
        Answer expected, actual;
        switch (kind) {
            case 0:
            case 1: {
                const bool isAtBoundary = kind == 1 && (s[4] & 0x10) != 0;
                const std::uint32_t size = isAtBoundary
                                               ? boundarySize(s)
                                               : d_sizes[s[3] % d_sizes.size()] + (s[4] & 0x0F);
                what = "allocate " + name + " " + std::to_string(size);
                expected = d_model.allocate(name, size, pid);
                PymAllIpcParms b = block(PymAllIpcParms::opAllocate, name);
                b.allocate.sharedMemorySize = size;
                b.allocate.pid = pid;
                b.allocate.rc = 0x7777;
                serve(b);
                actual = fromAllocate(b, false);
                break;
            }
            case 2: {
                what = "attach " + name;
                expected = d_model.attach(name, pid);
                PymAllIpcParms b = block(PymAllIpcParms::opAttach, name);
                b.allocate.pid = pid;
                serve(b);
                actual = fromAllocate(b, true);
                break;
            }
            case 3: {
                what = "query " + name;
                expected = d_model.query(name);
                PymAllIpcParms b = block(PymAllIpcParms::opQuery, name);
                serve(b);
                actual.rc = b.query.rc;
                actual.status = b.query.status;
                actual.data = placeOfData(b.query.serverSharedMemory);
                actual.size = b.query.sharedMemorySize;
                actual.clientCount = b.query.clientCount;
                if (b.query.status == Pym::exists)
                    actual.segment = blockIndexOf(b.query.serverSharedMemorySegment);
                break;
            }
            case 4: {
                const Place p = chosenPlace(s);
                what = "complete " + std::to_string(p.block) + "+" + std::to_string(p.offset);
                expected = d_model.complete(p, pid);
                PymAllIpcParms b = block(PymAllIpcParms::opComplete, "");
                b.complete.serverSharedMemory = realData(p);
                b.complete.pid = pid;
                serve(b);
                actual.rc = b.complete.rc;
                break;
            }
            case 5:
            case 6: {
                const bool byAddress = s[3] % 3 != 0 && !d_known.empty();
                const Place p = byAddress ? chosenPlace(s) : Place{};
                const bool isNow = kind == 6;
                what = std::string(isNow ? "releaseNow " : "release ") +
                       (byAddress ? std::to_string(p.block) + "+" + std::to_string(p.offset)
                                  : "'" + prefix + "'");
                expected =
                    d_model.releaseRequest(p, byAddress, prefix, pid, isNow ? 1 : d_model.now);
                PymAllIpcParms b =
                    block(isNow ? PymAllIpcParms::opReleaseNow : PymAllIpcParms::opRelease, prefix);
                b.release.serverSharedMemory = byAddress ? realData(p) : 0;
                b.release.pid = pid;
                serve(b);
                actual.rc = b.release.rc;
                break;
            }
            case 7: {
                const bool resume = (s[3] & 1) && d_cursorIndex >= 0;
                const std::int32_t index = resume ? d_cursorIndex : 0;
                const std::string element = resume ? d_cursorElement : "";
                what = "access '" + prefix + "' " + std::to_string(index) + " '" + element + "'";
                expected = d_model.access(prefix, pid, index, element);
                PymAllIpcParms b = block(PymAllIpcParms::opAccess, prefix);
                b.access.pid = pid;
                b.access.hashIndex = index;
                b.access.hashElement = elementAddress(element);
                b.access.status = 0x5555;
                serve(b);
                actual.rc = b.access.rc;
                actual.status = b.access.status;
                actual.hashIndex = b.access.hashIndex;
                actual.hashElement = elementName(b.access.hashElement);
                actual.isHandle = b.access.sharedMemoryId != 0;
                actual.segmentSize = b.access.sharedMemorySegmentSize;
                actual.segment = b.access.serverSharedMemorySegment
                                     ? blockIndexOf(b.access.serverSharedMemorySegment)
                                     : -1;
                d_cursorIndex = expected.hashIndex;
                d_cursorElement = expected.hashElement;
                break;
            }
            case 8:
                what = "end of client " + std::to_string(pid);
                d_model.releaseAll(pid);
                Pym::releaseAll(pid);
                break;
            case 9: {
                const std::int32_t timeouts[] = {0, 1, 3};
                const std::int32_t t = timeouts[s[3] % 3];
                what = "memoryTimeout " + std::to_string(t);
                d_model.memoryTimeout = t;
                PymAllIpcParms b = block(PymAllIpcParms::opMemoryTimeout, "");
                b.timeout.timeout = t;
                serve(b);
                break;
            }
            default:
                what = "dump";
                break;
        }
        if (!(expected == actual))
            return what + ": model " + expected.text() + "\n  store " + actual.text();
        if (std::string problem = headersDifferFromRecords(); !problem.empty())
            return what + ": " + problem;
        if (std::string problem = blockRecordsDiffer(); !problem.empty())
            return what + ": " + problem;
        if (expected.data.block >= 0)
            remember(expected.data);
        const std::string modelDump = d_model.dump();
        const std::string storeDump = translatedDump();
        if (modelDump != storeDump)
            return what + ": dumps differ\n--- model\n" + modelDump + "--- store\n" + storeDump;
        return "";
    }

    /// Runs every whole step of `data`; "" or the first difference, with its step number.
    std::string run(const std::uint8_t* data, std::size_t size, std::size_t maxSteps) {
        for (std::size_t i = 0; i + stepSize <= size && i / stepSize < maxSteps; i += stepSize) {
            std::string problem = step(data + i);
            if (!problem.empty())
                return "step " + std::to_string(i / stepSize) + ": " + problem;
        }
        return "";
    }

  private:
    static const std::vector<std::string>& names() {
        static const std::vector<std::string> n = {"a",       "b",       "ab", "ba",  "a.x",
                                                   "store.1", "store.2", "e",  "\xff"};
        return n;
    }

    static PymAllIpcParms block(std::int32_t op, const std::string& name) {
        PymAllIpcParms b;
        std::memset(&b, 0, sizeof b);
        b.header.op = op;
        std::memcpy(b.header.name, name.data(), std::min(name.size(), sizeof b.header.name - 1));
        return b;
    }
    static void serve(PymAllIpcParms& b) { Pym::serve(&b); }

    static std::vector<PymAllocationBlock*> realBlocks() {
        std::vector<PymAllocationBlock*> blocks;
        for (PymAllocationBlock* b = pym::store::blockList().getHead(); b; b = b->getNext())
            blocks.push_back(b);
        return blocks;
    }
    static PymAddressWord base(PymAllocationBlock* b) {
        return reinterpret_cast<PymAddressWord>(b->getAddress());
    }
    static int id(PymAllocationBlock* b) { return static_cast<int>(b->serial()); }
    static int blockIndexOf(PymAddressWord segment) {
        for (PymAllocationBlock* b : realBlocks())
            if (base(b) == segment)
                return id(b);
        return -2;
    }
    static Place placeOfData(PymAddressWord data) {
        if (data == 0)
            return Place{};
        for (PymAllocationBlock* b : realBlocks())
            if (b->contains(data))
                return Place{id(b), static_cast<std::uint32_t>(data - H - base(b))};
        return Place{-2, 0};
    }
    static PymAddressWord realData(Place p) {
        for (PymAllocationBlock* b : realBlocks())
            if (id(b) == p.block)
                return base(b) + p.offset + H;
        return 0x1000;  // a block given back: no region's data
    }
    static PymAddressWord elementAddress(const std::string& name) {
        if (name.empty())
            return 0;
        int bucket = 0;
        PymSubAllocation r = pym::store::hashTable().find(name.c_str(), &bucket);
        return r ? reinterpret_cast<PymAddressWord>(r.getHashElement()) : 0x1000;
    }
    static std::string elementName(PymAddressWord address) {
        if (address == 0)
            return "";
        if (address == 0x1000)
            return "<stale>";  // sent for an element that no longer exists
        return reinterpret_cast<PymHashElement*>(address)->getName();
    }

    Answer fromAllocate(const PymAllIpcParms& b, bool isAttach) const {
        Answer a;
        a.rc = b.allocate.rc;
        a.status = b.allocate.status;
        a.data = placeOfData(b.allocate.serverSharedMemory);
        a.size = isAttach ? b.allocate.sharedMemorySize : 0;
        a.segment = b.allocate.serverSharedMemorySegment
                        ? blockIndexOf(b.allocate.serverSharedMemorySegment)
                        : -1;
        a.segmentSize = b.allocate.sharedMemorySegmentSize;
        a.isHandle = b.allocate.sharedMemoryId != 0;
        return a;
    }

    /// A size whose carving leaves a block's largest free region exactly as large as another
    /// free region of that block (d_maxFree - n), or takes the whole largest one: where the
    /// record of the largest free space is easiest to get wrong.
    std::uint32_t boundarySize(const std::uint8_t* s) const {
        const auto blocks = realBlocks();
        if (blocks.empty())
            return d_sizes[s[3] % d_sizes.size()];
        const PymAllocationBlock* b = blocks[s[3] % blocks.size()];
        std::vector<std::uint32_t> sizes{b->getMaxFree()};
        for (PymSubAllocation r = b->getFreeChain(); r; r = r.getNext())
            if (r.getSize() != 0 && r.getSize() < b->getMaxFree())
                sizes.push_back(b->getMaxFree() - r.getSize());
        const std::uint32_t size = sizes[(s[4] >> 5) % sizes.size()];
        return size != 0 ? size : 1;
    }

    /// Whether every header in every segment holds what the store's record of it holds: the
    /// store writes each word it changes into the segment for whoever reads the segment, and
    /// never reads one back. A free region's header means only its chain words, size and block
    /// (a split leaves the other four as the bytes lay). "" or the first word that differs.
    static std::string headersDifferFromRecords() {
        using S = PymSubAllocation;
        constexpr std::size_t w = S::addressWidth;
        const auto address = [](const void* p) {
            return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
        };
        for (PymAllocationBlock* b : realBlocks()) {
            for (const bool isFree : {false, true}) {
                for (S r = isFree ? b->getFreeChain() : b->getAllocatedChain(); r; r = r.getNext()) {
                    struct Word {
                        const char* field;
                        std::size_t offset;
                        std::size_t width;
                        std::uint64_t expected;
                        bool isMeantWhenFree;
                    };
                    const Word words[] = {
                        {"next", S::nextOffset, w, r.getNext().address(), true},
                        {"previous", S::previousOffset, w, r.getPrevious().address(), true},
                        {"size", S::sizeOffset, 4, r.getSize(), true},
                        {"requestedSize", S::requestedSizeOffset, 4, r.getRequestedSize(), false},
                        {"timeReleased", S::timeReleasedOffset, 4,
                         static_cast<std::uint32_t>(r.getTimeReleased()), false},
                        {"hashElement", S::hashElementOffset, w, address(r.getHashElement()),
                         false},
                        {"clientRefList", S::clientRefListOffset, w,
                         address(r.getClientRefHead()), false},
                        {"block", S::blockOffset, w, address(r.getBlock()), true},
                    };
                    for (const Word& word : words) {
                        if (isFree && !word.isMeantWhenFree)
                            continue;
                        std::uint64_t inSegment = 0;
                        std::memcpy(&inSegment, r.bytes() + word.offset, word.width);
                        if (inSegment != word.expected)
                            return std::string("header of ") +
                                   Model::placeText(id(b), static_cast<std::uint32_t>(
                                                               r.address() - base(b))) +
                                   ": " + word.field + " " + std::to_string(inSegment) +
                                   " in the segment, " + std::to_string(word.expected) +
                                   " in the record";
                    }
                }
            }
        }
        return "";
    }

    /// Whether each block's record of its largest free region and of its oldest release (which
    /// the dump does not show, and which decide only where later requests go) is the model's.
    /// "" or the first that differs.
    std::string blockRecordsDiffer() const {
        const auto blocks = realBlocks();
        if (blocks.size() != d_model.blocks.size())
            return std::to_string(blocks.size()) + " blocks in the store, " +
                   std::to_string(d_model.blocks.size()) + " in the model";
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const pymmodel::Block& m = d_model.blocks[i];
            const std::string which = "block " + std::to_string(id(blocks[i])) + ": ";
            if (id(blocks[i]) != m.id)
                return which + "the model's is block " + std::to_string(m.id);
            if (blocks[i]->getMaxFree() != m.maxFree)
                return which + "d_maxFree " + std::to_string(blocks[i]->getMaxFree()) +
                       ", the model's " + std::to_string(m.maxFree);
            if (blocks[i]->getOldestReleased() != m.oldestReleased)
                return which + "d_oldestReleased " +
                       std::to_string(blocks[i]->getOldestReleased()) + ", the model's " +
                       std::to_string(m.oldestReleased);
        }
        return "";
    }

    void remember(Place p) {
        if (std::find(d_known.begin(), d_known.end(), p) == d_known.end())
            d_known.push_back(p);
    }
    /// An address from an earlier answer, sometimes one byte off it (no region's data).
    Place chosenPlace(const std::uint8_t* s) const {
        if (d_known.empty())
            return Place{0, 1};
        Place p = d_known[s[4] % d_known.size()];
        if (s[3] % 5 == 4)
            p.offset += 1;
        return p;
    }

    static bool pointersArePrefixed() {
        char text[32];
        std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(std::uintptr_t{0x10}));
        return std::strncmp(text, "0x", 2) == 0;
    }

    /// The store's dump with every address replaced by the model's name for it.
    std::string translatedDump() const {
        ::unlink(d_dumpPath.c_str());
        PymAllIpcParms b = block(PymAllIpcParms::opDump, d_dumpPath);
        Pym::dump(&b);
        std::ifstream in(d_dumpPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::map<PymAddressWord, std::string> known;
        const auto blocks = realBlocks();
        for (PymAllocationBlock* b : blocks)
            known[reinterpret_cast<PymAddressWord>(b)] =
                std::string("K").append(std::to_string(id(b)));
        const PymHashTable& table = pym::store::hashTable();
        for (int i = 0; i < PymHashTable::bucketCount; ++i)
            for (PymHashElement* e = table.getHead(i); e; e = e->getNext())
                known[reinterpret_cast<PymAddressWord>(e)] = std::string("E") + e->getName();
        // The runtime's own form of a pointer: glibc writes "0x..." and "(nil)", which nothing
        // else in the dump resembles. MinGW writes bare hex digits (zeros for null), which a
        // decimal column may resemble too: there a word is an address only when it names a
        // known object or lies in a block, and any other word stays as written (an address the
        // store should not hold then differs from the model's name for it all the same).
        static const bool isPrefixed = pointersArePrefixed();
        static const std::regex address(isPrefixed ? "0x[0-9a-f]+" : "\\b[0-9a-f]{4,}\\b");
        std::string out;
        const std::string dump = text.str();
        auto last = dump.cbegin();
        for (std::sregex_iterator it(dump.begin(), dump.end(), address), end; it != end; ++it) {
            out.append(last, dump.cbegin() + it->position());
            const PymAddressWord value = std::stoull(it->str(), nullptr, 16);
            std::string name = isPrefixed ? "?" + it->str() : it->str();
            if (auto k = known.find(value); k != known.end()) {
                name = k->second;
            } else if (!isPrefixed && value == 0) {
                name = "(nil)";
            } else {
                for (PymAllocationBlock* b : blocks)
                    if (value >= base(b) && value < base(b) + b->getSize())
                        name = Model::placeText(id(b), static_cast<std::uint32_t>(value - base(b)));
            }
            out += name;
            last = dump.cbegin() + it->position() + it->length();
        }
        out.append(last, dump.cend());
        return out;
    }

    Model d_model;
    std::string d_dumpPath;
    std::vector<std::uint32_t> d_sizes;
    std::vector<Place> d_known;
    std::int32_t d_cursorIndex = -1;
    std::string d_cursorElement;
};

}  // namespace pymmodel
