// oru_shared_resource_name.cpp - the Oru layer's shared resource name.
#include "diag/oru_shared_resource_name.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t nameCapacity = 260;
char s_oruSharedResourceName[nameCapacity] = "ORUINI";
bool s_isOruNameRead = false;

}  // namespace

char* getOruSharedResourceName() {
    if (!s_isOruNameRead) {
        s_isOruNameRead = true;
        const char* value = std::getenv("ORUINI");
        if (value) {
            std::size_t length = std::strlen(value);
            if (length >= 1 && length < nameCapacity)
                std::memcpy(s_oruSharedResourceName, value, length + 1);
        }
    }
    return s_oruSharedResourceName;
}
