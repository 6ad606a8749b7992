// child_process.cpp - child roles, their arguments, and names and directories of a test's own.
#include "support/child_process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/platform.h"

#if defined(_WIN32)
#include <stdlib.h>
#include <unistd.h>
#else
#include <unistd.h>
#endif

namespace pymtest {
namespace {

// Starts the test executable again as a child in a named role, and runs that role once inside the
// child. Registration objects fill the table of roles and the list of start hooks; roles made with
// PYM_CHILD_ROLE are entered before main() runs. In the parent, spawnSelf() checks the role
// against the table and turns the arguments into texts plus the handles to inherit. In the child,
// runChildRole() runs the hooks, then the role, and ends the process with its result.
std::map<std::string, ChildRole>& roles() {
    static std::map<std::string, ChildRole> registered;
    return registered;
}

std::vector<void (*)()>& startHooks() {
    // Local to the function so that it exists as soon as a static registration in any source file
    // needs it, whatever order the files are initialised in.
    static std::vector<void (*)()> hooks;
    return hooks;
}

}  // namespace

ChildRoleRegistration::ChildRoleRegistration(const char* name, ChildRole role) {
    // emplace() leaves an existing entry alone and reports false, which is how a duplicate name is
    // noticed.
    if (!roles().emplace(name, role).second) {
        std::fprintf(stderr, "child role %s is registered twice\n", name);
        std::abort();
    }
}

ChildStartRegistration::ChildStartRegistration(void (*atStart)()) {
    startHooks().push_back(atStart);
}

const std::string& ChildArgs::text(std::size_t index) const {
    if (index >= d_values.size()) {
        std::fprintf(stderr, "child role: argument %zu was not given (%zu were)\n", index,
                     d_values.size());
        // _exit() does not flush stdio, so the message could be lost without this.
        std::fflush(nullptr);
        ::_exit(120);
    }
    return d_values[index];
}

long long ChildArgs::number(std::size_t index) const {
    return std::strtoll(text(index).c_str(), nullptr, 10);
}

ChildProcess spawnSelf(const char* role, const std::vector<ChildArg>& args) {
    // Caught in the parent, where a mistyped name stops the test at once instead of showing up as
    // a child's status 121.
    if (roles().find(role) == roles().end()) {
        std::fprintf(stderr, "spawnSelf: no child role %s in this executable\n", role);
        std::abort();
    }
    std::vector<std::string> arguments{std::string(childRoleFlag) + role};
    std::vector<std::intptr_t> inherited;
    for (const ChildArg& arg : args) {
        arguments.push_back(arg.text);
        // A pipe adds its two ends here; texts and numbers add nothing.
        inherited.insert(inherited.end(), arg.inherited.begin(), arg.inherited.end());
    }
    std::fflush(nullptr);
    return spawnSelfProcess(arguments, inherited);
}

void SyncPipe::send(int value) {
    writeBytes(&value, sizeof value);
}

int SyncPipe::receive(int timeoutMs) {
    // -1 also stands for failure, so a sender must not use it as a value.
    int value = -1;
    return readBytes(&value, sizeof value, timeoutMs) ? value : -1;
}

PYM_CHILD_ROLE(untilTold) {
    return args.pipe(0).receive() == -1 ? 3 : 0;
}

PYM_CHILD_ROLE(exitAtOnce) {
    return 0;
}

int runSelf(const char* role, const std::vector<ChildArg>& args, int timeoutMs) {
    ChildProcess child = spawnSelf(role, args);
    return child.wait(timeoutMs);
}

void runChildRole(const char* name, int argc, char** argv) {
    auto found = roles().find(name);
    if (found == roles().end()) {
        std::fprintf(stderr, "no child role %s in this executable\n", name);
        std::fflush(nullptr);
        ::_exit(121);
    }
    for (void (*hook)() : startHooks())
        hook();
    // argv must start at the role's own first argument, past the program name and the role flag,
    // because args index 0 is argv[0].
    int status = found->second(ChildArgs(std::vector<std::string>(argv, argv + argc)));
    std::fflush(nullptr);
    ::_exit(status);
}

std::string uniqueName(const char* tag) {
    static std::atomic<int> counter{0};
    char buffer[96];
    // The pid separates processes and the counter separates calls: pid 4242 with tag "db" first
    // gives "pt4242_0_db". A long tag is cut at the buffer's end, which leaves the unique part in
    // front intact.
    std::snprintf(buffer, sizeof buffer, "pt%d_%d_%s", pym::platform::currentProcessId(),
                  counter.fetch_add(1), tag);
    return buffer;
}

void setEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    ::_putenv_s(name, value ? value : "");
#else
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

std::string useOwnResourceName(const char* tag) {
    std::string name = uniqueName(tag);
    setEnvironment("ORUINI", name.c_str());
    return name;
}

std::string makeTempDir(const char* tag) {
    // A pid comes back once its process has ended (on Windows very soon), and the directories
    // of ended processes may still be there: a name is taken only when this call created it.
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    // create_directory() returns false for a directory that already exists, and the next round
    // tries a new counter value. Other errors throw, so they cannot keep the loop going.
    for (;;) {
        auto dir = temp / uniqueName(tag);
        if (std::filesystem::create_directory(dir))
            return dir.string();
    }
}

}  // namespace pymtest
