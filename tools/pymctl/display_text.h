// display_text.h - names as a terminal shows them: how many columns a text takes, what must be
// escaped so that a name cannot move the cursor or hide its bytes, and shortening with an
// ellipsis.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pymctl {

/// Whether `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);

/// The text with every byte that is not part of a printable UTF-8 character, and every
/// backslash, written as "\xNN"; with `escapeSpaces`, spaces and single quotes too (for raw
/// output, whose fields are separated by spaces and where '' stands for the empty name).
std::string escapeForDisplay(std::string_view bytes, bool escapeSpaces = false);

/// A name as tables and messages show it: escaped, and the empty name as ''.
std::string nameForDisplay(std::string_view name, bool escapeSpaces = false);

/// Terminal columns that a printable UTF-8 text takes (wide characters count two, combining
/// ones none).
std::size_t displayWidth(std::string_view text);

/// The printable UTF-8 text cut to at most `width` columns, its end replaced by "…" when it
/// was cut. `width` 0 leaves the text whole.
std::string shortenToWidth(std::string_view text, std::size_t width);

}  // namespace pymctl
