// pym_c_interface.cpp - the C functions of pym_c.h, each a call of the client half of Pym.
#include "norvanepym/pym_c.h"

#include <cstring>

#include "norvanepym/pym.h"

namespace {

// StatusOut copies sizeof(int) bytes out of the caller's pym_status, so an enum of another width
// would be read short or past its end.
static_assert(sizeof(pym_status) == sizeof(int));
// The two enums are distinct types, so they are compared as ints; constexpr lets the assertions
// below run at compile time.
constexpr bool isSameValue(pym_status c, Pym::Status cpp) {
    return static_cast<int>(c) == static_cast<int>(cpp);
}
// pym_wait_for passes its flags on untranslated, so the C constant has to carry the very bit value
// the C++ half tests.
static_assert(PYM_WAIT_WHILE_MISSING == Pym::waitWhileMissing);
// StatusOut converts by a plain cast in both directions. Renumbering one enum alone therefore
// stops the build here instead of handing C callers a wrong state.
static_assert(isSameValue(PYM_DOES_NOT_EXIST, Pym::doesNotExist) &&
              isSameValue(PYM_BEING_INITIALIZED, Pym::beingInitialized) &&
              isSameValue(PYM_EXISTS, Pym::exists) &&
              isSameValue(PYM_CALL_FAILED, Pym::callFailed));

static_assert(sizeof(pym_error) == sizeof(int));
constexpr bool isSameCode(pym_error c, Pym::Error cpp) {
    return static_cast<int>(c) == static_cast<int>(cpp);
}
// pym_last_error relies on this list, since it casts without a table. A code added to both enums
// needs a line here too: the assertion cannot notice one that is not listed.
static_assert(isSameCode(PYM_ERROR_NONE, Pym::Error::none) &&
              isSameCode(PYM_ERROR_NOT_CONNECTED, Pym::Error::notConnected) &&
              isSameCode(PYM_ERROR_NO_SERVER, Pym::Error::noServer) &&
              isSameCode(PYM_ERROR_SERVER_ENDED, Pym::Error::serverEnded) &&
              isSameCode(PYM_ERROR_TIMED_OUT, Pym::Error::timedOut) &&
              isSameCode(PYM_ERROR_EXCHANGE_FAILED, Pym::Error::exchangeFailed) &&
              isSameCode(PYM_ERROR_SLOTS_EXHAUSTED, Pym::Error::slotsExhausted) &&
              isSameCode(PYM_ERROR_WRONG_WIDTH, Pym::Error::wrongWidth) &&
              isSameCode(PYM_ERROR_NAME_TOO_LONG, Pym::Error::nameTooLong) &&
              isSameCode(PYM_ERROR_BAD_ARGUMENT, Pym::Error::badArgument) &&
              isSameCode(PYM_ERROR_BAD_ADDRESS, Pym::Error::badAddress) &&
              isSameCode(PYM_ERROR_NO_ROOM, Pym::Error::noRoom) &&
              isSameCode(PYM_ERROR_MEMORY_CEILING, Pym::Error::memoryCeiling) &&
              isSameCode(PYM_ERROR_BEING_INITIALIZED, Pym::Error::beingInitialized) &&
              isSameCode(PYM_ERROR_DOES_NOT_EXIST, Pym::Error::doesNotExist) &&
              isSameCode(PYM_ERROR_TOO_SMALL, Pym::Error::tooSmall) &&
              isSameCode(PYM_ERROR_NOT_RESERVED, Pym::Error::notReserved) &&
              isSameCode(PYM_ERROR_FILE_FAILED, Pym::Error::fileFailed) &&
              isSameCode(PYM_ERROR_MAP_FAILED, Pym::Error::mapFailed) &&
              isSameCode(PYM_ERROR_SYSTEM_FAILED, Pym::Error::systemFailed),
              "pym_error mirrors Pym::Error code for code");

// Hands a Pym::Status out as a pym_status where the caller asked for one. The C++ half leaves
// its out-parameter alone on some failures; the caller's value then stays, read as a plain int
// so that an unset variable is never taken for an enumerator.
class StatusOut {
  public:
    // d_status starts as callFailed and keeps that value when the caller passed null or its
    // variable holds a number outside the enumerators' range.
    explicit StatusOut(pym_status* pstatus) : d_pstatus(pstatus), d_status(Pym::callFailed) {
        int value = PYM_CALL_FAILED;
        if (pstatus)
            std::memcpy(&value, pstatus, sizeof value);
        // The test takes PYM_DOES_NOT_EXIST as the lowest status and PYM_CALL_FAILED as the
        // highest; a new status has to lie between them, or a caller's value of it would be
        // replaced by callFailed.
        if (value >= PYM_DOES_NOT_EXIST && value <= PYM_CALL_FAILED)
            d_status = static_cast<Pym::Status>(value);
    }
    // Runs once the return expression of the C function has been evaluated, so it stores what the
    // C++ call left in d_status, before the caller regains control.
    ~StatusOut() {
        if (d_pstatus)
            *d_pstatus = static_cast<pym_status>(d_status);
    }
    // A copy would write to the same caller's variable a second time, with a status of its own.
    StatusOut(const StatusOut&) = delete;
    StatusOut& operator=(const StatusOut&) = delete;
    // Not null even when the caller passed no status, so the C++ half has a place to write in
    // every case.
    Pym::Status* get() { return &d_status; }

