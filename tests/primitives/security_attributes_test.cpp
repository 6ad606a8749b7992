// security_attributes_test.cpp - both copies of the security-attributes routine: owner-only
// attributes, the exact failure trace of each copy, and objects another account cannot reach.
#include <gtest/gtest.h>

#include <string>

#include "norvanepym/pym_server.h"
#include "primitives/oru_security.h"
#include "platform/platform.h"
#include "primitives/pym_security.h"
#include "support/child_process.h"
#include "support/error_codes.h"
#include "support/report_capture.h"

// A second account to run a child under exists for root on Linux only (setuid).
#if !defined(_WIN32)
#include <unistd.h>
#define PYM_HAS_POSIX_ACCOUNTS 1
#endif

namespace {

using pymtest::TraceCapture;

struct SecurityCopy {
    const char* name;
    int (*create)(pym::platform::SecurityAttributes*);
    const char* expectedTracePrefix;  // component, label, source
};

const SecurityCopy copies[] = {
    {"pym copy", &pym::createSecurityAttributes,
     "E pym createSecurityAttributes(SECURITY_DESCRIPTOR*,SECURITY_ATTRIBUTES*) pymnt "},
    {"oru copy", &oru::createSecurityAttributes,
     "E sem createSecurityAttributes(SECURITY_DESCRIPTOR*,SECURITY_ATTRIBUTES*) orusemnt "},
};

TEST(SecurityAttributes, BothCopiesGrantTheCreatingAccountOnly) {
    for (const SecurityCopy& c : copies) {
        SCOPED_TRACE(c.name);
        TraceCapture capture;
        pym::platform::SecurityAttributes attributes;
        attributes.fileMode = 0666;
        ASSERT_EQ(c.create(&attributes), 0);
        EXPECT_TRUE(attributes.isValid);
        EXPECT_EQ(attributes.fileMode, 0600u);
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(SecurityAttributes, EachCopyTracesItsFailureUnderItsOwnComponentAndSource) {
    for (const SecurityCopy& c : copies) {
        SCOPED_TRACE(c.name);
        TraceCapture capture;
        EXPECT_EQ(c.create(nullptr), -1);
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{std::string(c.expectedTracePrefix) +
                                           "InitializeSecurityDescriptor failed.  Error = " +
                                           std::to_string(pymtest::errors::invalidArgument)});
    }
}

#if PYM_HAS_POSIX_ACCOUNTS
// As the account "nobody": the owner's event by name, and its event and mutex by (id, pid),
// must all be out of reach.
PYM_CHILD_ROLE(strangerAccount) {
    const std::string& name = args.text(0);
    const int ownerPid = static_cast<int>(args.number(1));
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 10;
    if (pym::platform::openEvent((name + "ev").c_str()) != pym::platform::noHandle)
        return 11;
    OruEventSemaphore adopted(static_cast<OruSemaphoreId>(args.number(2)), ownerPid);
    if (adopted.getSema4Id() != 0)
        return 12;
    OruMutexSemaphore adoptedMutex(static_cast<OruSemaphoreId>(args.number(3)), ownerPid);
    if (adoptedMutex.getSema4Id() != 0)
        return 13;
    return 0;
}

// Needs a second account: only root can become one.
TEST(SecurityAttributes, ObjectsCreatedByOneAccountAreOutOfAnotherAccountsReach) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child under another account";
    const std::string name = pymtest::uniqueName("foreign");
    PymEventSemaphore event(name.c_str(), "ev");
    OruMutexSemaphore mutex(name.c_str(), "mx", OruSemUnowned);
    EXPECT_EQ(pymtest::runSelf("strangerAccount", {name, pym::platform::currentProcessId(),
                                                   event.getSema4Id(), mutex.getSema4Id()}),
              0);
}
#endif

}  // namespace
