// server_listing.h - the listing the server writes for tools, read back.
//
// One record per line, every field a word; names are escaped by the server ('%' and two
// hexadecimal digits for every byte outside '!' to '~', and for '%' itself), so any name that
// the server accepts comes back whole. This unit knows the format, nothing of how the text was
// got.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pymctl {

struct ListedSegment {
    int index = 0;
    std::uint64_t base = 0;  ///< server address of the segment's first byte
    std::uint32_t size = 0;
    std::uint64_t freeBytes = 0;    ///< data bytes of its free regions
    std::uint32_t largestFree = 0;  ///< largest free region
    int regions = 0;                ///< allocated regions
    std::vector<int> clientPids;    ///< processes that have the segment mapped
};

struct ListedRegion {
    std::string name;
    int segment = -1;          ///< index into the segments, -1 when no segment holds it
    std::uint64_t header = 0;  ///< server address of the region's header
    std::uint32_t size = 0;    ///< bytes the region holds (may exceed the request)
    std::uint32_t requestedSize = 0;
    std::int32_t timeReleased = 0;   ///< -1 being initialised, 0 in use, else release time
    std::vector<int> referencePids;  ///< one per reference
    /// A "removed" record: the name was removed while these processes held the region; `name`
    /// is the one it bore.
    bool isRemoved = false;
};

struct ListedReservation {
    std::string name;
    int pid = 0;
};

struct ServerListing {
    int serverPid = 0;
    std::int32_t memoryTimeout = 0;  ///< seconds
    std::int32_t serverTimeout = 0;  ///< milliseconds, -1 no limit
    std::int32_t now = 0;            ///< the server's clock, seconds since the epoch
    std::vector<ListedSegment> segments;
    /// The named regions in no particular order, then the removed regions still held.
    std::vector<ListedRegion> regions;
    std::vector<ListedReservation> reservations;
};

/// A text that is not a whole listing; what() names the line.
class ListingParseError : public std::runtime_error {
  public:
    ListingParseError(int lineNumber, const std::string& what);
    int lineNumber() const { return d_lineNumber; }

  private:
    int d_lineNumber;
};

/// What a reader of the listing is handed, record by record, in the listing's order.
class ListingVisitor {
  public:
    virtual ~ListingVisitor() = default;
    virtual void server(int pid, std::int32_t memoryTimeout, std::int32_t serverTimeout,
                        std::int32_t now) = 0;
    virtual void segment(ListedSegment&& segment) = 0;
    virtual void region(ListedRegion&& region) = 0;
    virtual void reservation(ListedReservation&& reservation) = 0;
};

/// Reads a listing from `in` a block of `blockBytes` at a time, handing every record to
/// `visitor` as its line is read: a listing of millions of regions is never held whole. Throws
/// ListingParseError as parseListing does, and on a line longer than maxListingLineBytes;
/// std::runtime_error when `in` fails.
void readListing(std::istream& in, ListingVisitor& visitor, std::size_t blockBytes = 1 << 16);

/// No record comes near this (a name is escaped to at most three bytes a byte).
constexpr std::size_t maxListingLineBytes = 4 << 20;

/// Reads a listing; throws ListingParseError on a line that does not fit, on counts that do not
/// match the records, and on a listing without its end line.
ServerListing parseListing(std::string_view text);

/// A name as the listing writes it, and back; unescapeName throws std::invalid_argument on a
/// '%' that is not followed by two hexadecimal digits.
std::string escapeName(std::string_view name);
std::string unescapeName(std::string_view escaped);

}  // namespace pymctl