  private:
    // Borrowed from the caller; null when no status was asked for.
    pym_status* d_pstatus;
    Pym::Status d_status;
};

}  // namespace

extern "C" {

int pym_initialize(void) {
    return Pym::initialize();
}

void* pym_allocate(const char* name, size_t size, pym_status* status) {
    StatusOut out(status);
    return Pym::allocate(name, size, out.get());
}

// Unlike the status, size goes straight through: whatever the C++ half does with a null or on
// failure is what the C caller gets.
void* pym_attach(const char* name, size_t* size, pym_status* status) {
    StatusOut out(status);
    return Pym::attach(name, size, out.get());
}

void* pym_query(const char* name, size_t* size, int* client_count, pym_status* status) {
    StatusOut out(status);
    return Pym::query(name, size, client_count, out.get());
}

int pym_access(const char* prefix, pym_status* status) {
    StatusOut out(status);
    return Pym::access(prefix, out.get());
}

int pym_complete(void* region) {
    return Pym::complete(region);
}

int pym_release(void* region) {
    return Pym::release(region);
}

// C has no overloading, so the prefix form has its own name; the const char* argument selects the
// prefix overload, as void* selects the region one in pym_release.
int pym_release_prefix(const char* prefix) {
    return Pym::release(prefix);
}

int pym_release_now(void* region) {
    return Pym::releaseNow(region);
}

int pym_release_now_prefix(const char* prefix) {
    return Pym::releaseNow(prefix);
}

int pym_start_allocations(const char* name, pym_status* status) {
    StatusOut out(status);
    return Pym::startAllocations(name, out.get());
}

int pym_finish_allocations(const char* name) {
    return Pym::finishAllocations(name);
}

int pym_remove(const char* name) {
    return Pym::remove(name);
}

int pym_remove_prefix(const char* prefix, int* count) {
    return Pym::removePrefix(prefix, count);
}

// C has no default arguments, so flags must be given here, while C++ callers such as
// Region::findOrConstruct leave it out.
void* pym_wait_for(const char* name, int timeout_ms, pym_status* status, size_t* size,
                   int flags) {
    StatusOut out(status);
    return Pym::waitFor(name, timeout_ms, out.get(), size, flags);
}

int pym_memory_timeout(int seconds) {
    return Pym::memoryTimeout(seconds);
}

int pym_server_timeout(int milliseconds) {
    return Pym::serverTimeout(milliseconds);
}

int pym_shutdown(void) {
    return Pym::shutdown();
}

int pym_wait_for_termination(void) {
    return Pym::waitForTermination();
}

int pym_dump(const char* path) {
    return Pym::dump(path);
}

const char* pym_shared_resource_name(void) {
    return Pym::getSharedResourceName();
}

// The library's own pointer, not a copy. A caller that needs the text beyond its next library call
// should copy it first, as Region::findOrConstruct does before it releases a region.
const char* pym_last_error_text(void) {
    return Pym::lastErrorText();
}

pym_error pym_last_error(void) {
    return static_cast<pym_error>(Pym::lastError());
}

// Takes an int, so any number can arrive; the cast does no range check, and the result for an
// unlisted code is up to Pym::errorName.
const char* pym_error_name(int code) {
    return Pym::errorName(static_cast<Pym::Error>(code));
}

int pym_listing(const char* path) {
    return Pym::listing(path);
}

}  // extern "C"
