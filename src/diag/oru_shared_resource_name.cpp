// oru_shared_resource_name.cpp - the shared resource name's rule, and the Oru layer's copy.
#include "diag/oru_shared_resource_name.h"

#include <cstdlib>
#include <cstring>

namespace {

char s_oruSharedResourceName[pym::diag::sharedResourceNameCapacity] = "ORUINI";
bool s_isOruNameRead = false;

}  // namespace

bool pym::diag::readSharedResourceName(char (&buffer)[sharedResourceNameCapacity]) {
    const char* value = std::getenv("ORUINI");
    if (!value)
        return true;
    const std::size_t length = std::strlen(value);
    // A longer value is not cut: a cut name could reach another installation's objects.
    if (length >= 1 && length < sharedResourceNameCapacity)
        std::memcpy(buffer, value, length + 1);
    return true;
}

char* getOruSharedResourceName() {
    if (!s_isOruNameRead) {
        s_isOruNameRead = true;
        pym::diag::readSharedResourceName(s_oruSharedResourceName);
    }
    return s_oruSharedResourceName;
}
