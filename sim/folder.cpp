/*
 * Loads a simulated device from a folder and saves it back: settings from device.toml, a file
 * system under fs/ and a NAND image. For loading, the TOML text is scanned for characters the
 * parser cannot take, then parsed, then handed table by table to small readers that fill a copy of
 * the config. The readers report bad values by throwing Fail, which ParseDeviceToml catches and
 * turns into a false return with a message. OpenDeviceFolder checks the folder's parts, builds the
 * Device from the config and opens the image last. DeviceTomlText goes the other way and writes a
 * commented settings file, which SaveDeviceFolder puts into a folder that has none.
 */
#include "sim/folder.h"

#include <toml++/toml.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/nand.h"

namespace sim {

namespace {

// Must be upper case, since Drivers upper-cases a name before it compares. The error text there
// spells out the same names by hand, so a new entry has to be added in both places.
constexpr const char* kKnownDrivers[] = {"DSK1:", "PWR1:", "PCD1:", "BRL1:"};
constexpr int64_t kMaxCopyChunk = 1 << 30;  // 1 GiB; the copy buffer is one chunk

// Carries the finished message from a reader up to the catch in ParseDeviceToml. It is not a
// std::exception, so a reader called from elsewhere needs a handler for this very type.
struct Fail {
  std::string message;
};

// Being noreturn, it can end a function that returns a value, as in OrderFrom, without a dummy
// return after it.
[[noreturn]] void Throw(const std::string& table, const std::string& rest) {
  throw Fail{"device.toml: [" + table + "] " + rest};
}

// Both bounds are inclusive and are tested on the 64-bit value, before the caller narrows it. So
// boot_key = 300 is refused as not between 0 and 255, where a bare cast to uint8_t would have
// stored 44.
int64_t Integer(const std::string& table, const std::string& key, const toml::node& v, int64_t lo, int64_t hi) {
  if (!v.is_integer()) Throw(table, key + " must be an integer");
  const int64_t n = v.as_integer()->get();
  if (n < lo || n > hi)
    Throw(table, key + " must be between " + std::to_string(lo) + " and " + std::to_string(hi) + " (is " +
                     std::to_string(n) + ")");
  return n;
}

bool Bool(const std::string& table, const std::string& key, const toml::node& v) {
  if (!v.is_boolean()) Throw(table, key + " must be true or false");
  return v.as_boolean()->get();
}

std::string String(const std::string& table, const std::string& key, const toml::node& v) {
  if (!v.is_string()) Throw(table, key + " must be a string");
  return v.as_string()->get();
}

// Keeps the order and any duplicates of the array; an empty array gives an empty list. Numbers are
// compared as signed 64-bit values first, so the cast to uint32_t at the end cannot change one.
std::vector<uint32_t> Blocks(const std::string& key, const toml::node& v, uint32_t blocks) {
  if (!v.is_array()) Throw("nand", key + " must be an array of block numbers");
  std::vector<uint32_t> out;
  for (const toml::node& e : *v.as_array()) {
    if (!e.is_integer()) Throw("nand", key + " must be an array of block numbers");
    const int64_t n = e.as_integer()->get();
    if (n < 0)
      Throw("nand", key + ": " + std::to_string(n) + " is no block number; blocks are numbered from 0");
    if (n >= int64_t(blocks))
      Throw("nand", key + ": block " + std::to_string(n) + " is not on a chip of " + std::to_string(blocks) +
                        " blocks (0 to " + std::to_string(blocks - 1) + ")");
    out.push_back(uint32_t(n));
  }
  return out;
}

// [nand] status = { 7 = 0x1, 9 = 0x4 }: block numbers as keys, status bits as values.
std::map<uint32_t, uint32_t> StatusBits(const toml::node& v, uint32_t blocks) {
  if (!v.is_table()) Throw("nand", "status must be a table of block = bits, e.g. { 7 = 0x1, 9 = 0x4 }");
  std::map<uint32_t, uint32_t> out;
  for (const auto& [k, bits] : *v.as_table()) {
    const std::string key(k.str());
    uint32_t block = 0;
    // Five digits are enough for 65535, the last block of the largest chip, and keep std::stoul
    // from throwing on an overlong number. Signs, blanks and hex keys fail the digit test.
    const bool digits = !key.empty() && key.size() <= 5 &&
                        key.find_first_not_of("0123456789") == std::string::npos;
    if (digits) block = uint32_t(std::stoul(key));
    if (!digits || block >= blocks)
      Throw("nand", "status key '" + key + "' must be a block number below blocks (" + std::to_string(blocks) + ")");
    // TOML refuses the same key twice, but 7 and 07 are different keys to it and both give block 7
    // here.
    if (out.count(block) != 0) Throw("nand", "status names block " + std::to_string(block) + " twice");
    out[block] = uint32_t(Integer("nand", "status of block " + key, bits, 0, 0xFFFFFFFF));
  }
  return out;
}

// The year limits are those of a Windows SYSTEMTIME. The month is tested before it serves as an
// index into days. February stands there with 29 and is cut to 28 outside leap years: 2000 is
// divisible by 400 and keeps 29, while 1900 gets 28.
bool ValidTime(const LocalTime& t) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12) return false;
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  const int dim = t.month == 2 && !leap ? 28 : days[t.month - 1];
  return t.day >= 1 && t.day <= dim && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 59;
}

