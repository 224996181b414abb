// The device: its state, journal, fault plan, balance, clock and the installed instance.
#include <zlib.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sim/internal.h"

namespace sim {

// Frees the one large block kept for reuse. It is unpoisoned first, because free must be able to
// touch it. The pointer is cleared, so a second call does nothing; kept_large_size means nothing
// while the pointer is null.
void ReleaseKeptLarge(Device::Impl& I) {
  if (I.kept_large == nullptr) return;
  Unpoison(I.kept_large, I.kept_large_size);
  std::free(I.kept_large);
  I.kept_large = nullptr;
}

namespace {
// Not owned: Install sets it and the destructor of the installed device clears it, so it does not
// outlive its device.
Device* g_installed = nullptr;
DWORD g_noDeviceError = 0;  // last error while no device is installed
}  // namespace

// ---- text helpers --------------------------------------------------------------------------

void AppendUtf8(std::string& out, std::u16string_view s) {
  // Grows the string to the worst case once, writes through a plain pointer and trims at the end.
  // For "A" and U+00C4 that is 6 bytes reserved and 3 kept. What out held before stays.
  const size_t at = out.size();
  out.resize(at + 3 * s.size());  // a unit takes at most 3 bytes, a pair of them 4
  char* p = out.data() + at;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c < 0x80) {
      *p++ = char(c);
      continue;
    }
    // A high surrogate counts only with a low one right behind it: D801 DC00 gives 0x10000 + (1 <<
    // 10) + 0 = 0x10400. The bound on i + 1 keeps a high surrogate at the end from reading past
    // the text.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // lone surrogate
    }
    if (c < 0x800) {
      *p++ = char(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      *p++ = char(0xE0 | (c >> 12));
      *p++ = char(0x80 | ((c >> 6) & 0x3F));
    } else {
      *p++ = char(0xF0 | (c >> 18));
      *p++ = char(0x80 | ((c >> 12) & 0x3F));
      *p++ = char(0x80 | ((c >> 6) & 0x3F));
    }
    *p++ = char(0x80 | (c & 0x3F));
  }
  out.resize(size_t(p - out.data()));
}


std::string ToUtf8(const std::u16string& s) {
  std::string out;
  AppendUtf8(out, s);
  return out;
}

// One unit per byte is enough to reserve: a four-byte sequence gives two units, and a bad byte
// gives one.
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  AppendFromUtf8(out, s);
  return out;
}

// Never fails: a byte that starts no valid sequence becomes U+FFFD and decoding goes on at the
// next byte. A text that ends after E2 84 gives two U+FFFD, one for each byte.
void AppendFromUtf8(std::u16string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = uint8_t(s[i]);
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      // Checked before the loop, which stops as soon as good is false, so no byte beyond the end
      // is read.
      bool good = i + len <= s.size();
      uint32_t v = len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
      for (size_t k = 1; good && k < len; ++k) {
        const auto t = uint8_t(s[i + k]);
        if ((t & 0xC0) != 0x80) good = false;
        v = (v << 6) | (t & 0x3Fu);
      }
      // The smallest value each length may carry. It refuses overlong forms: C0 80 decodes to 0,
      // which is below 0x80, so both bytes are replaced.
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (good && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        c = v;
      } else {
        len = 1;  // skip one byte, replaced
      }
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += len;
  }
}

// Folds a to z only; U+00E4 stays as it is, so names that differ in the case of such a letter stay
// different.
std::u16string Upper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return out;
}

// The same folding for bytes. The set of absent devices is kept in this form, so "dsk1:" and
// "DSK1:" are one entry.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

#if defined(_WIN32)
std::u16string W(LPCWSTR s) {  // wchar_t there: the same UTF-16 units, another type
  std::u16string out;
  if (s != nullptr)
    for (; *s != 0; ++s) out += char16_t(*s);
  return out;
}
#else
// A null pointer becomes an empty string, so callers cannot tell the two apart afterwards.
std::u16string W(LPCWSTR s) { return s == nullptr ? std::u16string() : std::u16string(s); }
#endif

