#include "common/format.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace fmtdetail {
void format_does_not_match_arguments(const char*) {}
}  // namespace fmtdetail

namespace {

// The line so far; len stays below cap, so there is always room for the terminator. Runs are
// cut to the room once and copied in one piece: every line of the log passes through here.
template <class CharT>
struct Out {
  CharT* buf;
  SIZE_T cap;
  SIZE_T len = 0;
  SIZE_T room() const { return cap == 0 ? 0 : cap - 1 - len; }
  void put(CharT c) {
    if (len + 1 < cap) buf[len++] = c;
  }
  void fill(CharT c, int count) {
    const SIZE_T n = count > 0 ? std::min<SIZE_T>(SIZE_T(count), room()) : 0;
    for (SIZE_T i = 0; i < n; ++i) buf[len + i] = c;
    len += n;
  }
  template <class S>
  void copy(const S* s, SIZE_T count) {
    const SIZE_T n = std::min(count, room());
    if constexpr (std::is_same_v<S, CharT>) {
      if (n != 0) std::memcpy(buf + len, s, n * sizeof(CharT));
    } else {
      for (SIZE_T i = 0; i < n; ++i) buf[len + i] = static_cast<CharT>(s[i]);
    }
    len += n;
  }
};

struct Conversion {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0;
  int precision = -1;
};

template <class CharT>
void PutText(Out<CharT>& o, const Conversion& sp, const void* p, bool wideText) {
  static constexpr char kNull[] = "(null)";
  const auto* w = static_cast<const WCHAR*>(p);
  const auto* n = static_cast<const unsigned char*>(p);
  if (p == nullptr) n = reinterpret_cast<const unsigned char*>(kNull), wideText = false;
  // Never read further than the precision allows: a field need not be terminated.
  int len = 0;
  if (wideText) {
    while ((sp.precision < 0 || len < sp.precision) && w[len] != 0) ++len;
  } else {
    while ((sp.precision < 0 || len < sp.precision) && n[len] != 0) ++len;
  }
  const int pad = sp.width > len ? sp.width - len : 0;
  if (!sp.left) o.fill(CharT(' '), pad);
  if constexpr (sizeof(CharT) == 2) {
    if (wideText) o.copy(w, SIZE_T(len));
    else o.copy(n, SIZE_T(len));  // each byte widened as it is
  } else {
    o.copy(reinterpret_cast<const char*>(n), SIZE_T(len));  // a narrow line takes narrow text only
  }
  if (sp.left) o.fill(CharT(' '), pad);
}

template <class CharT>
void PutNumber(Out<CharT>& o, const Conversion& sp, char conv, std::uint32_t bits) {
  char digits[16];
  int nd = 0;
  bool negative = false;
  std::uint32_t v = bits;
  unsigned base = 10;
  const char* set = "0123456789abcdef";
  if (conv == 'd' || conv == 'i') {
    const auto s = static_cast<std::int32_t>(bits);
    negative = s < 0;
    v = negative ? 0u - bits : bits;
  } else if (conv == 'x' || conv == 'X' || conv == 'B') {
    base = 16;
    if (conv != 'x') set = "0123456789ABCDEF";
  }
  while (v != 0) {
    digits[nd++] = set[v % base];
    v /= base;
  }
  int precision = sp.precision;
  if (conv == 'B') precision = 2;
  int zeros = precision > nd ? precision - nd : 0;
  if (precision < 0 && nd == 0) zeros = 1;  // plain zero prints one digit; "%.0d" of 0 prints none
  const char* sign = negative ? "-" : sp.plus && (conv == 'd' || conv == 'i') ? "+"
                     : sp.space && (conv == 'd' || conv == 'i')            ? " "
                                                                           : "";
  const char* prefix = sp.alt && base == 16 && bits != 0 && conv != 'B' ? (conv == 'X' ? "0X" : "0x") : "";
  int signLen = 0, prefixLen = 0;
  while (sign[signLen]) ++signLen;
  while (prefix[prefixLen]) ++prefixLen;
  int body = signLen + prefixLen + zeros + nd;
  int pad = sp.width > body ? sp.width - body : 0;
  if (sp.zero && !sp.left && precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!sp.left) o.fill(CharT(' '), pad);
  o.copy(sign, SIZE_T(signLen));
  o.copy(prefix, SIZE_T(prefixLen));
  o.fill(CharT('0'), zeros);
  char ordered[16];
  for (int i = 0; i < nd; ++i) ordered[i] = digits[nd - 1 - i];
  o.copy(ordered, SIZE_T(nd));
  if (sp.left) o.fill(CharT(' '), pad);
}

template <class CharT>
SIZE_T Format(CharT* out, SIZE_T cap, const CharT* f, const FmtArg* args, SIZE_T n) {
  constexpr bool wide = sizeof(CharT) == 2;
  Out<CharT> o{out, cap};
  SIZE_T next = 0;
  for (SIZE_T i = 0; f != nullptr && f[i] != 0; ++i) {
    if (f[i] != '%') {
      SIZE_T j = i + 1;
      while (f[j] != 0 && f[j] != '%') ++j;
      o.copy(f + i, j - i);
      i = j - 1;
      continue;
    }
    ++i;
    if (f[i] == '%') {
      o.put(CharT('%'));
      continue;
    }
    Conversion sp;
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
    const CharT c = f[i];
    if (c == 0) break;
    const char conv = static_cast<char>(c);
    const FmtArg* a = next < n ? &args[next] : nullptr;
    ++next;
    const bool known = c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'c' ||
                       c == 'B' || c == 's' || c == 'S';
    if (!known || a == nullptr || !fmtdetail::Accepts(conv, wide, a->type)) {
      o.copy("<?>", 3);
      continue;
    }
    switch (conv) {
      case 's': PutText(o, sp, a->p, wide); break;
      case 'S': PutText(o, sp, a->p, false); break;
      case 'c': {
        const int pad = sp.width > 1 ? sp.width - 1 : 0;
        if (!sp.left) o.fill(CharT(' '), pad);
        o.put(static_cast<CharT>(a->u));
        if (sp.left) o.fill(CharT(' '), pad);
        break;
      }
      default: PutNumber(o, sp, conv, a->type == FmtType::Octet ? (a->u & 0xFF) : a->u); break;
    }
  }
  if (cap != 0) out[o.len] = 0;
  return o.len;
}

}  // namespace

SIZE_T FormatInto(WCHAR* out, SIZE_T cap, const WCHAR* fmt, const FmtArg* args, SIZE_T n) {
  return Format(out, cap, fmt, args, n);
}
SIZE_T FormatInto(char* out, SIZE_T cap, const char* fmt, const FmtArg* args, SIZE_T n) {
  return Format(out, cap, fmt, args, n);
}
