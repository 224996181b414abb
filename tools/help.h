// Help text that fits a terminal of 80 columns: descriptions, option and command lists and
// footers are wrapped at word boundaries.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace tesk {

constexpr size_t kHelpWidth = 80;

// Each line of text wrapped to width. A continuation line lines up with the text after a
// "term  definition" gap near the start of its line, or else with the line's own indent.
std::string WrapText(const std::string& text, size_t width = kHelpWidth);

class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter();
  std::string make_description(const CLI::App* app) const override;
  std::string make_footer(const CLI::App* app) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_option(const CLI::Option* opt, bool is_positional) const override;

 private:
  std::string Entry(const std::string& name, const std::string& description) const;
};

}  // namespace tesk