// The colon must come last and no separator may appear: "DSK1:" is a device name, "a:b" and
// "\x\DSK1:" are not.
bool IsDeviceName(std::u16string_view s) {
  return !s.empty() && s.back() == u':' && s.find_first_of(u"\\/") == std::u16string_view::npos;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// ---- journal -------------------------------------------------------------------------------

const char* KindName(EventKind k) {
  // AppendJson writes these names without escaping, so a new one must hold neither quotes nor
  // backslashes. There is no default label, which lets a compiler warn about a kind left out.
  switch (k) {
    case EventKind::DriverOpen: return "DriverOpen";
    case EventKind::DriverClose: return "DriverClose";
    case EventKind::Ioctl: return "Ioctl";
    case EventKind::FlashError: return "FlashError";
    case EventKind::Sound: return "Sound";
    case EventKind::ProgramStart: return "ProgramStart";
    case EventKind::Sleep: return "Sleep";
    case EventKind::Display: return "Display";
    case EventKind::DebugLog: return "DebugLog";
    case EventKind::StdOut: return "StdOut";
    case EventKind::PowerCut: return "PowerCut";
    case EventKind::Fault: return "Fault";
    case EventKind::FileOpen: return "FileOpen";
    case EventKind::FileClose: return "FileClose";
  }
  return "Unknown";
}

namespace {
// Characters JSON wants escaped, and 0x7F, which a terminal reading the journal would act on.
constexpr bool NeedsEscape(uint8_t c) { return c < 0x20 || c == '"' || c == '\\' || c == 0x7F; }

void JsonString(std::string& out, std::string_view s) {
  static const char* digits = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes that pass as they are (UTF-8 among them)
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = uint8_t(s[i]);
    if (!NeedsEscape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void AppendHex32(std::string& out, uint32_t v) {
  static const char* digits = "0123456789ABCDEF";
  char b[12] = {'"', '0', 'x'};
  // Highest digit first: the shift runs from 28 down to 0, filling b[3] to b[10] between the
  // prefix and the closing quote.
  for (int i = 0; i < 8; ++i) b[3 + i] = digits[(v >> (28 - 4 * i)) & 15];
  b[11] = '"';
  out.append(b, sizeof b);
}

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  // Sized exactly for two digits a byte and the two quotes; with n = 0 only the quotes are written
  // and p is not read.
  const size_t at = out.size();
  out.resize(at + 2 * n + 2);
  char* o = out.data() + at;
  *o++ = '"';
  for (size_t i = 0; i < n; ++i) {
    *o++ = digits[p[i] >> 4];
    *o++ = digits[p[i] & 15];
  }
  *o = '"';
}

#if defined(__x86_64__)
// zlib's CRC-32 of a page's data by carry-less multiplication, folding 64 bytes a step (the
// constants of the reflected polynomial 0xEDB88320): the journal sums every page an update
// writes, and zlib's tables take longer than the rest of the line.
#define TESK_CLMUL __attribute__((target("pclmul,sse4.1")))
TESK_CLMUL inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Carries a 16-byte remainder forward: each half is multiplied by its constant in k, and both
// products are xored into the data found at the new place. The constants in k fix how far it
// moves, so they must fit the caller's step.
TESK_CLMUL inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Needs len to be a multiple of 64 and at least 64: the first 64 bytes are loaded without a test,
// and a shorter tail would be left out of the sum.
TESK_CLMUL uint32_t FoldedCrc32(const uint8_t* buf, size_t len) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  // CRC-32 starts from all ones; xoring them into the first four bytes has the same effect. The
  // inversion at the return is the other half of that convention.
  __m128i x1 = _mm_xor_si128(Load(buf), _mm_cvtsi32_si128(int(~0u)));
  __m128i x2 = Load(buf + 16), x3 = Load(buf + 32), x4 = Load(buf + 48);
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  // Four remainders run side by side, each taking 16 of the 64 bytes. At len = 128 the loop runs
  // once, with at = 64.
  for (size_t at = 64; at + 64 <= len; at += 64) {
    x1 = Fold(x1, k, Load(buf + at));
    x2 = Fold(x2, k, Load(buf + at + 16));
    x3 = Fold(x3, k, Load(buf + at + 32));
    x4 = Fold(x4, k, Load(buf + at + 48));
  }
  // Now the four become one. They lie 16 bytes apart instead of 64, hence the other pair of
  // constants.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  // 128 bits to 64, then Barrett's reduction to 32.
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return ~uint32_t(_mm_extract_epi32(x1, 1));
}
#undef TESK_CLMUL
#endif

uint32_t PageDataCrc32(const uint8_t* data) {
  // FoldedCrc32 has no step for a tail, so a page size that breaks this must stop the build.
  static_assert(kPageData % 64 == 0);
#if defined(__x86_64__)
  // Asked on first use: __builtin_cpu_supports would probe the CPU at every program start.
  static const bool folded = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Both are needed: PCLMUL for the multiplication and SSE4.1 for the extract at the end of the
    // sum.
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
  }();
  if (folded) return FoldedCrc32(data, kPageData);
#endif
  // Gives the same number as the folded way, so a journal does not depend on the processor it was
  // written on.
  return uint32_t(crc32(0L, data, kPageData));
}
}  // namespace

