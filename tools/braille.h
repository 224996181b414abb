// The braille display's lines on a terminal: Unicode braille for the cells, and the percentage
// a progress line reads, found by the shell's own line builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk {

// One character per cell, U+2800 plus the cell's dots (dots 7 and 8 included), as UTF-8.
std::string BrailleText(const std::vector<uint8_t>& cells);
// The p in 0..100 whose progress line is exactly these cells; none for any other line.
std::optional<int> ProgressPercent(const std::vector<uint8_t>& cells);
// The braille text, two blanks, then "<p> %" or "(not a progress line)".
std::string DisplayLineText(const std::vector<uint8_t>& cells);

}  // namespace tesk
