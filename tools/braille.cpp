/*
 * Renders braille cells as UTF-8 text and finds a progress line's percentage by building candidate
 * lines and comparing them, so nothing here decodes the line's layout.
 */
#include "tools/braille.h"

#include <algorithm>

#include "appupdate/appupdate.h"

namespace tesk {

namespace {

// Precondition: cp is at most 0xFFFF, as there is no four-byte form.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Cell bit -> braille dot (1-8) of the display's cells.
constexpr int kDotOfBit[8] = {7, 3, 2, 1, 8, 6, 5, 4};
constexpr uint32_t kBrailleBlank = 0x2800;
constexpr int kPercentMax = 100;

}  // namespace

std::string BrailleText(const std::vector<uint8_t>& cells) {
  std::string out;
  for (const uint8_t cell : cells) {
    uint32_t dots = 0;
    for (int bit = 0; bit < 8; ++bit)
      if ((cell >> bit) & 1) dots |= 1u << (kDotOfBit[bit] - 1);
    // Cell 0x08 has bit 3 set, which is dot 1, so dots is 1 and U+2801 goes out as E2 A0 81.
    AppendUtf8(out, kBrailleBlank + dots);
  }
  return out;
}

std::optional<int> ProgressPercent(const std::vector<uint8_t>& cells) {
  // Must precede std::equal, which reads cells.size() bytes from line.
  if (cells.size() != BRL_LINE_CELLS) return std::nullopt;
  for (int p = 0; p <= kPercentMax; ++p) {
    BYTE line[BRL_LINE_CELLS];
    BuildProgressLine(p, line);
    // If two percentages build identical cells, the lower one is returned.
    if (std::equal(cells.begin(), cells.end(), line)) return p;
  }
  return std::nullopt;
}

std::string DisplayLineText(const std::vector<uint8_t>& cells) {
  const std::optional<int> p = ProgressPercent(cells);
  return BrailleText(cells) + "  " + (p ? std::to_string(*p) + " %" : "(not a progress line)");
}

}  // namespace tesk
