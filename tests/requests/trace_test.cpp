// trace_test.cpp - the server halves report their decisions under their own labels, at level 4
// (errors at level 1), with component "pym" and source name "pym".
#include <cstdio>
#include <functional>
#include <string>

#include "diag/oru_trace.h"
#include "platform/platform.h"
#include "requests/requests_fixture.h"

namespace pymtest {
namespace {

// A reserving client that stays alive through the test, on every system: this process.
int livePid() {
    return pym::platform::currentProcessId();
}

// Sends the trace to a temporary file for the length of a test, so that the text each request
// produces can be read back and compared. The trace object is a member whose address is handed to
// setOruTrace(), so it has to be withdrawn before the fixture is destroyed.
class TraceTest : public RequestsTest {
  protected:
    void SetUp() override {
        RequestsTest::SetUp();
        // Level 4 has to be let through, since the handlers report their ordinary decisions there;
        // with a lower limit only the errors would reach the file.
        d_trace.d_maxLevel = 4;
        d_trace.d_defaultLevel = 4;
        d_trace.d_fields =
            OruTrace::fieldComponent | OruTrace::fieldFunction | OruTrace::fieldSource;
        d_trace.d_pfile = std::tmpfile();
        ASSERT_NE(d_trace.d_pfile, nullptr);
        // Installed last, when the stream is open and the fields are chosen, so that no record is
        // written through a half-prepared object.
        setOruTrace(&d_trace);
    }
    void TearDown() override {
        // Withdrawn before the file is closed and before the base class resets the store, so
        // nothing traced from here on can reach a closed stream.
        setOruTrace(nullptr);
        std::fclose(d_trace.d_pfile);
        d_trace.d_pfile = nullptr;
        RequestsTest::TearDown();
    }
    /// Everything traced since the last call.
    std::string traced() {
        std::FILE* f = d_trace.d_pfile;
        // The same stream is written by the trace and read here. C requires a flush or a seek
        // between writing and reading, and the seek below also moves to where the last call
        // stopped.
        std::fflush(f);
        std::string text;
        std::fseek(f, d_read, SEEK_SET);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        // Reading has run to the end of the file, so this is both the start of the next call's
        // text and the place where the next record is written.
        d_read = std::ftell(f);
        return text;
    }

