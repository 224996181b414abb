// Names as the device's file system (FAT long names) takes them: the characters a name cannot
// hold, the dots and spaces it drops from a name's end, and how two names compare without
// regard to case. The simulator resolves paths with these, and the tools check a package's
// names with the same rules.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// A character no FAT long name holds: codes 1 to 31 and \ / : * ? " < > |.
bool FatRefusesChar(char32_t c);

// The case the device compares a character in: its upper case from the C library's Unicode
// tables (C.UTF-8), where that lowers back to the character itself ('\u00E4' is '\u00C4', but
// '\u017F' is not 'S' and '\u03C2' not '\u03A3'), and only in the BMP: the device's file system
// folds a UTF-16 unit at a time, so a surrogate pair and its halves never fold. Over the whole
// BMP this is the table Wine 8's file calls fold by.
char32_t FoldCase(char32_t c);

// A name folded character by character, UTF-16 or UTF-8 (invalid bytes as they are).
std::u16string FoldName(std::u16string_view name);
void FoldNameInPlace(std::u16string& name);
std::string FoldName(std::string_view utf8);

// Equal without regard to case, as the device's file system matches names.
bool SameName(std::u16string_view a, std::u16string_view b);
bool SameName(std::string_view utf8a, std::string_view utf8b);

}  // namespace sim