// Takes either a bare TOML date-time or a quoted string; a TOML date or time alone is refused.
// Fractions of a second in a date-time are dropped. Both forms then pass through ValidTime, since
// the string form is checked for its shape alone until then.
LocalTime Time(const toml::node& v) {
  LocalTime t;
  if (v.is_date_time()) {
    const toml::date_time dt = v.as_date_time()->get();
    if (dt.offset) Throw("clock", "time must be a local time (no offset)");
    t = {dt.date.year, dt.date.month, dt.date.day, dt.time.hour, dt.time.minute, dt.time.second};
  } else if (v.is_string()) {
    const std::string s = v.as_string()->get();
    char tail = 0;
    // Six conversions mean the whole string was used: anything left over goes into tail and makes
    // the count seven. The length test alone would not do, as "2021-3-03 07:09:000" also has 19
    // characters; its last 0 lands in tail, so it is refused.
    if (s.size() != 19 || std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &t.year, &t.month, &t.day, &t.hour,
                                      &t.minute, &t.second, &tail) != 6)
      Throw("clock", "time must read \"YYYY-MM-DD HH:MM:SS\" (is \"" + s + "\")");
  } else {
    Throw("clock", "time must be a string \"YYYY-MM-DD HH:MM:SS\"");
  }
  if (!ValidTime(t)) Throw("clock", "time is not a valid date and time");
  return t;
}

// The reference points into the parsed tree, so it is valid while the parse result lives. This
// catches a plain value under a table's name, such as nand = 3.
const toml::table& Table(const std::string& name, const toml::node& v) {
  if (!v.is_table()) throw Fail{"device.toml: " + name + " must be a table ([" + name + "])"};
  return *v.as_table();
}

// Changes just the settings whose keys are present; the rest keep what the caller's config held.
// The other table readers work the same way.
void Nand(const toml::table& t, NandConfig* n) {
  // blocks first: the block lists are checked against it
  if (const toml::node* b = t.get("blocks")) n->blocks = uint32_t(Integer("nand", "blocks", *b, 7, 65536));
  // toml++ walks a table in key order, in which bad comes before blocks. Without the separate read
  // above, the bad list would be checked against the old chip size.
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "blocks") continue;
    if (key == "bad") n->bad = Blocks(key, v, n->blocks);
    else if (key == "reserved") n->reserved = Blocks(key, v, n->blocks);
    else if (key == "status") n->status = StatusBits(v, n->blocks);
    else if (key == "eboot_update") {
      // Booleans are stored as 1 or 0, so the config holds a number whichever form was used, and
      // DeviceTomlText writes it back as a number.
      if (v.is_boolean()) n->eboot_update = v.as_boolean()->get() ? 1 : 0;
      else if (v.is_integer()) n->eboot_update = uint32_t(Integer("nand", key, v, 0, 0xFFFFFFFF));
      else Throw("nand", key + " must be an integer or true/false");
    } else if (key == "strict_flags") n->strict_flags = Bool("nand", key, v);
    else Throw("nand", "unknown key '" + key + "'");
  }
}

