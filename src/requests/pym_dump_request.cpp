// pym_dump_request.cpp - the server half of the dump request: appends the store's tables to the
// file the request names, opened in the server's own context.
#include <cerrno>
#include <cstdio>

#include "diag/oru_trace.h"
#include "norvanepym/pym_server.h"
#include "platform/platform.h"
#include "requests/pym_request.h"
#include "store/pym_dump.h"

void Pym::dump(PymAllIpcParms* pipcParms) {
    const pym::requests::RequestName path(pipcParms->header.name);
    std::FILE* pfile = pym::platform::openAppendFile(path.c_str());
    if (!pfile) {
        const int error = errno;
        PYM_TRACE(1, "Pym::dump(PymAllIpcParms*)", pym::requests::traceSource,
                  "unable to open file: %s  errno = %d", path.c_str(), error);
        pipcParms->header.rc = -1;
        return;
    }
    pym::store::dump(pfile);
    std::fclose(pfile);  // write errors are not reported
    pipcParms->header.rc = 0;
}
