#include "tools/terminal.h"

#include <cstdio>
#include <cstring>

namespace tesk {

std::string Visible(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && ch != '\t') || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string VisibleLine(std::string_view s) {
  std::string kept;
  for (const char ch : s)
    if (ch != '\r' && ch != '\n') kept += ch;
  return Visible(kept);
}

std::string ImageName(const ImageDescriptor& id) {
  const auto* text = reinterpret_cast<const char*>(id.String);
  return Visible(std::string_view(text, strnlen(text, IMAGE_STRING_LEN)));
}

}  // namespace tesk