void Power(const toml::table& t, DeviceConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "boot_key") c->boot_key = uint8_t(Integer("power", key, v, 0, 255));
    else Throw("power", "unknown key '" + key + "'");
  }
}

void Storage(const toml::table& t, DeviceConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "partition_name" || key == "file_system") {
      // The length is measured in UTF-16 units after the conversion, not in bytes of the file: a
      // character beyond U+FFFF counts as two. The limit leaves room for a terminating null in an
      // array of PARTITIONNAMESIZE.
      const std::u16string s = FromUtf8(String("storage", key, v));
      if (s.size() > PARTITIONNAMESIZE - 1)
        Throw("storage", key + " must have at most " + std::to_string(PARTITIONNAMESIZE - 1) + " characters");
      (key == "partition_name" ? c->partition_name : c->file_system) = s;
    } else if (key == "sectors") {
      // TOML integers are signed 64-bit, so INT64_MAX is the largest value the file can express
      // although the field is unsigned.
      c->sectors = uint64_t(Integer("storage", key, v, 0, INT64_MAX));
    } else {
      Throw("storage", "unknown key '" + key + "'");
    }
  }
}

void Clock(const toml::table& t, DeviceConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "time") c->time = Time(v);
    else if (key == "virtual_sleep") c->virtual_sleep = Bool("clock", key, v);
    else Throw("clock", "unknown key '" + key + "'");
  }
}

// Used in both directions, by OrderName for writing and OrderFrom for reading, so the two cannot
// drift apart. A new order needs a row here and its name in the error text of OrderFrom.
constexpr std::pair<Order, const char*> kOrders[] = {
    {Order::AsStored, "as-stored"}, {Order::Sorted, "sorted"}, {Order::Reversed, "reversed"}, {Order::Shuffled, "shuffled"}};

const char* OrderName(Order order) {
  for (const auto& [o, name] : kOrders)
    if (o == order) return name;
  // An order without a row is written under a name that OrderFrom accepts, so the text can still
  // be read.
  return "as-stored";
}

// The match is exact, including case: "Sorted" is refused.
Order OrderFrom(const std::string& text) {
  for (const auto& [o, name] : kOrders)
    if (text == name) return o;
  Throw("filesystem", "order must be \"as-stored\", \"sorted\", \"reversed\" or \"shuffled\" (is \"" + text + "\")");
}

void FileSystem(const toml::table& t, DeviceConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "copy_chunk") c->copy_chunk = uint32_t(Integer("filesystem", key, v, 1, kMaxCopyChunk));
    else if (key == "copy_reports_start") c->copy_reports_start = Bool("filesystem", key, v);
    else if (key == "order") c->order = OrderFrom(String("filesystem", key, v));
    else if (key == "order_seed") c->order_seed = uint32_t(Integer("filesystem", key, v, 0, 0xFFFFFFFF));
    else Throw("filesystem", "unknown key '" + key + "'");
  }
}

