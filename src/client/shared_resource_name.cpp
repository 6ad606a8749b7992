// shared_resource_name.cpp - the Pym layer's copy of the shared resource name, by the rule of
// diag/oru_shared_resource_name.h.
#include "diag/oru_shared_resource_name.h"
#include "norvanepym/pym.h"

char* Pym::getSharedResourceName() {
    static char s_name[pym::diag::sharedResourceNameCapacity] = "ORUINI";
    static const bool s_isRead = pym::diag::readSharedResourceName(s_name);
    (void)s_isRead;
    return s_name;
}
