// The CRC-32 of the boot loader's check value (reflected, polynomial 0xEDB88320), chained over
// the pieces the check reads.
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "common/common.h"
#include "osupdate/osupdate.h"

// Under AddressSanitizer the interleaved rounds are checked as the C library's functions are:
// the whole range they read, once at entry, and not at each of their table lookups, which
// cannot leave their tables. They were most of the time of a check under that sanitizer.
#if defined(TESK_ASAN)
#include <sanitizer/asan_interface.h>
#define CRC_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
#else
#define CRC_UNCHECKED
#endif

static_assert(std::endian::native == std::endian::little, "the check value reads 4-byte words low byte first");

namespace {

constexpr DWORD CRC_POLY = 0xEDB88320;
constexpr SIZE_T CRC_LANES = 8;  // independent chains, interleaved a 4-byte word at a time
constexpr SIZE_T CRC_ROUND = 4 * CRC_LANES;

// The register after a 4-byte word (low byte first) and then `zeros` zero bytes went through an
// empty one.
constexpr DWORD ShiftWord(DWORD w, SIZE_T zeros) {
  DWORD x = w;
  for (SIZE_T i = 0; i < 8 * (4 + zeros); ++i) x = (x & 1) ? (x >> 1) ^ CRC_POLY : x >> 1;
  return x;
}

// A word in three pieces of 11, 11 and 10 bits: three lookups a word instead of four, from
// 20 KiB of tables, small enough for a 32 KiB first-level data cache.
struct CrcChunks {
  std::array<DWORD, 2048> lo;   // bits 0-10
  std::array<DWORD, 2048> mid;  // bits 11-21
  std::array<DWORD, 1024> hi;   // bits 22-31
};

// Each entry is the XOR of the entries of its lowest set bit and of the rest: the CRC is linear.
constexpr CrcChunks MakeChunks(SIZE_T zeros) {
  std::array<DWORD, 32> bit{};
  for (SIZE_T b = 0; b < 32; ++b) bit[b] = ShiftWord(DWORD{1} << b, zeros);
  CrcChunks t{};
  for (DWORD c = 1; c < 2048; ++c) {
    const SIZE_T low = SIZE_T(std::countr_zero(c));
    t.lo[c] = t.lo[c & (c - 1)] ^ bit[low];
    t.mid[c] = t.mid[c & (c - 1)] ^ bit[11 + low];
    if (c < 1024) t.hi[c] = t.hi[c & (c - 1)] ^ bit[22 + low];
  }
  return t;
}

// A lane's word is followed in its round by the other lanes' words: zeros to that lane.
constexpr CrcChunks kBraid = MakeChunks(4 * (CRC_LANES - 1));

// t[m][b]: the remainder of byte b followed by m zero bytes, for the ends of a piece.
constexpr std::array<std::array<DWORD, 256>, 4> MakeBytes() {
  std::array<std::array<DWORD, 256>, 4> t{};
  for (DWORD i = 0; i < 256; ++i) {
    DWORD x = i;
    for (int bit = 0; bit < 8; ++bit) x = (x & 1) ? (x >> 1) ^ CRC_POLY : x >> 1;
    t[0][i] = x;
  }
  for (SIZE_T m = 1; m < 4; ++m)
    for (DWORD i = 0; i < 256; ++i) t[m][i] = (t[m - 1][i] >> 8) ^ t[0][t[m - 1][i] & 0xFF];
  return t;
}
constexpr auto kBytes = MakeBytes();
static_assert(kBytes[0][1] == 0x77073096 && kBytes[0][255] == 0x2D02EF8D);
static_assert(kBraid.lo[1] == ShiftWord(1, 4 * (CRC_LANES - 1)) &&
              kBraid.hi[1023] == ShiftWord(0xFFC00000, 4 * (CRC_LANES - 1)));

inline DWORD Load4(const BYTE* p) {
  DWORD w;
  std::memcpy(&w, p, 4);
  return w;
}

// One word with nothing after it: the next word takes the remainder.
inline DWORD FoldWord(DWORD v) {
  return kBytes[3][v & 0xFF] ^ kBytes[2][(v >> 8) & 0xFF] ^ kBytes[1][(v >> 16) & 0xFF] ^ kBytes[0][v >> 24];
}

// The rounds: plain arrays and pointers only, since nothing the sanitizer checks is inlined into
// a function it does not.
struct BraidTables {
  const DWORD* lo;
  const DWORD* mid;
  const DWORD* hi;
};

CRC_UNCHECKED inline DWORD FoldBraid(const BraidTables& t, DWORD v) {
  return t.lo[v & 0x7FF] ^ t.mid[(v >> 11) & 0x7FF] ^ t.hi[v >> 22];
}

CRC_UNCHECKED inline DWORD Load4Unchecked(const BYTE* p) {
  DWORD w;
  std::memcpy(&w, p, 4);
  return w;
}

// Spelled out lane by lane so that the lanes stay in registers.
template <SIZE_T... J>
CRC_UNCHECKED inline void BraidRound(const BraidTables& t, DWORD (&lane)[CRC_LANES], const BYTE* data,
                                     std::index_sequence<J...>) {
  ((lane[J] = FoldBraid(t, Load4Unchecked(data + 4 * J) ^ lane[J])), ...);
}

// `rounds` rounds of 32 bytes, on a copy of the lanes that no byte of the data can alias.
CRC_UNCHECKED void BraidRounds(const BraidTables& t, DWORD (&lanes)[CRC_LANES], const BYTE* data, DWORD rounds) {
  DWORD lane[CRC_LANES];
  for (SIZE_T j = 0; j < CRC_LANES; ++j) lane[j] = lanes[j];
  for (; rounds > 0; --rounds, data += CRC_ROUND) BraidRound(t, lane, data, std::make_index_sequence<CRC_LANES>{});
  for (SIZE_T j = 0; j < CRC_LANES; ++j) lanes[j] = lane[j];
}

// A byte of [data, data + count) that may not be read is read here, where the sanitizer checks
// it and reports the caller.
inline void CheckReadable([[maybe_unused]] const BYTE* data, [[maybe_unused]] SIZE_T count) {
#if defined(TESK_ASAN)
  if (const void* bad = __asan_region_is_poisoned(const_cast<BYTE*>(data), count))
    (void)*static_cast<const volatile BYTE*>(bad);
#endif
}

}  // namespace

DWORD CalcCRC32(const BYTE* data, DWORD count, DWORD v) {
  DWORD x = ~v;
  if (count >= 2 * CRC_ROUND) {
    // Lane j takes words j, j + 8, j + 16, ...; the last round folds the lanes back in order.
    DWORD lane[CRC_LANES] = {x};
    const DWORD rounds = count / DWORD(CRC_ROUND);
    count -= rounds * DWORD(CRC_ROUND);
    CheckReadable(data, SIZE_T(rounds - 1) * CRC_ROUND);
    BraidRounds({kBraid.lo.data(), kBraid.mid.data(), kBraid.hi.data()}, lane, data, rounds - 1);
    data += SIZE_T(rounds - 1) * CRC_ROUND;
    x = 0;
    for (SIZE_T j = 0; j < CRC_LANES; ++j, data += 4) x = FoldWord(Load4(data) ^ lane[j] ^ x);
  }
  for (; count >= 4; count -= 4, data += 4) x = FoldWord(Load4(data) ^ x);
  while (count-- > 0) x = kBytes[0][(x ^ *data++) & 0xFF] ^ (x >> 8);
  return x;  // no final complement: the next piece complements it again
}
