// help_format.h - pymctl's help text, wrapped to a width: descriptions in the column beside
// their subcommand or option, the tool's description and footer as paragraphs. Only layout;
// the words are the command line's (invocation.cpp).
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace pymctl {

class HelpFormatter : public CLI::Formatter {
  public:
    /// `width`: the columns a line may fill (the terminal's, or 80 for a file or a pipe).
    explicit HelpFormatter(std::size_t width) : d_width(width) {}

    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_option(const CLI::Option* opt, bool isPositional) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_footer(const CLI::App* app) const override;

    /// `text`'s words in lines of at most `room` columns, every line but the first indented by
    /// `indent`. A word longer than `room` (a list of columns) stands whole on its own line.
    static std::string wrap(const std::string& text, std::size_t room, std::size_t indent);

  private:
    std::string entry(const std::string& name, const std::string& description) const;
    std::string paragraphs(const std::string& text) const;

    std::size_t d_width;
};

}  // namespace pymctl
