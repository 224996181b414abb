// The log formatter over any format and any arguments, wide and narrow, into a buffer of any
// size (exactly that size on the heap, so a write past it is a sanitizer report). The checked
// front ends never build a call that does not match; FormatInto itself must still answer every
// one: numbers as the C library prints them, text cut at its precision and never read further
// (a text without terminator is only handed to conversions whose precision stops inside it),
// "<?>" for a conversion it cannot serve, the line cut at the buffer, always terminated.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/format.h"
#include "fuzz_input.h"

namespace {

constexpr size_t kMaxCap = 1200;  // the log's lines take 1024
constexpr unsigned kMaxArgs = 8;

struct Arg {
  FmtType type = FMT_NONE;
  uint32_t value = 0;
  bool null = false;           // a text pointer that is null
  bool terminated = true;
  std::string narrow;          // Narrow text
  std::u16string wide;         // Wide text
  std::unique_ptr<char[]> narrowStore;
  std::unique_ptr<char16_t[]> wideStore;
};

// One conversion as the format spells it.
struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0, precision = -1;
  char conv = 0;
};

struct Piece {  // literal text, or a conversion with the argument it takes (-1: none)
  size_t from = 0, length = 0;  // the literal: units of the format ("%%" gives its second "%")
  bool isConversion = false;
  Spec spec;
  int arg = -1;
};

// The format read the way the formatter documents it: "%%", flags, a width, "." and a
// precision (both capped past 10000), one "h" or "l", the conversion; a format that ends inside
// a conversion ends the line there. Every conversion takes the next argument, known or not.
std::vector<Piece> Parse(const std::u16string& f, bool* stopped) {
  std::vector<Piece> out;
  out.reserve(16);
  Piece text;
  int next = 0;
  *stopped = false;
  auto literal = [&](size_t at) {
    if (text.length != 0 && text.from + text.length == at) {
      ++text.length;
      return;
    }
    if (text.length != 0) out.push_back(text);
    text = Piece{};
    text.from = at;
    text.length = 1;
  };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != u'%') {
      literal(i);
      continue;
    }
    ++i;
    if (i < f.size() && f[i] == u'%') {
      literal(i);
      continue;
    }
    Spec s;
    for (; i < f.size(); ++i) {
      if (f[i] == u'-') s.left = true;
      else if (f[i] == u'+') s.plus = true;
      else if (f[i] == u' ') s.space = true;
      else if (f[i] == u'0') s.zero = true;
      else if (f[i] == u'#') s.alt = true;
      else break;
    }
    auto number = [&](int* v) {
      while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') {
        if (*v < 10000) *v = *v * 10 + (f[i] - u'0');
        ++i;
      }
    };
    number(&s.width);
    if (i < f.size() && f[i] == u'.') {
      ++i;
      s.precision = 0;
      number(&s.precision);
    }
    if (i < f.size() && (f[i] == u'l' || f[i] == u'h')) ++i;
    if (i >= f.size()) {
      *stopped = true;
      break;
    }
    s.conv = f[i] < 0x80 ? char(f[i]) : '\x7F';
    if (text.length != 0) out.push_back(text);
    text = Piece{};
    Piece c;
    c.isConversion = true;
    c.spec = s;
    c.arg = next++;
    out.push_back(c);
  }
  if (text.length != 0) out.push_back(text);
  return out;
}

// A number through the C library's printf, given the flags each conversion takes there,
// appended to the line after the padding of its width.
void AppendNumber(std::u16string& line, const Spec& s, uint32_t bits) {
  char f[32];
  size_t k = 0;
  const bool isSigned = s.conv == 'd' || s.conv == 'i';
  const bool hex = s.conv == 'x' || s.conv == 'X';
  f[k++] = '%';
  if (s.left) f[k++] = '-';
  if (isSigned && s.plus) f[k++] = '+';
  if (isSigned && s.space) f[k++] = ' ';
  if (s.zero && s.conv != 'B') f[k++] = '0';
  if (hex && s.alt) f[k++] = '#';
  k += size_t(std::snprintf(f + k, sizeof f - k, "%d", s.width));
  if (s.conv == 'B') k += size_t(std::snprintf(f + k, sizeof f - k, ".2"));
  else if (s.precision >= 0) k += size_t(std::snprintf(f + k, sizeof f - k, ".%d", s.precision));
  f[k++] = s.conv == 'B' ? 'X' : s.conv == 'i' ? 'd' : s.conv;
  f[k] = 0;
  char small[64];
  std::vector<char> large;
  const size_t need = size_t(s.width) + size_t(s.precision > 0 ? s.precision : 0) + 32;
  if (need > sizeof small) large.resize(need);
  char* buf = need > sizeof small ? large.data() : small;
  const int n = isSigned ? std::snprintf(buf, need, f, int32_t(bits)) : std::snprintf(buf, need, f, bits);
  line.append(buf, buf + n);
}

