// The CRC-32 of the boot loader's check value (reflected, polynomial 0xEDB88320), chained over
// the pieces the check reads.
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

namespace {

const DWORD CRC_POLY = 0xEDB88320;
const SIZE_T CRC_LANES = 8;  // independent chains, interleaved a 4-byte word at a time
const SIZE_T CRC_ROUND = 4 * CRC_LANES;

// A word in three pieces of 11, 11 and 10 bits: three lookups a word instead of four, from
// 20 KiB of tables, small enough for a 32 KiB first-level data cache. bytes[m][b]: the
// remainder of byte b followed by m zero bytes, for the ends of a piece.
struct CrcTables {
  DWORD lo[2048];   // bits 0-10
  DWORD mid[2048];  // bits 11-21
  DWORD hi[1024];   // bits 22-31
  DWORD bytes[4][256];
};

CrcTables g_crc;

// The register after a 4-byte word (low byte first) and then `zeros` zero bytes went through an
// empty one.
DWORD ShiftWord(DWORD w, SIZE_T zeros) {
  DWORD x = w;
  for (SIZE_T i = 0; i < 8 * (4 + zeros); ++i) x = (x & 1) ? (x >> 1) ^ CRC_POLY : x >> 1;
  return x;
}

SIZE_T LowestBit(DWORD c) {
  SIZE_T n = 0;
  while ((c & 1) == 0) c >>= 1, ++n;
  return n;
}

// Each braid entry is the XOR of the entries of its lowest set bit and of the rest: the CRC is
// linear. A lane's word is followed in its round by the other lanes' words: zeros to that lane.
void BuildTables(CrcTables& t) {
  DWORD bit[32];
  for (SIZE_T b = 0; b < 32; ++b) bit[b] = ShiftWord(DWORD(1) << b, 4 * (CRC_LANES - 1));
  t.lo[0] = t.mid[0] = t.hi[0] = 0;
  for (DWORD c = 1; c < 2048; ++c) {
    const SIZE_T low = LowestBit(c);
    t.lo[c] = t.lo[c & (c - 1)] ^ bit[low];
    t.mid[c] = t.mid[c & (c - 1)] ^ bit[11 + low];
    if (c < 1024) t.hi[c] = t.hi[c & (c - 1)] ^ bit[22 + low];
  }
  for (DWORD i = 0; i < 256; ++i) {
    DWORD x = i;
    for (int k = 0; k < 8; ++k) x = (x & 1) ? (x >> 1) ^ CRC_POLY : x >> 1;
    t.bytes[0][i] = x;
  }
  for (SIZE_T m = 1; m < 4; ++m)
    for (DWORD i = 0; i < 256; ++i) t.bytes[m][i] = (t.bytes[m - 1][i] >> 8) ^ t.bytes[0][t.bytes[m - 1][i] & 0xFF];
}

// Built once, when the program starts, before anything can ask for a check value.
struct CrcTablesAtStart {
  CrcTablesAtStart() { BuildTables(g_crc); }
} g_crcAtStart;

// One word with nothing after it: the next word takes the remainder.
inline DWORD FoldWord(DWORD v) {
  return g_crc.bytes[3][v & 0xFF] ^ g_crc.bytes[2][(v >> 8) & 0xFF] ^ g_crc.bytes[1][(v >> 16) & 0xFF] ^
         g_crc.bytes[0][v >> 24];
}

// The rounds: plain arrays and pointers only, since nothing the sanitizer checks is inlined into
// a function it does not.
CRC_UNCHECKED inline DWORD FoldBraid(const CrcTables& t, DWORD v) {
  return t.lo[v & 0x7FF] ^ t.mid[(v >> 11) & 0x7FF] ^ t.hi[v >> 22];
}

CRC_UNCHECKED inline DWORD Load4Unchecked(const BYTE* p) {
  return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

// `rounds` rounds of 32 bytes, on a copy of the lanes that no byte of the data can alias. The
// lanes are spelled out one by one so that they stay in registers.
CRC_UNCHECKED void BraidRounds(const CrcTables& t, DWORD (&lanes)[CRC_LANES], const BYTE* data, DWORD rounds) {
  DWORD l0 = lanes[0], l1 = lanes[1], l2 = lanes[2], l3 = lanes[3];
  DWORD l4 = lanes[4], l5 = lanes[5], l6 = lanes[6], l7 = lanes[7];
  for (; rounds > 0; --rounds, data += CRC_ROUND) {
    l0 = FoldBraid(t, Load4Unchecked(data) ^ l0);
    l1 = FoldBraid(t, Load4Unchecked(data + 4) ^ l1);
    l2 = FoldBraid(t, Load4Unchecked(data + 8) ^ l2);
    l3 = FoldBraid(t, Load4Unchecked(data + 12) ^ l3);
    l4 = FoldBraid(t, Load4Unchecked(data + 16) ^ l4);
    l5 = FoldBraid(t, Load4Unchecked(data + 20) ^ l5);
    l6 = FoldBraid(t, Load4Unchecked(data + 24) ^ l6);
    l7 = FoldBraid(t, Load4Unchecked(data + 28) ^ l7);
  }
  lanes[0] = l0, lanes[1] = l1, lanes[2] = l2, lanes[3] = l3;
  lanes[4] = l4, lanes[5] = l5, lanes[6] = l6, lanes[7] = l7;
}

// A byte of [data, data + count) that may not be read is read here, where the sanitizer checks
// it and reports the caller.
inline void CheckReadable(const BYTE* data, SIZE_T count) {
#if defined(TESK_ASAN)
  if (const void* bad = __asan_region_is_poisoned(const_cast<BYTE*>(data), count))
    (void)*static_cast<const volatile BYTE*>(bad);
#else
  (void)data;
  (void)count;
#endif
}

}  // namespace

C_ASSERT(CRC_LANES == 8);  // the lanes of BraidRounds

DWORD CalcCRC32(const BYTE* data, DWORD count, DWORD v) {
  DWORD x = ~v;
  if (count >= 2 * CRC_ROUND) {
    // Lane j takes words j, j + 8, j + 16, ...; the last round folds the lanes back in order.
    DWORD lane[CRC_LANES] = {x};
    const DWORD rounds = count / DWORD(CRC_ROUND);
    count -= rounds * DWORD(CRC_ROUND);
    CheckReadable(data, SIZE_T(rounds - 1) * CRC_ROUND);
    BraidRounds(g_crc, lane, data, rounds - 1);
    data += SIZE_T(rounds - 1) * CRC_ROUND;
    x = 0;
    for (SIZE_T j = 0; j < CRC_LANES; ++j, data += 4) x = FoldWord(LoadLE32(data) ^ lane[j] ^ x);
  }
  for (; count >= 4; count -= 4, data += 4) x = FoldWord(LoadLE32(data) ^ x);
  while (count-- > 0) x = g_crc.bytes[0][(x ^ *data++) & 0xFF] ^ (x >> 8);
  return x;  // no final complement: the next piece complements it again
}
