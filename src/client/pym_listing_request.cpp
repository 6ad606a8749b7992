// pym_listing_request.cpp - the client half of the listing request: names the file the server
// creates and writes its listing to (see requests/pym_listing.cpp for the format), and asks for
// slice after slice until it is written whole. Pym::lock is let go between slices, so the
// process's other threads are served meanwhile too.
#include <cstring>

#include "channel/pym_channel_client.h"
#include "client/pym_connection.h"
#include "diag/oru_trace.h"
#include "diag/pym_last_error.h"
#include "norvanepym/pym_server.h"

namespace diag = pym::diag;
namespace client = pym::client;

int Pym::listing(const char* path) {
    static const char* const label = "Pym::listing(char*)";
    static const char* const source = "pym";
    constexpr std::size_t maxPathLength = sizeof(PymIpcHeaderParms::name) - 1;
    diag::clearLastError();
    if (!client::isInitialized()) {
        PYM_TRACE(1, label, source, "client: not initialized; nothing sent");
        diag::setLastError(Pym::Error::notConnected);
        return -1;
    }
    if (!path || strnlen(path, maxPathLength + 1) > maxPathLength) {
        PYM_TRACE(1, label, source, "client: no path, or one longer than %d bytes; nothing sent",
                  static_cast<int>(maxPathLength));
        diag::setLastError(Pym::Error::nameTooLong, "no path, or one longer than %d bytes",
                             static_cast<int>(maxPathLength));
        return -1;
    }
    PymAllIpcParms parms{};
    parms.header.op = PymAllIpcParms::opListing;
    std::memcpy(parms.header.name, path, std::strlen(path));  // the rest stays zero
    int result = -1;
    for (bool isFirst = true;; isFirst = false) {
        int rc = lock();
        if (rc != 0)
            return rc;
        PYM_TRACE(3, label, source, "client: entering: path = '%s'%s", path,
                  isFirst ? "" : ", the next slice");
        bool isAnswered = false;
        if (!pym::channel::isServerRunning())
            diag::setLastError(Pym::Error::serverEnded);
        else if (s_pipcMemory->sendCall(&parms) != 0)
            diag::setLastErrorIfUnset(Pym::Error::exchangeFailed);
        else
            isAnswered = true;
        unlock();
        if (!isAnswered) {
            result = -1;
            break;
        }
        result = parms.header.rc;
        const PymListingParms& answer = parms.listing;
        if (result == 1 && answer.listingMark == (answer.listing ^ PymListingParms::continueMark))
            continue;  // more to come: the block as answered asks for it
        if (result == 1) {
            diag::setLastError(Pym::Error::exchangeFailed,
                                 "the server's answer names no listing to go on with");
            result = -1;
        } else if (result != 0) {
            if (isFirst)
                diag::setLastError(Pym::Error::fileFailed,
                                     "the server could not create '%s' (it must not exist yet)",
                                     path);
            else
                diag::setLastError(Pym::Error::fileFailed,
                                     "the server could not finish the listing in '%s' (it "
                                     "could not write the file, or ended the listing for "
                                     "others)",
                                     path);
            result = -1;
        }
        break;
    }
    PYM_TRACE(3, label, source, "client: returning rc = %d", result);
    return result;
}
