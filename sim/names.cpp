/*
 * Folds names and compares them without regard to case, in UTF-16 and in UTF-8. Both encodings
 * meet in one per-character fold, which reads a table built at its first use and constant from
 * then on. UTF-8 text is decoded a character at a time, folded, and encoded again when a name is
 * to be returned. Bytes that don't decode travel as values above the Unicode range, so they come
 * out unchanged and equal only themselves.
 */
#include "sim/names.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>

namespace sim {

namespace {

// The fold of every BMP unit, made once from the C library's Unicode case tables; a host without
// the C.UTF-8 locale folds A to Z only, and says so once.
struct FoldTable {
  char16_t up[0x10000];
  FoldTable() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (loc == locale_t(0)) loc = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    if (loc == locale_t(0))
      std::fprintf(stderr, "sim: no C.UTF-8 locale on this host: names fold their case for A to Z only\n");
    for (char32_t c = 0; c < 0x10000; ++c) {
      // ASCII letters are folded by arithmetic, so they come out the same with or without a
      // locale: 'a' is 0x61 and gives 0x41.
      char32_t u = c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
      if (loc != locale_t(0) && c >= 0x80 && !(c >= 0xD800 && c <= 0xDFFF)) {
        const auto v = char32_t(towupper_l(wint_t(c), loc));
        if (v != c && v < 0x10000 && char32_t(towlower_l(wint_t(v), loc)) == c) u = v;
      }
      up[c] = char16_t(u);
    }
    if (loc != locale_t(0)) freelocale(loc);
  }
};

const FoldTable& Table() {
  // A function-local static is built once even when threads race to it, and keeps the 128 KiB
  // table off the stack.
  static const FoldTable table;
  return table;
}

// The code point at s[i] and its bytes; an invalid byte stands for itself, above U+10FFFF.
constexpr char32_t kRawByte = 0x110000;
char32_t NextByte(std::string_view s, size_t i, size_t* bytes) {
  const auto b = uint8_t(s[i]);
  *bytes = 1;
  if (b < 0x80) return b;
  const size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  // A stray continuation byte or a sequence cut short by the end of s counts as one raw byte, and
  // decoding resumes at the next.
  if (len == 0 || i + len > s.size()) return kRawByte + b;
  char32_t v = len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (size_t k = 1; k < len; ++k) {
    const auto t = uint8_t(s[i + k]);
    if ((t & 0xC0) != 0x80) return kRawByte + b;
    v = (v << 6) | (t & 0x3Fu);
  }
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  // Overlong forms and surrogates are refused too: C0 80 decodes to 0, below the minimum 0x80, so
  // C0 returns as 0x1100C0.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return kRawByte + b;
  *bytes = len;
  return v;
}

void PutUtf8(std::string& out, char32_t c) {
  if (c >= kRawByte) {
    out += char(c - kRawByte);
  } else if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool FatRefusesChar(char32_t c) {
  if (c >= 1 && c <= 31) return true;
  switch (c) {
    case U'\\': case U'/': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|': return true;
    default: return false;
  }
}

char32_t FoldCase(char32_t c) { return c < 0x10000 ? Table().up[c] : c; }

void FoldNameInPlace(std::u16string& name) {
  for (char16_t& c : name) c = char16_t(FoldCase(c));
}

std::u16string FoldName(std::u16string_view name) {
  std::u16string out(name);
  FoldNameInPlace(out);
  return out;
}

std::string FoldName(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t bytes = 1;
    PutUtf8(out, FoldCase(NextByte(utf8, i, &bytes)));
    i += bytes;
  }
  return out;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  // The fold maps one unit to one unit, so names of different lengths cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  // The indexes move separately because a character and its other case may differ in UTF-8 length.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j] && uint8_t(a[i]) < 0x80) {  // the common case, without decoding
      ++i;
      ++j;
      continue;
    }
    size_t na = 1, nb = 1;
    if (FoldCase(NextByte(a, i, &na)) != FoldCase(NextByte(b, j, &nb))) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace sim