// Appends one JSON object with its keys in fixed order. The text comes in as UTF-8 beside the
// event, so e.text is not looked at here; ToJson converts it first. In checksum mode a raw page on
// DSK1: gets page_data_crc32 and page_spare in place of input, and other events keep their bytes
// in full.
void AppendJson(std::string& out, const Event& e, JournalPages pages, std::string_view text) {
  out += "{\"kind\":\"";
  out += KindName(e.kind);  // plain letters
  out += "\",\"device\":";
  JsonString(out, e.device);
  out += ",\"code\":";
  AppendHex32(out, e.code);
  out += ",\"value\":";
  // A 64-bit number has at most 20 characters, so to_chars cannot run out of room and its error
  // code is not checked.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, e.value).ptr;
  out.append(digits, end);
  const std::span<const uint8_t> input = e.bytes();
  // The exact size matters: only a whole raw page has its data first and its spare bytes from
  // kPageData on.
  if (pages == JournalPages::Checksum && e.device == "DSK1:" && input.size() == kPageRaw) {
    // A full update moves megabytes of pages; the checksum still tells which data went where.
    out += ",\"page_data_crc32\":";
    AppendHex32(out, PageDataCrc32(input.data()));
    out += ",\"page_spare\":";
    AppendHex(out, input.data() + kPageData, kPageSpare);
  } else {
    out += ",\"input\":";
    AppendHex(out, input.data(), input.size());
  }
  out += ",\"text\":";
  JsonString(out, text);
  out += e.ok ? ",\"ok\":true,\"note\":" : ",\"ok\":false,\"note\":";
  JsonString(out, e.note);
  out += '}';
}

std::string ToJson(const Event& e, JournalPages pages) {
  std::string out;
  AppendJson(out, e, pages, ToUtf8(e.text));
  return out;
}

// ---- fault plan ----------------------------------------------------------------------------

void FaultPlan::FailNth(Fault kind, uint64_t n, bool persistent) { rules.push_back({kind, n, persistent}); }
void FaultPlan::FailBlock(uint32_t block) { bad_blocks.push_back(block); }
void FaultPlan::FailIoctl(const std::string& device, uint32_t code, uint64_t n) {
  ioctl_rules.push_back({device, code, n});
}
// Operations count from 1, and 0 stands for no cut, which is what Clear sets.
void FaultPlan::CutPowerBeforeNandOp(uint64_t n) { power_cut_at = n; }
void FaultPlan::CutPowerBeforeOp(uint64_t n) { power_cut_op = n; }
// Empties the plan only. The device's call counters go on, so a rule added afterwards still counts
// from the device's start: after 5 page writes, the next one is number 6.
void FaultPlan::Clear() {
  rules.clear();
  bad_blocks.clear();
  ioctl_rules.clear();
  power_cut_at = 0;
  power_cut_op = 0;
}