void Drivers(const toml::table& t, DeviceConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key != "absent") Throw("drivers", "unknown key '" + key + "'");
    if (!v.is_array()) Throw("drivers", "absent must be an array of device names");
    // The list in the file replaces the one already in the config instead of adding to it; absent
    // = [] therefore makes all drivers present again.
    c->absent.clear();
    for (const toml::node& e : *v.as_array()) {
      if (!e.is_string()) Throw("drivers", "absent must be an array of device names");
      std::string name = e.as_string()->get();
      // Lets the file say "pwr1:" for PWR1:. The upper-cased form is what gets stored, while the
      // error below quotes the spelling from the file.
      for (auto& ch : name)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
      bool known = false;
      for (const char* d : kKnownDrivers) known = known || name == d;
      if (!known) Throw("drivers", "absent names an unknown device \"" + e.as_string()->get() + "\" (DSK1:, PWR1:, PCD1:, BRL1:)");
      c->absent.push_back(name);
    }
  }
}

// [faults] fail = ["nand-write:17"], power_cut = 120: what fails at every boot of the device.
void Faults(const toml::table& t, DeviceConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "power_cut") {
      c->power_cut = uint64_t(Integer("faults", key, v, 0, INT64_MAX));
    } else if (key == "fail") {
      if (!v.is_array()) Throw("faults", "fail must be an array of \"KIND:K\" strings, e.g. [\"nand-write:17\"]");
      // As with absent, a given list replaces the one in the config. Order and duplicates are
      // kept.
      c->fail.clear();
      for (const toml::node& e : *v.as_array()) {
        if (!e.is_string()) Throw("faults", "fail must be an array of \"KIND:K\" strings, e.g. [\"nand-write:17\"]");
        std::pair<Fault, uint64_t> f;
        std::string why;
        // ParseFaultSpec explains a refusal in why; the prefix added here tells the user which key
        // it came from.
        if (!ParseFaultSpec(e.as_string()->get(), &f, &why)) Throw("faults", "fail: " + why);
        c->fail.push_back(f);
      }
    } else {
      Throw("faults", "unknown key '" + key + "'");
    }
  }
}

// Escapes keep the file ASCII: the reader cannot take some characters as they are.
std::string Quote(const std::string& s) {
  const std::u16string w = FromUtf8(s);
  std::string out = "\"";
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t c = w[i];
    // Joins a surrogate pair into one code point and steps over its second half. For D83D DE00:
    // 0x3D << 10 is 0xF400, plus 0x10000 is 0x1F400, plus 0x200 gives U+1F600, written as
    // \U0001F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(w[++i]) - 0xDC00);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c >= 0x7F) {
      // The longest escape is \U with eight digits, 11 bytes with the null.
      char b[16];
      std::snprintf(b, sizeof b, c > 0xFFFF ? "\\U%08X" : "\\u%04X", c);
      out += b;
    } else out += char(c);
  }
  return out + "\"";
}

// Blocks 3 and 9 become [3, 9]; no blocks give [], which Blocks reads back as an empty list.
std::string List(const std::vector<uint32_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// The text is longer than the opening brace once an entry has been written, and that decides on
// the comma. Bits 1 for block 7 and 4 for block 9 give { 7 = 0x1, 9 = 0x4 }, the form StatusBits
// reads; an empty map gives {}.
std::string StatusTable(const std::map<uint32_t, uint32_t>& m) {
  std::string out = "{";
  for (const auto& [block, bits] : m) {
    char b[32];
    std::snprintf(b, sizeof b, "%s %u = 0x%X", out.size() > 1 ? "," : "", block, bits);
    out += b;
  }
  return out + (m.empty() ? "}" : " }");
}

// toml++ 3.3 runs into __builtin_unreachable when it asks whether a non-ASCII character c is a
// blank and (c - 0xA0) / 0x3FA, the place of c in its table, is 0, 11 or 63: U+00A1-U+0499,
// U+2C5E-U+3057 but U+3000, U+FB26-U+FEFE. It asks that of text outside strings, and also past
// a quote when it reads on through a bad value, so such a character is refused wherever it
// stands; in a string the escape \uXXXX still gives it.
bool Unsafe(char16_t c) {
  // The first test also keeps the subtraction below from wrapping. U+00E9 gives 73 / 1018 = 0 and
  // is refused; U+20AC gives 8204 / 1018 = 8 and passes.
  if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) return false;
  const unsigned place = (c - 0xA0u) / 0x3FAu;
  return place == 0 || place == 11 || place == 63;
}

