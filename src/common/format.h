// The printf-style formatter behind the log: %s (wide text in a wide line, 8-bit text in a
// narrow one), %S (8-bit text), %B (one octet, two hex digits), %c, %d, %i, %u, %x, %X, %%,
// with the flags "-+ 0#", a width and a precision. A format and its arguments are checked
// against each other when the program is compiled.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

enum class FmtType : std::uint8_t { None, Int, Octet, Char, Wide, Narrow };

// One argument as the runtime formatter sees it.
struct FmtArg {
  FmtType type = FmtType::None;
  std::uint32_t u = 0;         // integers as their 32-bit pattern; %d reads it signed
  const void* p = nullptr;     // text
};

template <class T>
constexpr FmtType FmtTypeOf() {
  using D = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<D, bool>) return FmtType::None;
  else if constexpr (std::is_same_v<D, unsigned char>) return FmtType::Octet;
  else if constexpr (std::is_same_v<D, WCHAR>) return FmtType::Char;
  else if constexpr (std::is_enum_v<D>) return sizeof(D) <= 4 ? FmtType::Int : FmtType::None;
  else if constexpr (std::is_integral_v<D>) return sizeof(D) <= 4 ? FmtType::Int : FmtType::None;
  else if constexpr (std::is_same_v<D, const WCHAR*> || std::is_same_v<D, WCHAR*>) return FmtType::Wide;
  else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                     std::is_same_v<D, const unsigned char*> || std::is_same_v<D, unsigned char*>)
    return FmtType::Narrow;
  else return FmtType::None;
}

template <class T>
FmtArg MakeFmtArg(const T& v) {
  constexpr FmtType t = FmtTypeOf<T>();
  static_assert(t != FmtType::None, "this type cannot be printed by the log");
  if constexpr (t == FmtType::Wide || t == FmtType::Narrow) {
    if constexpr (std::is_pointer_v<T>) return FmtArg{t, 0, static_cast<const void*>(v)};
    else return FmtArg{t, 0, static_cast<const void*>(&v[0])};
  } else {
    return FmtArg{t, static_cast<std::uint32_t>(v), nullptr};
  }
}

namespace fmtdetail {
// Not constexpr on purpose: reaching it while checking a format at compile time stops the build
// with this function's name and its argument in the message.
void format_does_not_match_arguments(const char* why);

constexpr bool Accepts(char conv, bool wide, FmtType t) {
  switch (conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X': return t == FmtType::Int || t == FmtType::Octet;
    case 'c': return t == FmtType::Char || t == FmtType::Int || t == FmtType::Octet;
    case 'B': return t == FmtType::Octet;
    case 's': return wide ? t == FmtType::Wide : t == FmtType::Narrow;
    case 'S': return t == FmtType::Narrow;
    default: return false;
  }
}

template <class CharT>
consteval void Check(const CharT* f, const FmtType* types, std::size_t n) {
  constexpr bool wide = sizeof(CharT) == 2;
  std::size_t used = 0;
  for (std::size_t i = 0; f[i] != 0; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    while (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '0' || f[i] == '#') ++i;
    while (f[i] >= '0' && f[i] <= '9') ++i;
    if (f[i] == '*') format_does_not_match_arguments("'*' widths are not supported");
    if (f[i] == '.') { ++i; while (f[i] >= '0' && f[i] <= '9') ++i; }
    if (f[i] == 'l' || f[i] == 'h') ++i;
    const CharT c = f[i];
    if (c == 0) format_does_not_match_arguments("format ends inside a conversion");
    if (c != 'd' && c != 'i' && c != 'u' && c != 'x' && c != 'X' && c != 'c' && c != 'B' &&
        c != 's' && c != 'S')
      format_does_not_match_arguments("unknown conversion");
    if (used >= n) format_does_not_match_arguments("more conversions than arguments");
    if (!Accepts(static_cast<char>(c), wide, types[used]))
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
    constexpr FmtType types[] = {FmtTypeOf<A>()..., FmtType::None};
    fmtdetail::Check<CharT>(text, types, sizeof...(A));
  }
};

template <class... A>
using WideFormat = BasicFormat<WCHAR, A...>;
template <class... A>
using NarrowFormat = BasicFormat<char, A...>;

// Formats into out (capacity cap, terminator included; the text is cut, never overrun) and
// returns the number of characters written. A conversion whose argument is missing or of the
// wrong type prints "<?>"; the checked front ends never let that happen.
SIZE_T FormatInto(WCHAR* out, SIZE_T cap, const WCHAR* fmt, const FmtArg* args, SIZE_T n);
SIZE_T FormatInto(char* out, SIZE_T cap, const char* fmt, const FmtArg* args, SIZE_T n);