namespace {
struct FaultNaming {
  Fault kind;
  const char* name;
};
constexpr FaultNaming kFaultNames[] = {
    {Fault::NandRead, "nand-read"},       {Fault::NandWrite, "nand-write"},
    {Fault::NandErase, "nand-erase"},     {Fault::NandStatus, "nand-status"},
    {Fault::NandControl, "nand-control"}, {Fault::DriverOpen, "driver-open"},
    {Fault::DriverControl, "driver-control"}, {Fault::FileOpen, "file-open"},
    {Fault::FileRead, "file-read"},       {Fault::FileShortRead, "file-short-read"},
    {Fault::FileWrite, "file-write"},     {Fault::Delete, "delete"},
    {Fault::Rename, "rename"},            {Fault::Folder, "folder"},
    {Fault::Attributes, "attributes"},    {Fault::Find, "find"},
    {Fault::FindNext, "find-next"},       {Fault::Copy, "copy"},
    {Fault::Store, "store"},              {Fault::Alloc, "alloc"},
    {Fault::ProgramStart, "program-start"},
};
// Stops the build when a kind is added without a name. It compares counts only, so a kind listed
// twice would hide a missing one, which FaultName then calls "unknown".
static_assert(std::size(kFaultNames) == kFaultKinds.size());
}  // namespace

const char* FaultName(Fault kind) {
  for (const auto& n : kFaultNames)
    if (n.kind == kind) return n.name;
  return "unknown";
}

// The spelling must match exactly, case included; anything else gives nullopt.
std::optional<Fault> FaultFromName(std::string_view name) {
  for (const auto& n : kFaultNames)
    if (name == n.name) return n.kind;
  return std::nullopt;
}

// Reads KIND:K, as "nand-write:17" gives NandWrite and 17. *out is written only on success, and
// why may be null when the caller wants no message.
bool ParseFaultSpec(std::string_view text, std::pair<Fault, uint64_t>* out, std::string* why) {
  auto fail = [&](const std::string& m) {
    if (why != nullptr) *why = m;
    return false;
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return fail("\"" + std::string(text) + "\" is not KIND:K (e.g. nand-write:17)");
  const std::optional<Fault> kind = FaultFromName(text.substr(0, colon));
  if (!kind) {
    std::string names;
    for (const auto& n : kFaultNames) names += (names.empty() ? "" : ", ") + std::string(n.name);
    return fail("\"" + std::string(text.substr(0, colon)) + "\" is no kind of call; the kinds are " + names);
  }
  const std::string_view digits = text.substr(colon + 1);
  uint64_t k = 0;
  // With at most 18 digits k stays below 10^18, so the sum below cannot overflow 64 bits. An empty
  // number fails here, and 0 fails after the loop because calls count from 1.
  bool ok = !digits.empty() && digits.size() <= 18;
  for (const char c : digits) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) k = k * 10 + uint64_t(c - '0');
  }
  if (!ok || k == 0) return fail("\"" + std::string(text) + "\": K must be a call number from 1 on");
  *out = {*kind, k};
  return true;
}

// The reverse of ParseFaultSpec. RecordFault starts its notes in the same form, so a fault seen in
// the journal can be given back as a plan.
std::string FaultSpecText(Fault kind, uint64_t k) { return std::string(FaultName(kind)) + ":" + std::to_string(k); }

// ---- balance -------------------------------------------------------------------------------

std::string Balance::Describe() const {
  // Empty groups are left out and the others joined by "; ", for instance "handles: DSK1:; heap:
  // LocalAlloc 64".
  if (clean()) return "clean";
  std::string out;
  auto list = [&](const char* what, const std::vector<std::string>& v) {
    if (v.empty()) return;
    if (!out.empty()) out += "; ";
    out += what;
    out += ": ";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  };
  list("handles", handles);
  list("searches", searches);
  list("heap", heap);
  return out;
}

