// How names show on a terminal: display columns, escapes and shortening.
#include "display_text.h"

#include <gtest/gtest.h>

namespace pymctl {
namespace {

TEST(DisplayText, WidthCountsColumnsNotBytes) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"gr\xc3\xb6\xc3\x9f" "e", 5},                // two-byte letters take one column
#if !defined(_WIN32)
        // The C library's classification; Windows has none, and counts one column each.
        {"\xe6\x97\xa5\xe6\x9c\xac", 4},              // wide characters take two
        {"e\xcc\x81", 1},                              // a combining accent takes none
        {"\xf0\x9f\x98\x80", 2},                       // an emoji outside the basic plane
#else
        {"\xe6\x97\xa5\xe6\x9c\xac", 2},
#endif
    };
    for (const auto& [text, width] : cases)
        EXPECT_EQ(displayWidth(text), width) << text;
}

TEST(DisplayText, EscapesWhatCouldMoveTheCursorOrHideBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name", "plain name"},
        {"a\nb", "a\\x0ab"},
        {"\t", "\\x09"},
        {"\x1b[H", "\\x1b[H"},
        {"\x7f", "\\x7f"},
        {"\\", "\\x5c"},
        {"\xff", "\\xff"},
        {"\xc3", "\\xc3"},                       // a character cut short
        {"\xc0\xaf", "\\xc0\\xaf"},              // an overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // a surrogate
        {"\xc3\xb6", "\xc3\xb6"},
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},     // the line separator
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(escapeForDisplay(bytes), shown) << shown;
    EXPECT_EQ(escapeForDisplay("a b", true), "a\\x20b");
    EXPECT_TRUE(isUtf8("gr\xc3\xb6\xc3\x9f" "e"));
    EXPECT_FALSE(isUtf8("\xff"));
    EXPECT_FALSE(isUtf8(std::string("a\0b", 3)));
}

TEST(DisplayText, ShorteningKeepsWholeCharactersAndAddsAnEllipsis) {
    EXPECT_EQ(shortenToWidth("abcdef", 0), "abcdef");
    EXPECT_EQ(shortenToWidth("abcdef", 6), "abcdef");
    EXPECT_EQ(shortenToWidth("abcdef", 4), "abc\u2026");
#if !defined(_WIN32)  // wide characters are told apart only with the C library's classification
    EXPECT_EQ(shortenToWidth("\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5", 4), "\xe6\x97\xa5\u2026");
    EXPECT_EQ(displayWidth(shortenToWidth("\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5", 5)), 5u);
#endif
}

}  // namespace
}  // namespace pymctl