// The place of the character text[at] starts, in lines and characters as FromUtf8 reads them.
std::string UnsafeAt(const std::string& text, size_t at, char16_t c) {
  size_t line = 1, start = 0;
  while (const void* nl = std::memchr(text.data() + start, '\n', at - start)) {
    ++line;
    start = size_t(static_cast<const char*>(nl) - text.data()) + 1;
  }
  size_t column = 1;
  // Low surrogates are not counted, so a pair moves the column by one. Only the part of the line
  // before the character is decoded.
  for (const char16_t u : FromUtf8(text.substr(start, at - start))) column += u < 0xDC00 || u > 0xDFFF;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", unsigned(c));
  return "device.toml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": U+" + hex +
         " cannot be read here; in a string write it as \\u" + hex;
}

// Empty when the text is safe to read. Every such character takes two or three bytes, the first
// from 0xC2 to 0xEF, where FromUtf8 always starts a character: only those are decoded, found 32
// bytes at a time, since the fuzz build hooks each comparison made here.
std::string UnsafeCharacter(const std::string& text) {
  static_assert(std::endian::native == std::endian::little, "byte k of a word is text[i + k]");
  // The top bit of each byte in a word. ASCII bytes have it clear, and bytes of longer UTF-8
  // sequences have it set.
  constexpr uint64_t kHigh = 0x8080808080808080u;
  uint64_t w[4];  // outside the loop: under AddressSanitizer each scope of it costs
  for (size_t i = 0; i < text.size(); i += sizeof w) {
    if (const size_t n = text.size() - i; n >= sizeof w) {
      std::memcpy(w, text.data() + i, sizeof w);
    } else {
      // The last piece may be shorter than 32 bytes. Filling up with zeros avoids reading past the
      // end of the text, and a zero byte has no top bit, so the padding is never taken for a
      // character.
      std::memset(w, 0, sizeof w);
      std::memcpy(w, text.data() + i, n);
    }
    // Plain ASCII, the usual case, is passed over 32 bytes at a time by this single test.
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) == 0) continue;
    for (size_t j = 0; j < 4; ++j) {
      // Each round clears the lowest set bit, so bytes are visited in text order and the first
      // offending character is the one reported. A lowest bit at position 23 means byte 23 / 8 = 2
      // of the word.
      for (uint64_t high = w[j] & kHigh; high != 0; high &= high - 1) {
        const size_t k = i + 8 * j + size_t(std::countr_zero(high)) / 8;
        const auto b = uint8_t(text[k]);
        // Skips continuation bytes, 0x80 to 0xBF, and the first bytes of four-byte characters,
        // which lie above U+FFFF and so outside the ranges Unsafe refuses.
        if (b < 0xC2 || b > 0xEF) continue;
        // Three bytes hold any character that starts with a byte up to 0xEF, and substr takes
        // fewer at the end of the text. A shorter character may bring its neighbours along, so
        // just the first unit is looked at.
        const char16_t c = FromUtf8(text.substr(k, 3))[0];
        if (Unsafe(c)) return UnsafeAt(text, k, c);
      }
    }
  }
  return {};
}

}  // namespace