// ---- objects and handles -------------------------------------------------------------------

Object::~Object() {
  // A negative fd means that no host file is open; files is used only when there is one.
  if (fd >= 0) CloseHostFile(*files, fd);
}

// Empties the object for its next use through NewObject. The host file is closed first, while
// files still points at its owner. The kind is left, since NewObject sets it. A field added to
// Object must be reset here too, or a reused object would carry the old value.
void Object::Release() {
  if (fd >= 0) CloseHostFile(*files, fd);
  name.clear();
  files = nullptr;
  fd = -1;
  share_key.clear();
  rel.clear();
  access = share = 0;
  pos = 0;
  device.clear();
  driver = nullptr;
  entries.clear();
  names.clear();
  next = 0;
}

Device::Impl::Impl(Device& d, DeviceConfig c, fs::path r) : self(d), config(std::move(c)) {
  for (const auto& a : config.absent) absent.insert(UpperAscii(a));
  // 0 is raised to 1 here and in SetCopyChunk, so code that uses copy_chunk does not meet a 0.
  copy_chunk = config.copy_chunk == 0 ? 1 : config.copy_chunk;
  order = config.order;
  seed = config.order_seed;
  for (const auto& [kind, n] : config.fail) faults.FailNth(kind, n);
  faults.power_cut_op = config.power_cut;
  OpenFiles(r);
}

Device::Impl::~Impl() {
  handles.clear();  // closes host files
  // Blocks the program under test never freed; they are given back here, after balance() had its
  // chance to list them.
  for (auto& [p, n] : heap) std::free(p);
  heap.clear();
  sim::ReleaseKeptLarge(*this);
}

// Takes an emptied object from spare_objects before making a new one. Those come from Recycle,
// which has called Release, so only the kind has to be set.
std::unique_ptr<Object> Device::Impl::NewObject(ObjKind kind) {
  std::unique_ptr<Object> o;
  if (spare_objects.empty()) {
    o = std::make_unique<Object>();
  } else {
    o = std::move(spare_objects.back());
    spare_objects.pop_back();
  }
  o->kind = kind;
  return o;
}

// Handle values go up by 4 and are not given out again when one is closed, so a stale handle finds
// nothing instead of a newer object.
HANDLE Device::Impl::Add(std::unique_ptr<Object> o) {
  const uintptr_t v = next_handle;
  next_handle += 4;
  PutKept(handles, spare_entries, v, std::move(o));
  return reinterpret_cast<HANDLE>(v);
}

Object* Device::Impl::FindAny(HANDLE h) {
  auto it = handles.find(reinterpret_cast<uintptr_t>(h));
  return it == handles.end() ? nullptr : it->second.get();
}

// A handle of another kind is treated like an unknown one: both give null.
Object* Device::Impl::Find(HANDLE h, ObjKind kind) {
  Object* o = FindAny(h);
  return (o != nullptr && o->kind == kind) ? o : nullptr;
}

// Release comes before storing, so the host file closes now and not when the object is used again.
void Device::Impl::Recycle(std::unique_ptr<Object> o) {
  o->Release();
  Keep(spare_objects, std::move(o));
}

// extract takes the map's node out without freeing it. The object moves out to Recycle first, and
// the empty node goes to spare_entries, the store Add hands to PutKept. An unknown handle changes
// nothing.
void Device::Impl::Remove(HANDLE h) {
  auto entry = handles.extract(reinterpret_cast<uintptr_t>(h));
  if (entry.empty()) return;
  Recycle(std::move(entry.mapped()));
  Keep(spare_entries, std::move(entry));
}

// The gate for calls that need a running device. On null the last error is already
// ERROR_NOT_READY, kept in the global when no device is installed and in the device when its power
// is cut, so the caller has only to return its failure value.
Device::Impl* Live() {
  if (g_installed == nullptr) {
    g_noDeviceError = ERROR_NOT_READY;
    return nullptr;
  }
  auto& I = g_installed->impl();
  if (I.power_cut) {
    I.last_error = ERROR_NOT_READY;
    return nullptr;
  }
  return &I;
}

