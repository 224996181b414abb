#include "tools/help.h"

#include <sstream>
#include <vector>

namespace tesk {

namespace {

constexpr size_t kNameColumn = 26;  // where option and command descriptions start
constexpr size_t kGapSearch = 30;   // a "term  definition" gap is looked for this far in

// Where a continuation of this line starts.
size_t HangingIndent(const std::string& line) {
  const size_t indent = line.find_first_not_of(' ');
  if (indent == std::string::npos) return 0;
  const size_t gap = line.find("  ", indent);
  if (gap != std::string::npos && gap < kGapSearch) {
    const size_t text = line.find_first_not_of(' ', gap);
    if (text != std::string::npos && text < kGapSearch) return text;
  }
  return indent;
}

std::string WrapLine(const std::string& line, size_t width) {
  if (line.size() <= width) return line;
  const size_t hang = HangingIndent(line);
  std::string out, current;
  size_t pos = 0;
  // The leading part up to the hanging indent stays as it is.
  current = line.substr(0, hang);
  pos = hang;
  bool fresh = true;  // nothing but indent on the current line yet
  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(start, end - start);
    const std::string gap = line.substr(pos, start - pos);  // kept inside a line: "a  b" stays
    if (!fresh && current.size() + gap.size() + word.size() > width) {
      out += current + "\n";
      current = std::string(hang, ' ');
      fresh = true;
    }
    current += (fresh ? "" : gap) + word;
    fresh = false;
    pos = end;
  }
  return out + current;
}

}  // namespace

std::string WrapText(const std::string& text, size_t width) {
  std::string out;
  std::istringstream in(text);
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    out += (first ? "" : "\n") + WrapLine(line, width);
    first = false;
  }
  if (!text.empty() && text.back() == '\n') out += "\n";
  return out;
}

WrappingFormatter::WrappingFormatter() { column_width(kNameColumn); }

std::string WrappingFormatter::make_description(const CLI::App* app) const {
  return WrapText(CLI::Formatter::make_description(app));
}

std::string WrappingFormatter::make_footer(const CLI::App* app) const {
  return WrapText(CLI::Formatter::make_footer(app));
}

std::string WrappingFormatter::make_subcommand(const CLI::App* sub) const {
  return Entry(sub->get_display_name(), sub->get_description());
}

std::string WrappingFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
  return Entry(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
}

// "  name" then the description from the name column on, wrapped there; a name that reaches
// the column puts the description on the next line.
std::string WrappingFormatter::Entry(const std::string& name, const std::string& description) const {
  std::string head = "  " + name;
  if (description.empty()) return head + "\n";
  if (head.size() + 2 > kNameColumn) {
    head += "\n";
    head.append(kNameColumn, ' ');
  } else {
    head.append(kNameColumn - head.size(), ' ');
  }
  const size_t lineStart = head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n') + 1;
  std::string out = head.substr(0, lineStart);
  std::string current = head.substr(lineStart);
  bool fresh = true;
  std::istringstream words(description);
  for (std::string word; words >> word;) {
    if (!fresh && current.size() + 1 + word.size() > kHelpWidth) {
      out += current + "\n";
      current = std::string(kNameColumn, ' ');
      fresh = true;
    }
    current += (fresh ? "" : " ") + word;
    fresh = false;
  }
  return out + current + "\n";
}

}  // namespace tesk