// Text of `length` units from `at(i)`, padded to the width.
template <class At>
void AppendPadded(std::u16string& line, const Spec& s, size_t length, At at) {
  const size_t pad = size_t(s.width) > length ? size_t(s.width) - length : 0;
  if (!s.left) line.append(pad, u' ');
  for (size_t i = 0; i < length; ++i) line += at(i);
  if (s.left) line.append(pad, u' ');
}

// The whole line (before any cut), in units of the line's width.
std::u16string Expected(const std::u16string& format, const std::vector<Piece>& pieces, const std::vector<Arg>& args,
                        bool wide) {
  std::u16string line;
  line.reserve(256);
  const uint32_t unitMask = wide ? 0xFFFF : 0xFF;
  for (const Piece& p : pieces) {
    if (!p.isConversion) {
      for (size_t i = p.from; i < p.from + p.length; ++i) line += char16_t(format[i] & unitMask);
      continue;
    }
    const Spec& s = p.spec;
    const Arg* a = p.arg < int(args.size()) ? &args[size_t(p.arg)] : nullptr;
    if (a == nullptr || !FmtAccepts(s.conv, wide, a->type)) {
      line += u"<?>";
      continue;
    }
    switch (s.conv) {
      case 'c': AppendPadded(line, s, 1, [&](size_t) { return char16_t(a->value & unitMask); }); break;
      case 's': case 'S': {
        static const std::u16string kNull = u"(null)";
        const bool wideText = !a->null && a->type == FMT_WIDE;
        size_t length = a->null ? kNull.size() : wideText ? a->wide.size() : a->narrow.size();
        if (s.precision >= 0 && length > size_t(s.precision)) length = size_t(s.precision);
        AppendPadded(line, s, length, [&](size_t i) {
          const char16_t c = a->null ? kNull[i] : wideText ? a->wide[i] : char16_t(uint8_t(a->narrow[i]));
          return char16_t(c & unitMask);
        });
        break;
      }
      default: AppendNumber(line, s, a->type == FMT_OCTET ? (a->value & 0xFF) : a->value); break;
    }
  }
  return line;
}

std::string Shown(const std::u16string& s) {
  std::string out;
  for (const char16_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != u'\\') {
      out += char(c);
    } else {
      char b[16];
      std::snprintf(b, sizeof b, "\\u%04X", unsigned(c));
      out += b;
    }
  }
  return out;
}

template <class CharT>
[[noreturn]] void Wrong(const char* what, const std::u16string& format, size_t cap, const std::u16string& want,
                        const CharT* got, size_t n) {
  std::u16string line;
  for (size_t i = 0; i < n; ++i) line += char16_t(std::make_unsigned_t<CharT>(got[i]));
  std::fprintf(stderr, "fuzz_format: %s (%s line, buffer of %zu)\n  format   \"%s\"\n  expected \"%s\"\n  written  \"%s\"\n",
               what, sizeof(CharT) == 2 ? "wide" : "narrow", cap, Shown(format).c_str(), Shown(want).c_str(),
               Shown(line).c_str());
  std::abort();
}

