/*
 * Turns a printf-style format and its arguments into text in a bounded buffer, with one set of
 * templates serving wide and 8-bit lines. Calls whose arguments are already typed go straight to
 * Format. Varargs calls first scan the format for the argument types, then pull the values in that
 * order and join the same path. Format copies literal runs and passes conversions to the text or
 * number writer, which append to one shared Out. Both scans must count conversions alike, or the
 * later arguments would shift.
 */
#include "common/format.h"

#include <string.h>

#if defined(TESK_HOST_PLATFORM)
namespace fmtdetail {
void format_does_not_match_arguments(const char*) {}
}  // namespace fmtdetail
#endif

namespace {

// The line so far; len stays below cap, so there is always room for the terminator. Runs are
// cut to the room once and copied in one piece: every line of the log passes through here.
template <class CharT>
struct Out {
  CharT* buf;
  SIZE_T cap;
  SIZE_T len;
  // A capacity of 0 is answered first because cap - 1 would wrap to a huge room. With cap 8 and
  // len 5 the room is 2, the last place being kept for the terminator.
  SIZE_T room() const { return cap == 0 ? 0 : cap - 1 - len; }
  void put(CharT c) {
    if (len + 1 < cap) buf[len++] = c;
  }
  void fill(CharT c, int count) {
    // A negative count is dropped before the cast, which would turn it into a huge unsigned one.
    SIZE_T n = count > 0 ? SIZE_T(count) : 0;
    if (n > room()) n = room();
    for (SIZE_T i = 0; i < n; ++i) buf[len + i] = c;
    len += n;
  }
  // Each source character widened as it is.
  template <class S>
  void copy(const S* s, SIZE_T count) {
    const SIZE_T n = count < room() ? count : room();
    for (SIZE_T i = 0; i < n; ++i) buf[len + i] = static_cast<CharT>(s[i]);
    len += n;
  }
  // Overload resolution prefers this one when source and line share a character type, so such runs
  // go through memcpy. The zero test keeps memcpy away from a buffer that may be null when cap is
  // 0.
  void copy(const CharT* s, SIZE_T count) {
    const SIZE_T n = count < room() ? count : room();
    if (n != 0) memcpy(buf + len, s, n * sizeof(CharT));
    len += n;
  }
};

// Text of one conversion; 8-bit text into a wide line is widened byte by byte, wide text never
// goes into a narrow line.
template <class CharT>
void PutText(Out<CharT>& o, const FmtSpec& sp, const void* p, bool wideText) {
  static const char kNull[] = "(null)";
  const WCHAR* w = static_cast<const WCHAR*>(p);
  const unsigned char* n = static_cast<const unsigned char*>(p);
  if (p == NULL) {
    n = reinterpret_cast<const unsigned char*>(kNull);
    wideText = false;
  }
  // Never read further than the precision allows: a field need not be terminated.
  int len = 0;
  if (wideText) {
    while ((sp.precision < 0 || len < sp.precision) && w[len] != 0) ++len;
  } else {
    while ((sp.precision < 0 || len < sp.precision) && n[len] != 0) ++len;
  }
  const int pad = sp.width > len ? sp.width - len : 0;
  if (!sp.left) o.fill(CharT(' '), pad);
  if (wideText) o.copy(w, SIZE_T(len));
  else o.copy(n, SIZE_T(len));
  if (sp.left) o.fill(CharT(' '), pad);
}

int TextLen(const char* s) {
  int n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Collects the digits lowest first, then works out sign, prefix, zeros and padding before anything
// is written, since left padding needs the whole length. A 32-bit value has at most 10 decimal
// digits, so 16 places are enough.
template <class CharT>
void PutNumber(Out<CharT>& o, const FmtSpec& sp, char conv, DWORD bits) {
  char digits[16];
  int nd = 0;
  bool negative = false;
  DWORD v = bits;
  unsigned base = 10;
  const char* set = "0123456789abcdef";
  if (conv == 'd' || conv == 'i') {
    negative = (bits & 0x80000000u) != 0;
    // Negating as unsigned avoids signed overflow: 0x80000000 stays 2147483648 and prints as
    // "-2147483648".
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
  // Replaces any precision in the format, so 5 prints as "05". Being non-negative, it also
  // switches off the '0' flag below.
  if (conv == 'B') precision = 2;
  int zeros = precision > nd ? precision - nd : 0;
  if (precision < 0 && nd == 0) zeros = 1;  // plain zero prints one digit; "%.0d" of 0 prints none
  const bool isSigned = conv == 'd' || conv == 'i';
  const char* sign = negative ? "-" : sp.plus && isSigned ? "+" : sp.space && isSigned ? " " : "";
  const char* prefix = sp.alt && base == 16 && bits != 0 && conv != 'B' ? (conv == 'X' ? "0X" : "0x") : "";
  const int signLen = TextLen(sign);
  const int prefixLen = TextLen(prefix);
  const int body = signLen + prefixLen + zeros + nd;
  int pad = sp.width > body ? sp.width - body : 0;
  // The padding moves behind the sign as zeros: "%06d" of -42 has a body of 3 and a pad of 3,
  // giving "-00042". An explicit precision or '-' cancels this.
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
  const bool wide = sizeof(CharT) == 2;
  Out<CharT> o = {out, cap, 0};
  SIZE_T next = 0;
  for (SIZE_T i = 0; f != NULL && f[i] != 0; ++i) {
    if (f[i] != '%') {
      SIZE_T j = i + 1;
      while (f[j] != 0 && f[j] != '%') ++j;
      o.copy(f + i, j - i);
      // The loop's own ++i then lands on the '%' or the terminator that ended the run.
      i = j - 1;
      continue;
    }
    ++i;
    if (f[i] == '%') {
      o.put(CharT('%'));
      continue;
    }
    FmtSpec sp;
    i = FmtParseSpec(f, i, sp);
    const CharT c = f[i];
    if (c == 0) break;
    const char conv = static_cast<char>(c);
    const FmtArg* a = next < n ? &args[next] : NULL;
    // Advances even when the conversion is refused, so the ones after it keep their own arguments.
    ++next;
    // FmtKnown sees the full character, not the narrowed conv: a wide 0x0164 would otherwise pass
    // as 'd'.
    if (!FmtKnown(c) || a == NULL || !FmtAccepts(conv, wide, a->type)) {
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
      // An octet arrives as a whole int, so a sign-extended 0xFFFFFF80 is masked to print "80".
      default: PutNumber(o, sp, conv, a->type == FMT_OCTET ? (a->u & 0xFF) : a->u); break;
    }
  }
  if (cap != 0) out[o.len] = 0;
  return o.len;
}

// What each conversion takes from the list, in order: the types only.
template <class CharT>
SIZE_T ArgTypes(const CharT* f, FmtArg (&packed)[FMT_MAX_ARGS]) {
  const bool wide = sizeof(CharT) == 2;
  SIZE_T n = 0;
  for (SIZE_T i = 0; f != NULL && f[i] != 0 && n < FMT_MAX_ARGS; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    FmtSpec sp;
    i = FmtParseSpec(f, i, sp);
    const CharT c = f[i];
    if (c == 0) break;
    FmtArg& a = packed[n++];
    // Types come from the letter alone, so here FmtAccepts can only refuse unknown letters. These
    // still take a slot, which keeps the slots in step with Format's count.
    a.type = c == 's' ? (wide ? FMT_WIDE : FMT_NARROW) : c == 'S' ? FMT_NARROW : c == 'B' ? FMT_OCTET
             : FmtKnown(c) ? FMT_INT : FMT_NONE;
    a.u = 0;
    a.p = NULL;
  }
  return n;
}

// A va_list can only be read in order and with the right types, hence the scan before the first
// va_arg. In "%d %q %s" the unknown %q reads nothing, so %s still gets the second argument passed.
template <class CharT>
SIZE_T FormatListOf(CharT* out, SIZE_T cap, const CharT* fmt, va_list args) {
  FmtArg packed[FMT_MAX_ARGS];
  const SIZE_T n = ArgTypes(fmt, packed);
  for (SIZE_T i = 0; i < n; ++i) {
    if (packed[i].type == FMT_WIDE) packed[i].p = va_arg(args, const WCHAR*);
    else if (packed[i].type == FMT_NARROW) packed[i].p = va_arg(args, const char*);
    else if (packed[i].type != FMT_NONE) packed[i].u = DWORD(va_arg(args, unsigned int));
  }
  return Format(out, cap, fmt, packed, n);
}

}  // namespace

SIZE_T FormatInto(WCHAR* out, SIZE_T cap, const WCHAR* fmt, const FmtArg* args, SIZE_T n) {
  return Format(out, cap, fmt, args, n);
}
SIZE_T FormatInto(char* out, SIZE_T cap, const char* fmt, const FmtArg* args, SIZE_T n) {
  return Format(out, cap, fmt, args, n);
}

SIZE_T FormatList(WCHAR* out, SIZE_T cap, const WCHAR* fmt, va_list args) {
  return FormatListOf(out, cap, fmt, args);
}
SIZE_T FormatList(char* out, SIZE_T cap, const char* fmt, va_list args) {
  return FormatListOf(out, cap, fmt, args);
}
