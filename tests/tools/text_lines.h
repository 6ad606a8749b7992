// text_lines.h - the lines of a text, for the tool's tests of what it prints.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace pymctl {

/// The lines of `text`, each without its line end.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace pymctl
