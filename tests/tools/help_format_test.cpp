// help_format_test.cpp - help text wrapped to a width: every word kept, in order, no line
// longer than its room unless one word alone is.
#include "help_format.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "text_lines.h"

namespace pymctl {
namespace {

TEST(HelpFormatter, WrapsWordsIntoTheRoomAndIndentsFollowingLines) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t room, indent;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"fits", "ask the server", 20, 4, {"ask the server"}},
        {"exactly full", "abcde fghij", 11, 0, {"abcde fghij"}},
        {"one over", "abcde fghijk", 11, 2, {"abcde", "  fghijk"}},
        {"spaces and newlines fold", "a  b\nc", 10, 0, {"a b c"}},
        {"a word wider than the room stands alone",
         "columns: name,size,state,pids,address end",
         12,
         1,
         {"columns:", " name,size,state,pids,address", " end"}},
        {"empty", "", 10, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesOf(HelpFormatter::wrap(c.text, c.room, c.indent)), c.lines);
    }
}

}  // namespace
}  // namespace pymctl