    OruTrace d_trace;
    // Offset in the trace file up to which traced() has already returned the text.
    long d_read = 0;
};

TEST_F(TraceTest, EveryHandlerTracesItsDecisions) {
    // The rows share one store and depend on their order. The first allocates "r" with 10 bytes,
    // the next ones meet it being initialised, the complete by 4242 makes it usable, and only then
    // can a request for 11 bytes find it too small. Likewise "n" must be reserved before it is
    // reported in use and then finished. A new row has to fit the state left by those above it.
    const struct {
        const char* what;
        std::function<void()> request;
        // Pieces of text expected in this order, not whole records. The complete by 4243, for
        // example, stops at "holds no reference to " because the address after it differs from run
        // to run.
        std::vector<std::string> records;
    } cases[] = {
        {"new allocate",
         [] { allocate("r", 10, 4242); },
         {"D pym Pym::allocate(PymAllIpcParms*) pym memory doesn't exist",
          "D pym Pym::allocate(PymAllIpcParms*) pym client is not attached to shared memory "
          "segment"}},
        {"allocate being initialised",
         [] { allocate("r", 10, 4242); },
         {"D pym Pym::allocate(PymAllIpcParms*) pym memory exists",
          "D pym Pym::allocate(PymAllIpcParms*) pym cannot complete allocation.  Memory being "
          "initialized"}},
        {"attach being initialised",
         [] { attach("r", 4242); },
         {"D pym Pym::attach(PymAllIpcParms*) pym executing",
          "D pym Pym::attachClient(char*,Pym::Status*,void**,*size_t,void**,*size_t,int*,int) "
          "pym memory is being initialized",
          "D pym Pym::attach(PymAllIpcParms*) pym returning"}},
        {"complete by a process that holds no reference",
         [] { complete(region("r").dataAddress(), 4243); },
         {"E pym Pym::complete(PymAllIpcParms*) pym process 4243 holds no reference to "}},
        {"complete",
         [] { complete(region("r").dataAddress(), 4242); },
         {"D pym Pym::complete(PymAllIpcParms*) pym initialization complete"}},
        {"complete of no region",
         [] { complete(1); },
         {"E pym Pym::complete(PymAllIpcParms*) pym no region at address"}},
        {"allocate existing",
         [] { allocate("r", 10, 4242); },
         {"D pym Pym::allocate(PymAllIpcParms*) pym client already attached to shared memory "
          "segment"}},
        {"allocate existing larger",
         [] { allocate("r", 11, 4242); },
         {"D pym Pym::allocate(PymAllIpcParms*) pym memory exists",
          "D pym Pym::allocate(PymAllIpcParms*) pym region of 10 bytes is smaller than 11"}},
        {"attach",
         [] { attach("r", 4243); },
         {"D pym Pym::attachClient(char*,Pym::Status*,void**,*size_t,void**,*size_t,int*,int) "
          "pym client is not attached to shared memory segment"}},
        {"attach missing",
         [] { attach("missing", 4243); },
         {"D pym Pym::attachClient(char*,Pym::Status*,void**,*size_t,void**,*size_t,int*,int) "
          "pym memory not allocated"}},
        {"query missing",
         [] { query("missing"); },
         {"D pym Pym::query(PymAllIpcParms*) pym memory not allocated"}},
        {"access",
         [] { access("r", 4243, 0, 0); },
         {"D pym Pym::access(PymAllIpcParms*) pym found matching name: r",
          "D pym Pym::access(PymAllIpcParms*) pym returning"}},
        {"access with a bad cursor",
         [] { access("r", 4243, -3, 0); },
         {"E pym Pym::access(PymAllIpcParms*) pym invalid hashIndex = -3"}},
        {"release by prefix",
         [] { release(PymAllIpcParms::opRelease, 0, "r", 4242); },
         {"D pym Pym::release(PymAllIpcParms*) pym releasing memory with name prefix: 'r'",
          "D pym Pym::releaseMemory(PymSubAllocation*,char*,int,time_t) pym server found "
          "matching name: r",
          "D pym Pym::release(PymAllIpcParms*) pym returning"}},
        {"releaseNow",
         [] { release(PymAllIpcParms::opReleaseNow, 0, "", 4243); },
         {"D pym Pym::releaseNow(PymAllIpcParms*) pym entering"}},
        {"startAllocations",
         [] { names(PymAllIpcParms::opStartAllocations, "n", livePid()); },
         {"D pym Pym::startAllocations(PymAllIpcParms *pipcParms) pym adding new name"}},
        {"startAllocations again",
         [] { names(PymAllIpcParms::opStartAllocations, "n", livePid()); },
         {"D pym Pym::startAllocations(PymAllIpcParms *pipcParms) pym name in use..."}},
        {"finishAllocations",
         [] { names(PymAllIpcParms::opFinishAllocations, "n", livePid()); },
         {"D pym Pym::finishAllocations(PymAllIpcParms *pipcParms) pym name found",
          "D pym Pym::finishAllocations(PymAllIpcParms *pipcParms) pym pid matches - remove "
          "name"}},
        {"memoryTimeout",
         [] { timeout(PymAllIpcParms::opMemoryTimeout, 7); },
         {"D pym Pym::memoryTimeout(PymAllIpcParms*) pym newMemoryTimeout = 7"}},
        {"serverTimeout",
         [] { timeout(PymAllIpcParms::opServerTimeout, 8); },
         {"D pym Pym::serverTimeout(PymAllIpcParms*) pym newServerTimeout = 8"}},
        {"dump into a missing directory",
         [] { serve(block(PymAllIpcParms::opDump, "/nonexistent-dir/x")); },
         {"E pym Pym::dump(PymAllIpcParms*) pym unable to open file: /nonexistent-dir/x  "
          "errno = 2"}},
        {"unknown op",
         [] { serve(block(12)); },
         {"E pym Pym::serve(PymAllIpcParms*) pym unknown op = 12"}},
    };
    for (const auto& c : cases) {
        c.request();
        // Read straight after the request, so the text holds this row's records and none from the
        // rows before.
        const std::string text = traced();
        // The search only moves forward. For the attach during initialisation, "executing" must
        // come first, "memory is being initialized" after it and "returning" last; other records
        // may stand between them.
        std::size_t at = 0;
        for (const std::string& record : c.records) {
            const std::size_t found = text.find(record, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": " << record << "\nin:\n" << text;
            // After a miss the position stays where it was, so the remaining records are still
            // looked for and each missing one is reported by itself.
            if (found != std::string::npos)
                at = found + record.size();
        }
    }
}

}  // namespace
}  // namespace pymtest