// *out is input as well as output: it supplies the value of each setting the text does not
// mention. On failure it is left as it was, false is returned and the reason goes to *error, which
// may be null.
bool ParseDeviceToml(const std::string& text, DeviceConfig* out, std::string* error) {
  auto refuse = [&](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
  };
  // Has to run before toml::parse, which could otherwise reach the undefined behaviour described
  // at Unsafe.
  if (std::string why = UnsafeCharacter(text); !why.empty()) return refuse(std::move(why));
  // toml++ reports a syntax error without an exception (TOML_EXCEPTIONS=0): most text the fuzz
  // target reads has one, and under AddressSanitizer a throw is dear. No source path: the
  // messages do not show it, and every node would take a reference to it.
  const toml::parse_result parsed = toml::parse(std::string_view(text));
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    std::ostringstream m;
    m << "device.toml: line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
      << e.description();
    return refuse(m.str());
  }
  // The readers fill a copy, since one may throw after earlier tables were already applied. *out
  // is assigned once everything has passed.
  DeviceConfig c = *out;
  try {
    for (const auto& [k, v] : parsed.table()) {
      const std::string name(k.str());
      if (name == "nand") Nand(Table(name, v), &c.nand);
      else if (name == "power") Power(Table(name, v), &c);
      else if (name == "storage") Storage(Table(name, v), &c);
      else if (name == "clock") Clock(Table(name, v), &c);
      else if (name == "filesystem") FileSystem(Table(name, v), &c);
      else if (name == "drivers") Drivers(Table(name, v), &c);
      else if (name == "faults") Faults(Table(name, v), &c);
      else if (v.is_table()) throw Fail{"device.toml: unknown table [" + name + "]"};
      else throw Fail{"device.toml: unknown key '" + name + "' (keys belong in a table such as [nand])"};
    }
    // A block list given before a smaller chip size in another order is checked again here.
    std::vector<uint32_t> named = c.nand.bad;
    // Gathers the blocks of all three settings for one check. If the caller's config came in with
    // 900 in bad and the text says just blocks = 512, Nand never looks at the old list; the loop
    // below refuses block 900 as not within 0 to 511.
    named.insert(named.end(), c.nand.reserved.begin(), c.nand.reserved.end());
    for (const auto& [b, bits] : c.nand.status) named.push_back(b);
    for (const uint32_t b : named)
      if (b >= c.nand.blocks)
        throw Fail{"device.toml: [nand] block " + std::to_string(b) + " is not on a chip of " +
                   std::to_string(c.nand.blocks) + " blocks (0 to " + std::to_string(c.nand.blocks - 1) + ")"};
  } catch (const Fail& f) {
    return refuse(f.message);
  }
  *out = std::move(c);
  return true;
}

