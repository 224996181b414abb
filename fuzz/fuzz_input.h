// The structured inputs of the targets, read front to back (zero once the bytes run out), and
// the writer the seed maker builds them with, so that a seed means what its name says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sim/names.h"

namespace fuzz_support {

// The longest texts the targets read (a length byte, then the bytes): the reader takes the
// length byte modulo max + 1, so the writer refuses a longer text rather than make a seed that
// reads as something else.
constexpr unsigned kTreeNameMax = 12;     // fuzz_tree: a name before the long tail ("LumTask.exe")
constexpr unsigned kTreeContentMax = 48;  // fuzz_tree: a file's bytes
constexpr unsigned kImageTextMax = 40;    // fuzz_latest_image: the text of a name
constexpr unsigned kFormatTextMax = 40;   // fuzz_format: a text argument
constexpr unsigned kSerialTextMax = 248;  // fuzz_serial_name: the rest, between "K3_" and ".sys"

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  bool empty() const { return n_ == 0; }
  size_t left() const { return n_; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  bool Bool() { return (Byte() & 1) != 0; }
  // 0 .. n-1 from one byte (n <= 256).
  unsigned Below(unsigned n) { return n == 0 ? 0 : Byte() % n; }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  // A length byte (at most max), then that many bytes.
  std::string Text(unsigned max) {
    const unsigned len = Below(max + 1);
    std::string s;
    for (unsigned i = 0; i < len && n_ > 0; ++i) s += char(Byte());
    return s;
  }
  // Everything that is left.
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

class InputWriter {
 public:
  InputWriter& Byte(unsigned v) { b_.push_back(uint8_t(v)); return *this; }
  InputWriter& Bool(bool v) { return Byte(v ? 1 : 0); }
  InputWriter& U16(unsigned v) { return Byte(v & 0xFF).Byte((v >> 8) & 0xFF); }
  InputWriter& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  InputWriter& Text(const std::string& s, unsigned max) {
    Fits(s, max);
    Byte(unsigned(s.size()));
    for (char c : s) Byte(uint8_t(c));
    return *this;
  }
  InputWriter& Rest(const std::string& s) { for (char c : s) Byte(uint8_t(c)); return *this; }
  // A rest the target refuses when longer than max.
  InputWriter& Rest(const std::string& s, unsigned max) { Fits(s, max); return Rest(s); }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  static void Fits(const std::string& s, unsigned max) {
    if (s.size() <= max) return;
    std::fprintf(stderr, "seed text of %zu bytes, the target reads at most %u: \"%s\"\n", s.size(), max, s.c_str());
    std::abort();
  }
  std::vector<uint8_t> b_;
};

// One UTF-16 unit per input byte, except 0xFF, which takes the next two bytes as a unit of its
// own choosing (low byte first): names are mostly ASCII and Latin-1, and any unit is reachable.
inline std::u16string WideFromBytes(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = uint8_t(bytes[i]);
    if (b == 0xFF && i + 2 < bytes.size()) {
      out += char16_t(uint8_t(bytes[i + 1]) | uint8_t(bytes[i + 2]) << 8);
      i += 2;
    } else {
      out += char16_t(b);
    }
  }
  return out;
}

// What a name of the device's file system may hold: no control characters, separators, wild
// cards, the characters the device refuses, or halves of a surrogate pair (a host name is
// UTF-8); not empty, not "." or "..", not ending in a dot or a space (the device drops them),
// at most 255 units.
inline bool DeviceName(const std::u16string& name) {
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  if (name.back() == u'.' || name.back() == u' ') return false;
  for (const char16_t c : name) {
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    switch (c) {
      case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
        return false;
      default: break;
    }
  }
  return true;
}

// Names the device takes as one: equal but for case, as its file system folds it.
inline bool SameName(std::u16string_view a, std::u16string_view b) { return sim::SameName(a, b); }

inline std::u16string Folded(std::u16string s) {
  sim::FoldNameInPlace(s);
  return s;
}

}  // namespace fuzz_support
