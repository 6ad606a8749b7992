// oru_security.cpp - the Oru semaphores' security attributes: the creating account only.
#include "primitives/oru_security.h"

#include "diag/oru_trace.h"
#include "platform/platform.h"

namespace oru {

namespace {
constexpr char label[] = "createSecurityAttributes(SECURITY_DESCRIPTOR*,SECURITY_ATTRIBUTES*)";
}

int createSecurityAttributes(pym::platform::SecurityAttributes* pattributes) {
    // Starting from a blank descriptor fails only without one to fill.
    if (!pattributes) {
        SEM_TRACE(1, label, "InitializeSecurityDescriptor failed.  Error = %d",
                  pym::platform::invalidArgumentCode());
        return -1;
    }
    *pattributes = pym::platform::SecurityAttributes{};
    // The access list: this account alone, which covers the server and its clients, since the
    // server runs under the account of the client that started it.
    if (!pym::platform::buildOwnerOnlyAttributes(pattributes)) {
        SEM_TRACE(1, label, "SetSecurityDescriptorDacl failed.  Error = %d",
                  pym::platform::lastError());
        return -1;
    }
    return 0;
}

}  // namespace oru