// Unlike Live it lets calls through after a power cut, so a program that is winding down can still
// give back what it holds and balance() does not count that as left over.
Device::Impl* LiveForRelease() {
  if (g_installed == nullptr) {
    g_noDeviceError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return &g_installed->impl();
}

void SetNoDeviceError(DWORD code) { g_noDeviceError = code; }
DWORD NoDeviceError() { return g_noDeviceError; }

// ---- clock ---------------------------------------------------------------------------------

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = unsigned(y - era * 400);
  // For 1970-01-01 the year is 1969 and the month index 10, so doy = 1532 / 5 + 1 - 1 = 306. With
  // yoe = 369, doe is 135080; 4 * 146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The reverse of DaysFromCivil. Day 0 gives doe = 135080, yoe = 369, doy = 306 and mp = 10, hence
// day 1, month 1 and, with the carry for January and February, year 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}
}  // namespace

// Takes the configured time, or the host's local time without one, adds the virtual milliseconds
// and splits the sum into fields again. Going through one count of milliseconds lets the added
// time carry over midnight, month and year.
SYSTEMTIME Now(const Device::Impl& I) {
  int64_t ms = 0;  // local time as milliseconds since 1970-01-01 00:00
  if (I.config.time) {
    const LocalTime& t = *I.config.time;
    ms = (DaysFromCivil(t.year, unsigned(t.month), unsigned(t.day)) * 86400 + t.hour * 3600 +
          t.minute * 60 + t.second) * 1000;
  } else {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    tm lt{};
    const time_t secs = time_t(now / 1000);
#if defined(_WIN32)
    localtime_s(&lt, &secs);
#else
    localtime_r(&secs, &lt);
#endif
    // The local fields are turned back into a count as if they were UTC, which puts the zone
    // offset into the number; localtime drops the milliseconds, so now % 1000 brings them back.
    ms = (DaysFromCivil(lt.tm_year + 1900, unsigned(lt.tm_mon + 1), unsigned(lt.tm_mday)) * 86400 +
          lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) * 1000 + now % 1000;
  }
  ms += I.virtual_ms;
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest: -1 ms gives day 0
  // and rest -1, put right to day -1 and 86399999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  SYSTEMTIME st{};
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  // Adding 11 keeps the sum positive for days before 1970: day 0 gives 11 % 7 = 4, and day -1
  // gives 10 % 7 = 3, a Wednesday.
  st.wDayOfWeek = WORD(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  st.wHour = WORD(rest / 3600000);
  st.wMinute = WORD(rest / 60000 % 60);
  st.wSecond = WORD(rest / 1000 % 60);
  st.wMilliseconds = WORD(rest % 1000);
  return st;
}

// ---- Device --------------------------------------------------------------------------------

Device::Device(DeviceConfig config, std::filesystem::path fs_root)
    : impl_(std::make_unique<Impl>(*this, std::move(config), std::move(fs_root))) {
  // The drivers take the device itself, so they are made only once impl_ is in place. The drivers
  // map holds plain pointers; nand and own_drivers own the objects and must keep them as long as
  // the map names them.
  Impl& I = *impl_;
  I.nand = std::make_unique<NandDriver>(*this, I.config.nand);
  I.drivers["DSK1:"] = I.nand.get();
  I.own_drivers.push_back(MakePowerDriver(*this));
  I.drivers["PWR1:"] = I.own_drivers.back().get();
  I.own_drivers.push_back(MakePeripheralDriver(*this));
  I.drivers["PCD1:"] = I.own_drivers.back().get();
  I.own_drivers.push_back(MakeBrailleDriver(*this));
  I.drivers["BRL1:"] = I.own_drivers.back().get();
}

// Without this, Live would go on handing out the state of a destroyed device.
Device::~Device() {
  if (g_installed == this) g_installed = nullptr;
}

const DeviceConfig& Device::config() const { return impl_->config; }
const std::filesystem::path& Device::fs_root() const { return impl_->root; }
const std::vector<Event>& Device::journal() const { return impl_->journal; }
// Drops the stored events but not the count that events_recorded returns.
void Device::ClearJournal() { impl_->journal.clear(); }
// With the journal off, events are still counted and shown to the observer; LogLines and LogText
// then find nothing new.
void Device::KeepJournal(bool keep) { impl_->keep_journal = keep; }
uint64_t Device::events_recorded() const { return impl_->events; }

std::vector<std::u16string> Device::LogLines() const {
  std::vector<std::u16string> out;
  for (const auto& e : impl_->journal)
    if (e.kind == EventKind::DebugLog) out.push_back(e.text);
  return out;
}

// Joins the debug texts as they are, with no separator added.
std::string Device::LogText() const {
  std::string out;
  for (const auto& e : impl_->journal)
    if (e.kind == EventKind::DebugLog) out += ToUtf8(e.text);
  return out;
}

Balance Device::balance() const {
  Balance b;
  for (const auto& [h, o] : impl_->handles) {
    // Partition searches count among the searches, not the handles.
    if (o->kind == ObjKind::Find || o->kind == ObjKind::Partition)
      b.searches.push_back(o->name);
    else
      b.handles.push_back(o->name);
  }
  for (const auto& [p, n] : impl_->heap) b.heap.push_back("LocalAlloc " + std::to_string(n));
  return b;
}

PowerState& Device::power() { return impl_->power; }
std::vector<uint8_t> Device::last_display() const { return impl_->last_display; }
NandDriver& Device::nand() { return *impl_->nand; }
const NandDriver& Device::nand() const { return *impl_->nand; }
FaultPlan& Device::faults() { return impl_->faults; }
bool Device::power_is_cut() const { return impl_->power_cut; }
const std::string& Device::host_failure() const { return impl_->host_failure; }

void Device::SetOrder(Order order, uint32_t seed) {
  impl_->order = order;
  impl_->seed = seed;
}

void Device::SetAbsent(const std::string& device, bool absent) {
  if (absent)
    impl_->absent.insert(UpperAscii(device));
  else
    impl_->absent.erase(UpperAscii(device));
}

void Device::SetCopyChunk(uint32_t bytes) { impl_->copy_chunk = bytes == 0 ? 1 : bytes; }
uint64_t Device::heap_in_use() const { return impl_->heap_in_use; }
uint64_t Device::heap_peak() const { return impl_->heap_peak; }
SYSTEMTIME Device::now() const { return Now(*impl_); }
// The kinds become a mask with one bit each, so a kind's number must stay below 64. An empty list
// means all kinds.
void Device::SetObserver(std::function<void(const Event&)> observer, std::initializer_list<EventKind> kinds) {
  impl_->observer = std::move(observer);
  impl_->observed = kinds.size() == 0 ? ~uint64_t{0} : 0;
  for (const EventKind k : kinds) impl_->observed |= uint64_t{1} << unsigned(k);
}
void Device::SetBeforeOperation(std::function<void()> hook) { impl_->before_operation = std::move(hook); }

uint64_t Device::fault_calls(Fault kind) const {
  return impl_->fault_calls[size_t(kind)];
}
uint64_t Device::faults_fired() const { return impl_->faults_fired; }
uint64_t Device::nand_operations() const { return impl_->nand_ops; }
uint64_t Device::operations() const { return impl_->ops; }

// After a power cut nothing more is counted or shown, except the cut's own event. The event is
// passed on as it is, so borrowed input bytes need no copy.
void Device::Impl::Tell(const Event& e) {
  if (power_cut && e.kind != EventKind::PowerCut) return;
  ++events;
  if (Observed(e.kind)) observer(e);
}

void Device::Record(Event e) {
  Impl& I = *impl_;
  // Without a journal the event goes straight to the observer and the copy of its input below is
  // saved.
  if (!I.keep_journal) return I.Tell(e);
  if (I.power_cut && e.kind != EventKind::PowerCut) return;
  ++I.events;
  if (e.input.empty() && !e.input_view.empty()) e.input.assign(e.input_view.begin(), e.input_view.end());
  e.input_view = {};  // the caller's buffer does not outlive the call
  I.journal.push_back(std::move(e));
  // e has been moved from, so the observer gets the stored event. The reference points into the
  // journal and may go stale with the next event, so an observer must not keep it.
  if (I.Observed(I.journal.back().kind)) I.observer(I.journal.back());
}

void Device::SetLastError(DWORD code) { impl_->last_error = code; }

// Asked before a NAND operation, which must not take place on false. With power_cut_at = 3 the
// first two pass and the third cuts the power; after that it refuses without counting.
bool Device::NandPowerOk() {
  Impl& I = *impl_;
  if (I.power_cut) return false;
  ++I.nand_ops;
  // At least, not equal: a number that has already passed when the plan is set cuts at the next
  // operation.
  if (I.faults.power_cut_at != 0 && I.nand_ops >= I.faults.power_cut_at) {
    I.CutPower(I.nand_ops, "before NAND operation " + std::to_string(I.nand_ops) +
                               (I.current_control.driver == nullptr ? std::string() : " (" + I.CurrentCall() + ")"));
    return false;
  }
  return true;
}

void Device::Impl::CutPower(uint64_t count, std::string note) {
  Event e = sim::NewEvent(EventKind::PowerCut);
  e.value = count;
  e.ok = false;
  e.note = std::move(note);
  // Set before Record, which still lets the PowerCut event itself through and drops what follows.
  power_cut = true;
  self.Record(std::move(e));
  last_error = ERROR_NOT_READY;
}

// Treats a failure of the host's own files as a power cut, so the run stops there and does not go
// on with wrong contents. host_failure keeps the reason, which tells this case from a planned cut.
void Device::Impl::CutByHost(int err, std::string call) {
  host_failure = call + ": " + std::strerror(err);
  CutPower(ops, "the host failed operation " + std::to_string(ops) + " (" + host_failure + ")");
}

bool Device::Impl::Decide(Fault kind, uint32_t block) {
  // Counted whether or not a rule exists, so n is the call's number since the device was made. A
  // rule with n = 3 fails the third call alone, a persistent one the third and those after it.
  const uint64_t n = ++fault_calls[size_t(kind)];
  bool fail = false;
  for (const auto& r : faults.rules)
    if (r.kind == kind && (r.persistent ? n >= r.n : n == r.n)) fail = true;
  // Bad blocks touch only these four kinds; UINT32_MAX stands for a call without a block.
  const bool nandKind = kind == Fault::NandRead || kind == Fault::NandWrite ||
                        kind == Fault::NandErase || kind == Fault::NandStatus;
  if (nandKind && block != UINT32_MAX &&
      std::find(faults.bad_blocks.begin(), faults.bad_blocks.end(), block) != faults.bad_blocks.end())
    fail = true;
  // Counts failed calls, not rules: two rules that hit the same call add one.
  if (fail) ++faults_fired;
  return fail;
}

void Device::Impl::RecordFault(Fault kind, std::string call) {
  Event e = sim::NewEvent(EventKind::Fault);
  // Decide has already counted this call, so the number is its own as long as no other call of the
  // kind comes between.
  e.value = fault_calls[size_t(kind)];
  e.ok = false;
  e.note = std::string(FaultName(kind)) + ":" + std::to_string(e.value) + " " + call;
  self.Record(std::move(e));
}

bool Device::ShouldFail(Fault kind, uint32_t block) {
  Impl& I = *impl_;
  // The call's text is handed over as a function and not built here, since it is of use only when
  // a fault is noted.
  return I.Faulted(kind, [&] { return I.CurrentCall(); }, block);
}

Device::Impl& Device::impl() { return *impl_; }
const Device::Impl& Device::impl() const { return *impl_; }

// ---- the media in a host -------------------------------------------------------------------

void Install(Device* device) { g_installed = device; }
Device* Installed() { return g_installed; }

}  // namespace sim