template <class CharT>
void Check(const std::u16string& format, const std::vector<Piece>& pieces, std::vector<Arg>& args, size_t cap) {
  constexpr bool wide = sizeof(CharT) == 2;
  // The format and every text exactly as long as they are, so a read past one is seen.
  auto fmt = std::make_unique_for_overwrite<CharT[]>(format.size() + 1);
  for (size_t i = 0; i < format.size(); ++i) fmt[i] = CharT(format[i]);
  fmt[format.size()] = 0;
  FmtArg packed[kMaxArgs + 1];
  size_t packedCount = 0;
  for (Arg& a : args) {
    FmtArg f = {a.type, a.value, nullptr};  // a null text stays null
    if (a.type == FMT_NARROW && !a.null) {
      a.narrowStore = std::make_unique<char[]>(a.narrow.size() + (a.terminated ? 1 : 0));
      std::memcpy(a.narrowStore.get(), a.narrow.data(), a.narrow.size());
      if (a.terminated) a.narrowStore[a.narrow.size()] = 0;
      f.p = a.narrowStore.get();
    } else if (a.type == FMT_WIDE && !a.null) {
      a.wideStore = std::make_unique<char16_t[]>(a.wide.size() + (a.terminated ? 1 : 0));
      std::memcpy(a.wideStore.get(), a.wide.data(), a.wide.size() * 2);
      if (a.terminated) a.wideStore[a.wide.size()] = 0;
      f.p = a.wideStore.get();
    }
    packed[packedCount++] = f;
  }
  packed[packedCount] = FmtArg{};
  static const std::vector<CharT> unwritten(kMaxCap, CharT(0x5A));
  auto out = std::make_unique_for_overwrite<CharT[]>(cap);  // filled just below
  std::memcpy(out.get(), unwritten.data(), cap * sizeof(CharT));

  const SIZE_T n = FormatInto(out.get(), cap, fmt.get(), packed, args.size());

  const std::u16string line = Expected(format, pieces, args, wide);
  const size_t want = cap == 0 ? 0 : std::min(line.size(), cap - 1);
  const auto cut = [&] { return line.substr(0, want); };
  const size_t shown = std::min<size_t>(n, cap);
  if (n != want) Wrong("the length returned is not the length of the line", format, cap, cut(), out.get(), shown);
  for (size_t i = 0; i < want; ++i)
    if (char16_t(std::make_unsigned_t<CharT>(out[i])) != line[i]) Wrong("the line differs", format, cap, cut(), out.get(), want);
  if (cap != 0 && out[want] != 0) Wrong("the line is not terminated", format, cap, cut(), out.get(), want);
  if (want + 1 < cap && std::memcmp(out.get() + want + 1, unwritten.data(), (cap - want - 1) * sizeof(CharT)) != 0)
    Wrong("a unit after the terminator was written", format, cap, cut(), out.get(), cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader in(data, size);
  const size_t cap = in.U16() % kMaxCap;
  const unsigned count = in.Below(kMaxArgs + 1);
  std::vector<Arg> args(count);
  for (Arg& a : args) {
    const uint8_t kind = in.Byte();
    a.type = FmtType(kind % 6);
    a.null = (kind & 0x40) != 0 && (a.type == FMT_WIDE || a.type == FMT_NARROW);
    a.terminated = (kind & 0x80) == 0;
    a.value = in.U32();
    if (a.type == FMT_OCTET) a.value &= 0xFF;  // a BYTE argument holds one octet
    if (a.type == FMT_CHAR) a.value &= 0xFFFF;
    if (a.type == FMT_NARROW) a.narrow = in.Text(fuzz_support::kFormatTextMax);
    if (a.type == FMT_WIDE) a.wide = fuzz_support::WideFromBytes(in.Text(fuzz_support::kFormatTextMax));
    // A text ends at its first zero unit, whatever follows.
    a.narrow.resize(std::min(a.narrow.size(), a.narrow.find('\0')));
    a.wide.resize(std::min(a.wide.size(), a.wide.find(u'\0')));
  }
  std::u16string format = fuzz_support::WideFromBytes(in.Rest());
  if (const size_t end = format.find(u'\0'); end != std::u16string::npos) format.resize(end);

  bool stopped = false;
  const std::vector<Piece> pieces = Parse(format, &stopped);
  // A text without terminator only where every conversion that reaches it stops inside it.
  const auto terminateReached = [&args](const std::vector<Piece>& list) {
    for (const Piece& p : list) {
      if (!p.isConversion || p.arg >= int(args.size())) continue;
      Arg& a = args[size_t(p.arg)];
      const size_t len = a.type == FMT_WIDE ? a.wide.size() : a.narrow.size();
      if (p.spec.precision < 0 || size_t(p.spec.precision) > len) a.terminated = true;
    }
  };
  terminateReached(pieces);
  // Narrow lines see each unit's low byte, as a narrow format of those bytes would hold.
  std::u16string narrowFormat;
  for (const char16_t c : format) {
    if ((c & 0xFF) == 0) break;
    narrowFormat += char16_t(c & 0xFF);
  }
  bool narrowStopped = false;
  const std::vector<Piece> narrowPieces = Parse(narrowFormat, &narrowStopped);
  terminateReached(narrowPieces);

  Check<WCHAR>(format, pieces, args, cap);
  Check<char>(narrowFormat, narrowPieces, args, cap);
  return 0;
}
