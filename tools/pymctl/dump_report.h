// dump_report.h - the server's dump text read back into tables.
//
// The server writes its name table and, per allocation block, the block's client processes, its
// allocated regions with their references and its free regions. This unit reads that text
// exactly as the server writes it; it knows nothing of the server or of how the text was got.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pymctl {

/// An address as the dump prints it; 0 for a null pointer.
using DumpAddress = std::uint64_t;

/// One element of the name table.
struct DumpNameEntry {
    int bucket = 0;
    DumpAddress element = 0;
    DumpAddress previous = 0;
    DumpAddress next = 0;
    DumpAddress region = 0;  ///< header of the region that the name names
    std::string name;
};

/// A region whose name was removed while processes held it; it stays in its block's allocated
/// chain until the last of them lets go.
struct DumpRemovedRegion {
    DumpAddress region = 0;        ///< header of the region
    std::vector<int> clientPids;   ///< the processes that still hold it
    std::string name;              ///< the name it bore
};

/// One region of a block's allocated chain.
struct DumpAllocatedRegion {
    DumpAddress address = 0;  ///< of the region's header
    DumpAddress previous = 0;
    DumpAddress next = 0;
    std::uint32_t size = 0;         ///< data bytes the region holds
    std::int32_t timeReleased = 0;  ///< -1 being initialised, 0 in use, else release time
    std::vector<int> clientPids;    ///< one per client reference
};

/// One region of a block's free chain.
struct DumpFreeRegion {
    DumpAddress address = 0;
    DumpAddress previous = 0;
    DumpAddress next = 0;
    std::uint32_t size = 0;
};

/// One allocation block: a shared-memory segment of the server.
struct DumpBlock {
    DumpAddress address = 0;  ///< of the server's block object, not of the segment
    std::vector<int> clientPids;
    std::vector<DumpAllocatedRegion> allocated;
    std::vector<DumpFreeRegion> free;
};

/// One complete dump, from "Hash Table" to the closing line of equals signs.
struct DumpReport {
    std::vector<DumpNameEntry> names;
    std::vector<DumpRemovedRegion> removed;
    std::vector<DumpBlock> blocks;
};

/// A text that is not a dump; what() names the line.
class DumpParseError : public std::runtime_error {
  public:
    DumpParseError(int lineNumber, const std::string& what);
    int lineNumber() const { return d_lineNumber; }

  private:
    int d_lineNumber;
};

/// Every report in `text`, in order (dumps to one file append). Throws DumpParseError on a line
/// that fits no part of a dump, and on a report that does not end with its closing line.
std::vector<DumpReport> parseDump(std::string_view text);

}  // namespace pymctl