// Writes the keys the readers know, so the result also serves as a template to edit. A copy_chunk
// of 0 is written as 1, because FileSystem refuses 0. A key added to a reader should be added here
// too, or its value is lost on saving.
std::string DeviceTomlText(const DeviceConfig& c) {
  std::ostringstream o;
  // boot_key is converted to unsigned because a stream prints a uint8_t as a character, not as a
  // number. The names pass through Quote, which leaves nothing in them for UnsafeCharacter to
  // refuse.
  o << "# A simulated device: the hardware behind fs/ (its file system) and nand.img (its raw NAND).\n\n"
    << "[nand]\n"
    << "# chip size in blocks of 64 pages (7 to 65536)\n"
    << "blocks = " << c.nand.blocks << "\n"
    << "# factory-bad blocks: spare byte 5 of their first page is 0, status 0x2\n"
    << "bad = " << List(c.nand.bad) << "\n"
    << "# blocks reported reserved, status 0x8\n"
    << "reserved = " << List(c.nand.reserved) << "\n"
    << "# further status bits a block reports, ORed into bad and reserved: block = bits, e.g.\n"
    << "# { 7 = 0x1, 9 = 0x4 }. The OS image writer skips a block only on 0x2 or 0x8; a 0x2 given\n"
    << "# here is a bad block without the factory mark, which the boot loader writer does not see\n"
    << "status = " << StatusTable(c.nand.status) << "\n"
    << "# answer to IOCTL_FMD_GET_EBOOT_UPDATE: 0 refuses a boot loader update\n"
    << "eboot_update = " << c.nand.eboot_update << "\n"
    << "# an erase or write of a region whose write flag is off fails\n"
    << "strict_flags = " << (c.nand.strict_flags ? "true" : "false") << "\n\n"
    << "[power]\n"
    << "# boot key status byte of PWR1: (16 = 0x10 starts the function test program)\n"
    << "boot_key = " << unsigned(c.boot_key) << "\n\n"
    << "[storage]\n"
    << "# first partition of the store DSK1:\n"
    << "partition_name = " << Quote(ToUtf8(c.partition_name)) << "\n"
    << "file_system = " << Quote(ToUtf8(c.file_system)) << "\n"
    << "sectors = " << c.sectors << "\n\n"
    << "[clock]\n"
    << "# fixed local time \"YYYY-MM-DD HH:MM:SS\"; without it the host's clock runs\n";
  // An unset time is written as a commented example, so reading the file back into a default
  // config does not set a fixed clock.
  if (c.time) {
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.time->year, c.time->month, c.time->day,
                  c.time->hour, c.time->minute, c.time->second);
    o << "time = \"" << b << "\"\n";
  } else {
    o << "# time = \"2021-03-03 07:09:00\"\n";
  }
  o << "# true: a sleep advances the clock at once instead of waiting\n"
    << "virtual_sleep = " << (c.virtual_sleep ? "true" : "false") << "\n\n"
    << "[filesystem]\n"
    << "# CopyFileEx copies and reports progress in chunks of this many bytes (1 to " << kMaxCopyChunk << ")\n"
    << "copy_chunk = " << (c.copy_chunk == 0 ? 1 : c.copy_chunk) << "\n"
    << "# true: CopyFileEx reports 0 bytes as each file starts; false: its first report follows the first chunk\n"
    << "copy_reports_start = " << (c.copy_reports_start ? "true" : "false") << "\n"
    << "# the order in which a search returns a folder's entries: \"as-stored\" (as the host keeps\n"
    << "# them), \"sorted\", \"reversed\" or \"shuffled\" (by order_seed, the same at every boot)\n"
    << "order = \"" << OrderName(c.order) << "\"\n"
    << "order_seed = " << c.order_seed << "\n\n"
    << "[drivers]\n"
    << "# drivers that cannot be opened, e.g. [\"PWR1:\"]\n"
    << "absent = [";
  for (size_t i = 0; i < c.absent.size(); ++i) o << (i ? ", " : "") << Quote(c.absent[i]);
  o << "]\n\n"
    << "[faults]\n"
    << "# calls that fail at every boot, as \"KIND:K\" (the K-th call of that kind fails), e.g.\n"
    << "# [\"nand-write:17\"]; `tesk sweep faults` lists the kinds and prints such faults\n"
    << "fail = [";
  for (size_t i = 0; i < c.fail.size(); ++i)
    o << (i ? ", " : "") << Quote(FaultSpecText(c.fail[i].first, c.fail[i].second));
  o << "]\n"
    << "# the power goes off before operation K of any kind, at every boot (0: never)\n"
    << "power_cut = " << c.power_cut << "\n";
  return o.str();
}

// Returns an empty string when the file is regular or absent, so callers test for existence
// themselves. Links are followed, hence a link to a regular file passes. The check comes before
// opening because, for instance, opening a fifo to read can wait for a writer without end.
std::string NotAFile(const std::filesystem::path& file) {
  using std::filesystem::file_type;
  std::error_code ec;
  const file_type t = std::filesystem::status(file, ec).type();
  if (t == file_type::regular || t == file_type::not_found) return {};
  const char* kind = t == file_type::directory                            ? "a folder"
                     : t == file_type::fifo                               ? "a fifo"
                     : t == file_type::socket                             ? "a socket"
                     : t == file_type::block || t == file_type::character ? "a device node"
                                                                          : "no regular file";
  return file.string() + " is " + kind + ": it must be a regular file (or a link to one)";
}

