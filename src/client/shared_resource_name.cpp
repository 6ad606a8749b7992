// shared_resource_name.cpp - the Pym layer's shared resource name.
#include "client/shared_resource_name.h"

#include <cstdlib>
#include <cstring>

#include "norvanepym/pym.h"

bool pym::client::readSharedResourceName(char (&buffer)[sharedResourceNameCapacity]) {
    const char* value = std::getenv("ORUINI");
    if (!value)
        return true;
    const std::size_t length = std::strlen(value);
    // A longer value is not cut: a cut name could reach another installation's objects.
    if (length >= 1 && length < sharedResourceNameCapacity)
        std::memcpy(buffer, value, length + 1);
    return true;
}

char* Pym::getSharedResourceName() {
    static char s_name[pym::client::sharedResourceNameCapacity] = "ORUINI";
    static const bool s_isRead = pym::client::readSharedResourceName(s_name);
    (void)s_isRead;
    return s_name;
}
