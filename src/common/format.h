// The printf-style formatter behind the log: %s (wide text in a wide line, 8-bit text in a
// narrow one), %S (8-bit text), %B (one octet, two hex digits), %c, %d, %i, %u, %x, %X, %%,
// with the flags "-+ 0#", a width and a precision.
//
// The device's form takes plain C varargs and reads each argument as its conversion says
// (FormatList). A host build adds a checking layer over it (below): there a format and its
// arguments are checked against each other when the program is compiled, so a call that would
// read the wrong argument on the device does not build.
#pragma once

#include <stdarg.h>

#include "platform/platform.h"

enum FmtType { FMT_NONE, FMT_INT, FMT_OCTET, FMT_CHAR, FMT_WIDE, FMT_NARROW };

// One argument as the runtime formatter sees it.
struct FmtArg {
  FmtType type;
  DWORD u;        // integers as their 32-bit pattern; %d reads it signed
  const void* p;  // text
};

// Most arguments one line takes; a conversion past them prints "<?>".
const SIZE_T FMT_MAX_ARGS = 16;

// Formats into out (capacity cap, terminator included; the text is cut, never overrun) and
// returns the number of characters written. A conversion whose argument is missing or of the
// wrong type prints "<?>".
SIZE_T FormatInto(WCHAR* out, SIZE_T cap, const WCHAR* fmt, const FmtArg* args, SIZE_T n);
SIZE_T FormatInto(char* out, SIZE_T cap, const char* fmt, const FmtArg* args, SIZE_T n);

// The varargs form: %d %i %u %x %X %c %B take an int-sized value, %s a wide (wide line) or
// 8-bit (narrow line) text pointer, %S an 8-bit text pointer. An unknown conversion takes none.
SIZE_T FormatList(WCHAR* out, SIZE_T cap, const WCHAR* fmt, va_list args);
SIZE_T FormatList(char* out, SIZE_T cap, const char* fmt, va_list args);

// Compile-time in the host's check, a plain function on the device.
#if defined(TESK_HOST_PLATFORM)
#define FMT_CONSTEXPR constexpr
#else
#define FMT_CONSTEXPR
#endif

// true when an argument of type t may be printed by conversion conv.
inline FMT_CONSTEXPR bool FmtAccepts(char conv, bool wide, FmtType t) {
  switch (conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X': return t == FMT_INT || t == FMT_OCTET;
    case 'c': return t == FMT_CHAR || t == FMT_INT || t == FMT_OCTET;
    case 'B': return t == FMT_OCTET;
    case 's': return wide ? t == FMT_WIDE : t == FMT_NARROW;
    case 'S': return t == FMT_NARROW;
    default: return false;
  }
}

// The flags, width and precision of one conversion.
struct FmtSpec {
  bool left, plus, space, zero, alt;
  int width;
  int precision;  // -1 when none is given
};

// Reads the flags, width, precision and size letter of a conversion starting at f[i] (just
// after its '%') and returns the index of its conversion letter (the terminator when the format
// ends inside the conversion). Widths and precisions stop growing at 10000.
template <class CharT>
inline FMT_CONSTEXPR SIZE_T FmtParseSpec(const CharT* f, SIZE_T i, FmtSpec& sp) {
  sp.left = sp.plus = sp.space = sp.zero = sp.alt = false;
  sp.width = 0;
  sp.precision = -1;
  for (;; ++i) {
    if (f[i] == '-') sp.left = true;
    else if (f[i] == '+') sp.plus = true;
    else if (f[i] == ' ') sp.space = true;
    else if (f[i] == '0') sp.zero = true;
    else if (f[i] == '#') sp.alt = true;
    else break;
  }
  while (f[i] >= '0' && f[i] <= '9' && sp.width < 10000) sp.width = sp.width * 10 + (f[i++] - '0');
  while (f[i] >= '0' && f[i] <= '9') ++i;
  if (f[i] == '.') {
    ++i;
    sp.precision = 0;
    while (f[i] >= '0' && f[i] <= '9' && sp.precision < 10000) sp.precision = sp.precision * 10 + (f[i++] - '0');
    while (f[i] >= '0' && f[i] <= '9') ++i;
  }
  if (f[i] == 'l' || f[i] == 'h') ++i;
  return i;
}

// true for the conversion letters the formatter knows.
inline FMT_CONSTEXPR bool FmtKnown(int c) {
  return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'c' || c == 'B' || c == 's' ||
         c == 'S';
}

#if defined(TESK_HOST_PLATFORM)
// ---- the host's checking layer -------------------------------------------------------------

#include <type_traits>

template <class T>
constexpr FmtType FmtTypeOf() {
  using D = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<D, bool>) return FMT_NONE;
  else if constexpr (std::is_same_v<D, unsigned char>) return FMT_OCTET;
  else if constexpr (std::is_same_v<D, WCHAR>) return FMT_CHAR;
  else if constexpr (std::is_enum_v<D>) return sizeof(D) <= 4 ? FMT_INT : FMT_NONE;
  else if constexpr (std::is_integral_v<D>) return sizeof(D) <= 4 ? FMT_INT : FMT_NONE;
  else if constexpr (std::is_same_v<D, const WCHAR*> || std::is_same_v<D, WCHAR*>) return FMT_WIDE;
  else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                     std::is_same_v<D, const unsigned char*> || std::is_same_v<D, unsigned char*>)
    return FMT_NARROW;
  else return FMT_NONE;
}

namespace fmtdetail {
// Not constexpr on purpose: reaching it while checking a format at compile time stops the build
// with this function's name and its argument in the message.
void format_does_not_match_arguments(const char* why);

template <class CharT>
consteval void Check(const CharT* f, const FmtType* types, std::size_t n) {
  constexpr bool wide = sizeof(CharT) == 2;
  if (n > FMT_MAX_ARGS) format_does_not_match_arguments("more arguments than one line takes");
  std::size_t used = 0;
  for (std::size_t i = 0; f[i] != 0; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    FmtSpec sp{};
    i = FmtParseSpec(f, i, sp);
    const CharT c = f[i];
    if (c == 0) format_does_not_match_arguments("format ends inside a conversion");
    if (c == '*') format_does_not_match_arguments("'*' widths are not supported");
    if (!FmtKnown(c)) format_does_not_match_arguments("unknown conversion");
    if (used >= n) format_does_not_match_arguments("more conversions than arguments");
    if (!FmtAccepts(static_cast<char>(c), wide, types[used]))
      format_does_not_match_arguments("argument type does not fit its conversion");
    ++used;
  }
  if (used != n) format_does_not_match_arguments("more arguments than conversions");
}
}  // namespace fmtdetail

template <class CharT, class... A>
struct BasicFormat {
  const CharT* text;
  template <class S>
    requires std::is_convertible_v<const S&, const CharT*>
  consteval BasicFormat(const S& s) : text(s) {
    constexpr FmtType types[] = {FmtTypeOf<A>()..., FMT_NONE};
    fmtdetail::Check<CharT>(text, types, sizeof...(A));
  }
};

template <class... A>
using WideFormat = BasicFormat<WCHAR, A...>;
template <class... A>
using NarrowFormat = BasicFormat<char, A...>;
#endif
