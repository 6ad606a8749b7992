// display_text.cpp - display widths from the C library's wide-character classification, read
// in a UTF-8 locale of its own, so the result does not depend on the caller's locale.
#include "display_text.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#ifndef _WIN32
#include <locale.h>
#endif

namespace pymctl {
namespace {

/// One character of `text` at `offset`: its length in bytes (0 for a byte that starts no
/// well-formed character) and its code.
struct Character {
    std::size_t length;
    std::uint32_t code;
};

#ifndef _WIN32

/// Switches the calling thread to a UTF-8 character classification while it lives.
class Utf8Locale {
  public:
    Utf8Locale() {
        static locale_t s_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        d_previous = s_utf8 ? uselocale(s_utf8) : static_cast<locale_t>(0);
    }
    ~Utf8Locale() {
        if (d_previous)
            uselocale(d_previous);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

  private:
    locale_t d_previous;
};

Character characterAt(std::string_view text, std::size_t offset) {
    std::mbstate_t state{};
    wchar_t code = 0;
    std::size_t n = std::mbrtowc(&code, text.data() + offset, text.size() - offset, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0)
        return {0, 0};
    return {n, static_cast<std::uint32_t>(code)};
}

int columnsOf(std::uint32_t code) {
    return ::wcwidth(static_cast<wchar_t>(code));
}

#else

// Windows has no wcwidth: UTF-8 is decoded here, and every printable character counts one
// column. The runtime's classification tells controls (format characters included) and the
// line and paragraph separators, which are not printable.
class Utf8Locale {
  public:
    Utf8Locale() {}  // nothing to switch: decoding is done here
};

Character characterAt(std::string_view text, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
    std::size_t left = text.size() - offset;
    std::size_t length = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3
                                       : (*p >> 3) == 30 ? 4 : 0;
    if (length == 0 || length > left || *p == 0)
        return {0, 0};
    std::uint32_t code = length == 1 ? *p : *p & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return {0, 0};
        code = code << 6 | (p[i] & 0x3F);
    }
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {length, code};
}

int columnsOf(std::uint32_t code) {
    if (code > 0xFFFF)
        return 1;
    const auto c = static_cast<std::wint_t>(code);
    return std::iswcntrl(c) || (std::iswspace(c) && !std::iswprint(c)) ? -1 : 1;
}

#endif

/// A printable ASCII byte: one character of one column everywhere, decoded without the C
/// library (which costs more than everything else a listing of millions of names does).
bool isPrintableAscii(char c) {
    return c >= ' ' && c <= '~';
}

}  // namespace

bool isUtf8(std::string_view text) {
    Utf8Locale utf8;
    for (std::size_t i = 0; i < text.size();) {
        if (isPrintableAscii(text[i])) {
            ++i;
            continue;
        }
        Character c = characterAt(text, i);
        if (c.length == 0)
            return false;
        i += c.length;
    }
    return true;
}

std::string escapeForDisplay(std::string_view bytes, bool escapeSpaces) {
    Utf8Locale utf8;
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const char b = bytes[i];
        if (isPrintableAscii(b) && b != '\\' && !(escapeSpaces && (b == ' ' || b == '\''))) {
            out += b;
            ++i;
            continue;
        }
        Character c = characterAt(bytes, i);
        bool isPlain = c.length > 0 && columnsOf(c.code) >= 0 && c.code != '\\' &&
                       !(escapeSpaces && (c.code == ' ' || c.code == '\''));
        if (isPlain) {
            out.append(bytes.substr(i, c.length));
            i += c.length;
            continue;
        }
        std::size_t length = c.length > 0 ? c.length : 1;
        for (std::size_t k = 0; k < length; ++k) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(bytes[i + k]));
            out += hex;
        }
        i += length;
    }
    return out;
}

std::string nameForDisplay(std::string_view name, bool escapeSpaces) {
    return name.empty() ? "''" : escapeForDisplay(name, escapeSpaces);
}

std::size_t displayWidth(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isPrintableAscii(text[i]))
        ++i;
    if (i == text.size())
        return i;
    Utf8Locale utf8;
    std::size_t width = i;
    while (i < text.size()) {
        if (isPrintableAscii(text[i])) {
            ++width;
            ++i;
            continue;
        }
        Character c = characterAt(text, i);
        if (c.length == 0) {
            ++width;
            ++i;
            continue;
        }
        int columns = columnsOf(c.code);
        width += columns > 0 ? static_cast<std::size_t>(columns) : 0;
        i += c.length;
    }
    return width;
}

std::string shortenToWidth(std::string_view text, std::size_t width) {
    if (width == 0 || displayWidth(text) <= width)
        return std::string(text);
    Utf8Locale utf8;
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        Character c = characterAt(text, i);
        std::size_t length = c.length > 0 ? c.length : 1;
        int columns = c.length > 0 ? columnsOf(c.code) : 1;
        std::size_t step = columns > 0 ? static_cast<std::size_t>(columns) : 0;
        if (used + step > width - 1)
            break;
        out.append(text.substr(i, length));
        used += step;
        i += length;
    }
    return out + "\u2026";
}

}  // namespace pymctl
