// help_format.cpp - pymctl's help text wrapped to a width (see help_format.h).
#include "help_format.h"

#include <sstream>

namespace pymctl {
namespace {

/// The fewest columns a description is given, however narrow the terminal.
constexpr std::size_t narrowestDescriptionColumns = 20;

}  // namespace

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    return entry(sub->get_display_name(true), sub->get_description());
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool isPositional) const {
    return entry(make_option_name(opt, isPositional) + make_option_opts(opt),
                 make_option_desc(opt));
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    std::string text = paragraphs(CLI::Formatter::make_description(app));
    return text.empty() ? text : text + "\n";  // a blank line before the usage
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    return paragraphs(CLI::Formatter::make_footer(app));
}

// The name, then its description from the column on; a name wider than the column gets a line
// of its own.
std::string HelpFormatter::entry(const std::string& name, const std::string& description) const {
    const std::size_t column = get_column_width();
    std::string out = "  " + name;
    if (out.size() + 1 > column)
        out += "\n" + std::string(column, ' ');
    else
        out += std::string(column - out.size(), ' ');
    const std::size_t room = d_width > column + narrowestDescriptionColumns
                                 ? d_width - column
                                 : narrowestDescriptionColumns;
    return out + wrap(description, room, column) + "\n";
}

// The text's paragraphs (an empty line ends one), each wrapped to the width.
std::string HelpFormatter::paragraphs(const std::string& text) const {
    std::string out, paragraph;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            paragraph += line + " ";
            continue;
        }
        if (!paragraph.empty())
            out += wrap(paragraph, d_width, 0) + "\n";
        paragraph.clear();
        out += "\n";
    }
    if (!paragraph.empty())
        out += wrap(paragraph, d_width, 0) + "\n";
    return out;
}

std::string HelpFormatter::wrap(const std::string& text, std::size_t room, std::size_t indent) {
    std::string out;
    std::size_t used = 0;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (used > 0 && used + 1 + word.size() > room) {
            out += "\n" + std::string(indent, ' ');
            used = 0;
        } else if (used > 0) {
            out += ' ';
            ++used;
        }
        out += word;
        used += word.size();
    }
    return out;
}

}  // namespace pymctl