// Returns null on failure, with the reason in *error unless that is null. Parts are checked before
// use, so the message names the first thing that is wrong with the folder.
std::unique_ptr<Device> OpenDeviceFolder(const std::filesystem::path& dir, std::string* error, ImageMode mode,
                                         const std::function<void(DeviceConfig&)>& adjust) {
  auto fail = [&](const std::string& m) {
    if (error != nullptr) *error = m;
    return nullptr;
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return fail(std::filesystem::exists(dir, ec) ? dir.string() + " is not a folder"
                                                 : "device folder " + dir.string() + " does not exist");
  const std::filesystem::path toml = dir / "device.toml";
  if (!std::filesystem::exists(toml, ec)) return fail(toml.string() + " is missing");
  if (const std::string why = NotAFile(toml); !why.empty()) return fail(why);
  const std::filesystem::path fs = dir / "fs";
  if (!std::filesystem::is_directory(fs, ec))
    return fail(std::filesystem::exists(fs, ec)
                    ? fs.string() + " is not a folder: it must be the device's file system folder (`tesk init` makes one)"
                    : fs.string() + " is missing (the device's file system folder; `tesk init` makes one)");
  std::ifstream in(toml, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened. An empty file is no error: copying nothing sets the
  // fail bit of text, not of in, and the empty text then parses to the default config.
  if (!in.good() && !in.eof()) return fail("cannot read " + toml.string());
  DeviceConfig config;
  std::string why;
  if (!ParseDeviceToml(text.str(), &config, &why)) return fail(why);
  // Lets the caller override settings from the file. It must run before the Device is built, as
  // the config is moved into it; the range checks of ParseDeviceToml are already over by then.
  if (adjust) adjust(config);
  auto device = std::make_unique<Device>(std::move(config), fs);
  const std::filesystem::path img = dir / "nand.img";
  // Taken for an erased chip, a lost image would turn the next boot into a factory-fresh one.
  if (!std::filesystem::exists(img, ec)) {
    std::filesystem::path work = img;
    // += extends the file name to nand.img.tmp, where /= would have added a path component below
    // nand.img.
    work += ".tmp";
    if (std::filesystem::exists(work, ec))
      return fail(img.string() + " is missing, and " + work.filename().string() +
                  " beside it is what an interrupted `tesk init` left: run that `tesk init` again, which "
                  "removes it and makes the device anew");
    return fail(img.string() + " is missing: no NAND image (`tesk init` makes a device folder with one)");
  }
  if (const std::string notFile = NotAFile(img); !notFile.empty()) return fail(notFile);
  if (!device->nand().Open(img, mode, &why)) return fail(img.string() + ": " + why);
  return device;
}

// Writes the image last. If saving to a new folder stops earlier, there is no nand.img and
// OpenDeviceFolder refuses the folder instead of starting a half-saved device.
bool SaveDeviceFolder(const Device& device, const std::filesystem::path& dir, std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error != nullptr) *error = m;
    return false;
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot make " + dir.string() + ": " + ec.message());
  const std::filesystem::path toml = dir / "device.toml";
  // An existing device.toml is kept as it is, with any edits and comments made by hand, even when
  // the device's config differs from it.
  if (!std::filesystem::exists(toml, ec)) {
    std::ofstream out(toml, std::ios::binary | std::ios::trunc);
    out << DeviceTomlText(device.config());
    if (!out.good()) return fail("cannot write " + toml.string());
  }
  const std::filesystem::path fs = dir / "fs";
  // weakly_canonical also resolves a path whose last parts do not exist yet, as with a new folder.
  // When the result is the device's own root, the files are already in place and the copy is
  // skipped.
  const std::filesystem::path here = std::filesystem::weakly_canonical(fs, ec);
  if (here != device.fs_root()) {
    std::filesystem::create_directories(fs, ec);
    // Files of the same name are overwritten, but files that exist just in the target stay there:
    // this merges into fs/ and does not mirror the source.
    std::filesystem::copy(device.fs_root(), fs,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          ec);
    if (ec) return fail("cannot copy the file system to " + fs.string() + ": " + ec.message());
  }
  std::string why;
  if (!device.nand().Save(dir / "nand.img", &why)) return fail((dir / "nand.img").string() + ": " + why);
  return true;
}

}  // namespace sim
