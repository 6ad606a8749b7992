// common.cpp - OS-independent parts of the platform layer.
//
// WARNING: nothing here may call the operating system; the OS folders (linux/) hold that.
#include "platform/common.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace pym::platform {

Deadline::Deadline(int timeoutMs)
    : d_isInfinite(timeoutMs < 0),
      d_at(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}

int Deadline::remainingMs() const {
    if (d_isInfinite)
        return -1;
    auto left = d_at - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

std::uint64_t fnv1a64(const char* bytes, std::size_t length) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string objectNameStem(const char* name) {
    static const char hexDigits[] = "0123456789ABCDEF";
    const std::size_t length = std::strlen(name);
    std::string stem;
    stem.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool isPlain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
        if (isPlain) {
            stem += static_cast<char>(c);
        } else {
            stem += '%';
            stem += hexDigits[c >> 4];
            stem += hexDigits[c & 0xf];
        }
    }
    if (stem.size() <= maxNameStemLength)
        return stem;

    // Too long for one file name: keep a readable start and tell names apart by the hash.
    char suffix[18];
    std::snprintf(suffix, sizeof suffix, "~%016llx",
                  static_cast<unsigned long long>(fnv1a64(name, length)));
    stem.resize(maxNameStemLength - (sizeof suffix - 1));
    return stem + suffix;
}

}  // namespace pym::platform
