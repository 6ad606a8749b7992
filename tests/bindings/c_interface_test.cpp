// c_interface_test.cpp - the C functions give Pym's answers: statuses, sizes, out-parameters
// that may be NULL, the caller's status kept where the C++ half writes none, the last reason.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "norvanepym/pym_c.h"
#include "server_fixture.h"
#include "support/settings_location.h"

namespace pymtest {
namespace {

using CInterfaceTest = ServerTest;

// Allocates "c.region", writes it, and completes it when told (pipes: allocated, done,
// completed).
PYM_CHILD_ROLE(cAllocator) {
    SyncPipe allocated = args.pipe(0), done = args.pipe(1), completed = args.pipe(2);
    CHILD_EXPECT(pym_initialize() == 0);
    pym_status status = PYM_CALL_FAILED;
    auto* region = static_cast<char*>(pym_allocate("c.region", 100, &status));
    CHILD_EXPECT(region && status == PYM_DOES_NOT_EXIST);
    std::strcpy(region, "from C");
    allocated.send(1);
    CHILD_EXPECT(done.receive() == 1);
    CHILD_EXPECT(pym_complete(region) == 0);
    CHILD_EXPECT(pym_release(region) == 0);
    completed.send(1);
    return 0;
}

// Sees the region in every state, then uses every other function once.
PYM_CHILD_ROLE(cUser) {
    SyncPipe allocated = args.pipe(0), done = args.pipe(1), completed = args.pipe(2);
    CHILD_EXPECT(pym_initialize() == 0);
    CHILD_EXPECT(std::strcmp(pym_shared_resource_name(), std::getenv("ORUINI")) == 0);
    CHILD_EXPECT(allocated.receive() == 1);
    pym_status status = PYM_CALL_FAILED;
    size_t size = 7;
    int count = -1;
    CHILD_EXPECT(!pym_attach("c.region", &size, &status));
    CHILD_EXPECT(status == PYM_BEING_INITIALIZED);
    CHILD_EXPECT(std::strstr(pym_last_error_text(), "is being initialized"));
    CHILD_EXPECT(!pym_query("c.region", &size, &count, &status));
    CHILD_EXPECT(status == PYM_BEING_INITIALIZED && count == 1);
    CHILD_EXPECT(pym_access("c.", &status) == -1 && status == PYM_BEING_INITIALIZED);
    done.send(1);
    CHILD_EXPECT(completed.receive() == 1);
    // Every out-parameter may be left out.
    auto* region = static_cast<char*>(pym_attach("c.region", nullptr, nullptr));
    CHILD_EXPECT(region && std::strcmp(region, "from C") == 0);
    CHILD_EXPECT(pym_query("c.region", &size, &count, &status) == region);
    CHILD_EXPECT(status == PYM_EXISTS && size == 100);
    CHILD_EXPECT(*pym_last_error_text() == '\0');
    CHILD_EXPECT(pym_access("c.", nullptr) == 0);
    CHILD_EXPECT(pym_start_allocations("c.batch", &status) == 0);
    CHILD_EXPECT(status == PYM_DOES_NOT_EXIST);
    CHILD_EXPECT(pym_finish_allocations("c.batch") == 0);
    CHILD_EXPECT(pym_release_now(region) == 0);
    CHILD_EXPECT(pym_release_prefix("c.") == 0 && pym_release_now_prefix("c.") == 0);
    CHILD_EXPECT(pym_memory_timeout(9) == 0 && pym_memory_timeout(0) == 9);
    CHILD_EXPECT(pym_server_timeout(0) == pym_server_timeout(0));
    const std::string dump = makeTempDir("cdump") + "/dump.txt";
    CHILD_EXPECT(pym_dump(dump.c_str()) == 0);
    return 0;
}

TEST_F(CInterfaceTest, RegionsPassThroughEveryStateWithTheSameAnswersAsPym) {
    SyncPipe allocated, done, completed;
    ChildProcess allocator = spawnSelf("cAllocator", {allocated, done, completed});
    EXPECT_EQ(runSelf("cUser", {allocated, done, completed}), 0);
    EXPECT_EQ(allocator.wait(), 0);
}

// Waits and removes through C.
PYM_CHILD_ROLE(cWaitAndRemove) {
    CHILD_EXPECT(pym_initialize() == 0);
    pym_status status = PYM_CALL_FAILED;
    size_t size = 7;
    CHILD_EXPECT(!pym_wait_for("c.none", 0, &status, &size, PYM_WAIT_WHILE_MISSING));
    CHILD_EXPECT(status == PYM_DOES_NOT_EXIST && size == 0);
    void* region = pym_allocate("c.w", 32, &status);
    CHILD_EXPECT(region && status == PYM_DOES_NOT_EXIST);
    CHILD_EXPECT(!pym_wait_for("c.w", 0, &status, &size, 0) && status == PYM_BEING_INITIALIZED);
    CHILD_EXPECT(pym_complete(region) == 0);
    CHILD_EXPECT(pym_wait_for("c.w", 1000, &status, &size, 0) == region);
    CHILD_EXPECT(status == PYM_EXISTS && size == 32);
    CHILD_EXPECT(pym_wait_for("c.w", -1, nullptr, nullptr, 0) == region);
    CHILD_EXPECT(pym_remove("c.w") == 0);
    CHILD_EXPECT(pym_remove("c.w") == -1 && std::strstr(pym_last_error_text(), "c.w"));
    int count = -1;
    CHILD_EXPECT(pym_remove_prefix("c.", &count) == -1 && count == 0);
    CHILD_EXPECT(pym_allocate("c.x", 8, &status) && pym_remove_prefix("c.", nullptr) == 0);
    return 0;
}

TEST_F(CInterfaceTest, WaitForAndRemoveGiveTheAnswersOfPym) {
    EXPECT_EQ(runSelf("cWaitAndRemove"), 0);
}

// Before initialize, query writes nothing: the caller's value stays, also an unset one that is
// no status at all, which comes back as PYM_CALL_FAILED.
PYM_CHILD_ROLE(cStatusKept) {
    pym_status status = PYM_EXISTS;
    size_t size = 5;
    CHILD_EXPECT(!pym_query("q", &size, nullptr, &status));
    CHILD_EXPECT(status == PYM_EXISTS && size == 5);
    std::memset(&status, 0x7f, sizeof status);
    CHILD_EXPECT(!pym_query("q", &size, nullptr, &status));
    CHILD_EXPECT(status == PYM_CALL_FAILED);
    CHILD_EXPECT(std::strstr(pym_last_error_text(), "not connected"));
    // allocate writes PYM_CALL_FAILED itself.
    status = PYM_EXISTS;
    CHILD_EXPECT(!pym_allocate(std::string(300, 'x').c_str(), 1, &status));
    CHILD_EXPECT(status == PYM_CALL_FAILED);
    return 0;
}

TEST_F(CInterfaceTest, AStatusTheCallDoesNotWriteKeepsTheCallersValue) {
    EXPECT_EQ(runSelf("cStatusKept"), 0);
}

// A C program tells "no server" (its copy beside a copy of the library, with no server program
// beside them, before any server serves the name), "name too long" and "no room" apart by code.
TEST_F(CInterfaceTest, ACProgramTellsFailuresApartByCode) {
    namespace fs = std::filesystem;
    const fs::path alone = makeTempDir("ccodes-alone");
    const fs::path program = fs::path(PYM_ERROR_CODES_PROGRAM);
    fs::copy_file(program, alone / program.filename());
    fs::copy_file(PYM_LIBRARY_FILE, alone / PYM_LIBRARY_LOAD_NAME);
    ProgramRun run;
    run.program = (alone / program.filename()).string();
    run.argument = "noserver";
    run.directory = alone.string();
    EXPECT_EQ(runProgram(run), 0);

    const std::string directory = makeTempDir("ccodes");
    run.program = PYM_ERROR_CODES_PROGRAM;
    run.argument = "apart";
    run.directory = directory;
    EXPECT_EQ(runProgram(run), 0);
    std::error_code ignored;
    fs::remove_all(alone, ignored);
    fs::remove_all(directory, ignored);
}

}  // namespace
}  // namespace pymtest
