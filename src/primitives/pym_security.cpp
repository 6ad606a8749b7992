// pym_security.cpp - the Pym layer's security attributes: the creating account only.
#include "primitives/pym_security.h"

#include "diag/oru_trace.h"
#include "platform/platform.h"

namespace pym {

namespace {
constexpr char label[] = "createSecurityAttributes(SECURITY_DESCRIPTOR*,SECURITY_ATTRIBUTES*)";
}

int createSecurityAttributes(platform::SecurityAttributes* pattributes) {
    // Starting from a blank descriptor fails only without one to fill.
    if (!pattributes) {
        PYM_TRACE(1, label, "pymnt", "InitializeSecurityDescriptor failed.  Error = %d",
                  platform::invalidArgumentCode());
        return -1;
    }
    *pattributes = platform::SecurityAttributes{};
    // The access list: this account alone, which covers the server and its clients, since the
    // server runs under the account of the client that started it.
    if (!platform::buildOwnerOnlyAttributes(pattributes)) {
        PYM_TRACE(1, label, "pymnt", "SetSecurityDescriptorDacl failed.  Error = %d",
                  platform::lastError());
        return -1;
    }
    return 0;
}

}  // namespace pym
