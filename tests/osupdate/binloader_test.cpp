// BIN image loader: the header, records placed and checked in the image buffer, the bounds.
#include <functional>

#include "osupdate/osupdate_fixture.h"

namespace osupdate_test {
namespace {

using tesk::AppendBinEnd;
using tesk::AppendBinHeader;
using tesk::AppendBinRecord;

// Feeds hand-built BIN files to LoadBinImage and checks its result, its log lines, the g_State
// fields and the bytes in the image buffer. OneRecord and the AppendBin helpers make the file,
// WriteFile puts it where the fixture's Select points, and the loader reads it from there into the
// buffer. A table covers single faults and limits by result and log; separate tests cover
// placement, truncated record headers and refused records that must leave the buffer alone. The
// last two tests compare RecordChecksum directly with a plain byte sum.
constexpr uint32_t kBase = IMAGE_RAM_BASE;
constexpr uint32_t kEnd = IMAGE_RAM_BASE + IMAGE_BUFFER_SIZE;  // 0x82B00000
constexpr BYTE kUntouched = 0xA5;

// Must stay defined above kBinCases: the checksum case there reads these bytes during static
// initialization, which runs in order of definition within one source file.
const Bytes kData16 = Pattern(16, 9);

// A record of kData16 at `address`.
Bytes OneRecord(uint32_t address, std::optional<uint32_t> checksum = std::nullopt, bool end = true) {
  // The declared image length of 0x20 stays the same wherever the record is placed, so cases can
  // move the 16 bytes to the buffer's edges by changing only the address.
  Bytes b;
  AppendBinHeader(b, kBase, 0x20);
  AppendBinRecord(b, address, kData16.data(), 16, checksum);
  if (end) AppendBinEnd(b, 0x80021000);
  return b;
}

// The file is a function, so its bytes are built when the case runs. The lines need not be
// adjacent in the log: EmptyRecordThenData lists records 1 and 3 and passes over 2.
struct BinCase {
  const char* name;
  std::function<Bytes()> file;
  BOOL result;
  std::vector<std::string> lines;  // logged in this order
};
// GoogleTest finds this by argument lookup and prints the case name instead of a raw byte dump of
// the struct.
void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }

// Upper-case digits without padding, as the loader logs them: 0 gives "0x0" and 0xFFFFFFF8 gives
// "0xFFFFFFF8".
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}
// Fits only files whose first record is the refused one, since the record number is fixed at 1.
// The buffer bounds are literal text and must follow IMAGE_RAM_BASE and IMAGE_BUFFER_SIZE if those
// change.
std::string OutsideLine(uint32_t address, uint32_t length) {
  return "ERROR - Record 1 at " + Hex(address) + " of " + Hex(length) +
         " bytes lies outside the image buffer 0x80020000-0x82B00000\r\n";
}

const BinCase kBinCases[] = {
    {"CarriageReturnSignature",
     [] {
       Bytes b = OneRecord(kBase);
       // Index 6 is the last of the seven signature bytes, so the other six still match and only
       // the line ending decides.
       b[6] = '\r';
       return b;
     },
     0, {"ERROR - This is not a .BIN file 42 30 30 30 46 46 d\r\n"}},
    {"SignatureOnly", [] { return Bytes(BIN_SIGNATURE, BIN_SIGNATURE + 7); }, 0,
     {"ERROR - Unable to read image start/length\r\n"}},
    {"ShortSignature", [] { return Bytes{'B', '0', '0'}; }, 0,
     {"ERROR(0)- File Read Error cbData=0x7 dwReadByte=0x3!\r\n", "ERROR - This is not a .BIN file 42 30 30 0 0 0 0\r\n"}},
    {"TerminatingRecordOnly",
     [] {
       Bytes b;
       AppendBinHeader(b, kBase, 0x20);
       // The terminating record has address 0 and checksum 0 and carries the launch address in its
       // length field, hence RecLen:0x12345678. Address 0 alone does not end the image:
       // AddressZeroNonZeroChecksum expects such a record to be refused as out of bounds.
       AppendBinEnd(b, 0x12345678);
       return b;
     },
     1, {"ImageStart: 0x80020000 ImageLen: 0x20 \r\n", "RecNum:1 RecAddr:0x0 RecLen:0x12345678 RecChk:0x0 \r\n", "\r\nOS Image End!\r\n"}},
    // Recorded with no pages, such an image would leave the device unable to start.
    {"ImageLengthZero",
     [] {
       Bytes b;
       AppendBinHeader(b, kBase, 0);
       AppendBinRecord(b, kBase, kData16.data(), 16);
       AppendBinEnd(b, 0x80021000);
       return b;
     },
     0, {"ImageStart: 0x80020000 ImageLen: 0x0 \r\n", "ERROR - Image length is 0, there is no image to write\r\n"}},
    {"EmptyRecordThenData",
     [] {
       Bytes b;
       AppendBinHeader(b, kBase, 0x20);
       // A record of length 0 is valid and still counts, so the data record is number 2 and the
       // terminator number 3.
       AppendBinRecord(b, kBase + 0x100, nullptr, 0);
       AppendBinRecord(b, kBase, kData16.data(), 16);
       AppendBinEnd(b, 0x80021000);
       return b;
     },
     1, {"RecNum:1 RecAddr:0x80020100 RecLen:0x0 RecChk:0x0 \r\n", "RecNum:3 RecAddr:0x0 RecLen:0x80021000 RecChk:0x0 \r\n"}},
    {"ChecksumOffByOne", [] { return OneRecord(kBase, RecordChecksum(kData16.data(), 16) + 1); }, 0,
     {"Checksum fail 02 Addr:0x80020000 Len:0x10 Chksum:" + Hex(RecordChecksum(kData16.data(), 16) + 1) +
          " real:" + Hex(RecordChecksum(kData16.data(), 16)) + " \r\n",
      "**** ReadAndVerify fail \r\n"}},
    {"EndsAfterRecordData", [] { return OneRecord(kBase, std::nullopt, false); }, 0,
     {"ERROR(0)- File Read Error cbData=0x4 dwReadByte=0x0!\r\n", "\r\n"}},
    {"EndsInsideRecordData",
     [] {
       Bytes b = OneRecord(kBase, std::nullopt, false);
       // Cuts 6 of the 16 data bytes, so the read of 0x10 bytes gets 10, logged as 0xA.
       b.resize(b.size() - 6);
       return b;
     },
     0, {"ERROR(0)- File Read Error cbData=0x10 dwReadByte=0xA!\r\n", "ReadAndVerify ReadData fail 3\r\n", "**** ReadAndVerify fail \r\n"}},
    {"RecordBelowBuffer", [] { return OneRecord(kBase - 1); }, 0, {OutsideLine(kBase - 1, 16)}},
    {"AddressZeroNonZeroChecksum", [] { return OneRecord(0); }, 0, {OutsideLine(0, 16)}},
    {"RecordPastBufferEnd", [] { return OneRecord(kEnd - 15); }, 0, {OutsideLine(kEnd - 15, 16)}},
    {"AddressPlusLengthWraps",
     [] {
       Bytes b;
       AppendBinHeader(b, kBase, 0x20);
       AppendBinRecord(b, 0xFFFFFFF8, kData16.data(), 16);  // wraps to 0x8 in 32 bits
       AppendBinEnd(b, 0);
       return b;
     },
     0, {OutsideLine(0xFFFFFFF8, 16)}},
    {"HugeLengthFromInsideBuffer",
     [] {
       Bytes b;
       AppendBinHeader(b, kBase, 0x20);
       // Written by hand because no data follows: the record has to be refused from its header
       // alone, before its length is used for a read.
       tesk::AppendLe32(b, kBase + 0x10);
       tesk::AppendLe32(b, 0xFFFFFFF0);  // in 32 bits kBase + 0x10 + this is kBase
       tesk::AppendLe32(b, 1);
       return b;
     },
     0, {OutsideLine(kBase + 0x10, 0xFFFFFFF0)}},
    {"RecordEndingAtBufferEnd", [] { return OneRecord(kEnd - 16); }, 1, {"\r\nOS Image End!\r\n"}},
    {"ImageLengthOverBuffer",
     [] {
       Bytes b;
       // One byte over the limit: 0x2AE0000 + 1. The record itself fits, so only the header's
       // length can cause the refusal.
       AppendBinHeader(b, kBase, IMAGE_BUFFER_SIZE + 1);
       AppendBinRecord(b, kBase, kData16.data(), 16);
       AppendBinEnd(b, kBase);
       return b;
     },
     0, {"ERROR - Image length 0x2AE0001 is larger than the image buffer (0x2AE0000 bytes)\r\n"}},
};

// Also serves the TEST_F cases below, which work without a parameter as long as they never call
// GetParam.
class LoadBinImageTest : public OsUpdateTest, public ::testing::WithParamInterface<BinCase> {
 protected:
  void SetUp() override {
    // The fill makes stray writes visible. It happens once per test, so loads repeated inside one
    // test share the same buffer.
    std::memset(buffer_.get(), kUntouched, IMAGE_BUFFER_SIZE);
    Select(InDir(u"R7nk_140416.bin"));
  }
  ImageBuffer buffer_;
};

TEST_P(LoadBinImageTest, File_GivesResultAndLines) {
  const BinCase& c = GetParam();
  WriteFile(InDir(u"R7nk_140416.bin"), c.file());
  EXPECT_EQ(LoadBinImage(buffer_.get()), c.result);
  const auto log = Log();
  EXPECT_EQ(log.front(), "Open OS update image file... \\flashdisk\\R718C-Update\\R7nk_140416.bin \r\n");
  EXPECT_TRUE(InOrder(log, c.lines)) << LogText();
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadBinImageTest, ::testing::ValuesIn(kBinCases),
                         CaseName<BinCase>);

TEST_F(LoadBinImageTest, OutOfBoundsRecord_WritesNothing) {
  // Two of these records lie partly inside: at kBase - 1 and at kEnd - 15, 15 of the 16 bytes
  // would fit. They must be refused whole, not clipped.
  for (uint32_t address : {0u, kBase - 1, kEnd - 15, 0xFFFFFFF8u}) {
    SCOPED_TRACE(Hex(address));
    WriteFile(InDir(u"R7nk_140416.bin"), OneRecord(address));
    EXPECT_EQ(LoadBinImage(buffer_.get()), 0);
    EXPECT_TRUE(std::all_of(buffer_.get(), buffer_.get() + IMAGE_BUFFER_SIZE, [](BYTE b) { return b == kUntouched; }));
  }
}

// The record header is read at once: a file that ends inside it, or a refused or short read of
// it, logs the line of the number it cut into, as reading the numbers one by one does.
TEST_F(LoadBinImageTest, RecordHeaderCut_LineOfTheNumberCutInto) {
  const Bytes whole = OneRecord(kBase);
  const size_t header = BIN_HEADER_SIZE + 12 + 16;  // the terminating record's header starts here
  // With keep = 6 the address is complete and 2 bytes of the length remain, so the line reports 6
  // % 4 = 2 bytes read out of 4.
  for (size_t keep = 0; keep < 12; ++keep) {
    SCOPED_TRACE(keep);
    WriteFile(InDir(u"R7nk_140416.bin"), Bytes(whole.begin(), whole.begin() + long(header + keep)));
    dev().ClearJournal();
    EXPECT_EQ(LoadBinImage(buffer_.get()), 0);
    const auto log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.end()[-2], "ERROR(0)- File Read Error cbData=0x4 dwReadByte=0x" + std::to_string(keep % 4) + "!\r\n");
    EXPECT_EQ(log.back(), "\r\n");
  }
  WriteFile(InDir(u"R7nk_140416.bin"), whole);
  const std::vector<std::pair<sim::Fault, std::string>> faults = {
      {sim::Fault::FileRead, "ERROR(30)- File Read Error cbData=0x4 dwReadByte=0x0!\r\n"},
      {sim::Fault::FileShortRead, "ERROR(0)- File Read Error cbData=0x4 dwReadByte=0x2!\r\n"}};
  // Read counts carry on from the loads above, so the failing call is set relative to the count so
  // far: the fourth read from here. The logged size stays 4, although the header is fetched in one
  // read.
  for (const auto& [fault, line] : faults) {
    SCOPED_TRACE(line);
    dev().ClearJournal();
    dev().faults().Clear();
    // Signature, start, length, then the first record's header.
    dev().faults().FailNth(fault, dev().fault_calls(fault) + 4);
    EXPECT_EQ(LoadBinImage(buffer_.get()), 0);
    const auto log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.end()[-2], line);
    EXPECT_EQ(log.back(), "\r\n");
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

TEST_F(LoadBinImageTest, TerminatingRecordOnly_SetsFieldsBufferUntouched) {
  Bytes b;
  AppendBinHeader(b, 0x80040000, 0x1234);
  AppendBinEnd(b, 0x80041000);
  b.insert(b.end(), 30, 0xEE);  // the trailer is never parsed as a record
  WriteFile(InDir(u"R7nk_140416.bin"), b);
  ASSERT_EQ(LoadBinImage(buffer_.get()), 1);
  EXPECT_EQ(g_State.g_dwImageStart, 0x80040000u);
  EXPECT_EQ(g_State.g_dwImageLen, 0x1234u);
  EXPECT_EQ(g_State.g_dwLaunchAddr, 0x80041000u);
  EXPECT_TRUE(std::all_of(buffer_.get(), buffer_.get() + IMAGE_BUFFER_SIZE, [](BYTE x) { return x == kUntouched; }));
}

TEST_F(LoadBinImageTest, RecordsInAnyOrder_PlacedByAddressLaterOverwrites) {
  // The first 0x100 bytes at offset 0x200 are written twice, by the second record and then the
  // third, so file order decides which stay.
  const Bytes a = Pattern(0x30000, 1), later = Pattern(0x100, 2);
  Bytes b;
  AppendBinHeader(b, kBase, 0x40000);
  AppendBinRecord(b, kBase + 0x10000, a.data() + 0x10000, 0x20000);  // bigger than one read piece
  AppendBinRecord(b, kBase, a.data(), 0x10000);
  AppendBinRecord(b, kBase + 0x200, later.data(), 0x100);
  AppendBinRecord(b, kEnd - 16, kData16.data(), 16);
  AppendBinEnd(b, kBase);
  WriteFile(InDir(u"R7nk_140416.bin"), b);
  ASSERT_EQ(LoadBinImage(buffer_.get()), 1);
  Bytes expect(a.begin(), a.begin() + 0x30000);
  std::copy(later.begin(), later.end(), expect.begin() + 0x200);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buffer_.get()));
  // The header declares 0x40000 bytes but the records fill 0x30000 from the start; the loader
  // leaves the gap as it was. The last record lies beyond the declared length and is still placed,
  // as the buffer is the bound.
  EXPECT_EQ(buffer_[0x30000], kUntouched);
  EXPECT_TRUE(std::equal(kData16.begin(), kData16.end(), buffer_.get() + IMAGE_BUFFER_SIZE - 16));
}

TEST_F(LoadBinImageTest, SumAboveFourGiga_WrapsAndVerifies) {
  const uint32_t n = 16843010;  // n * 255 = 2^32 + 254
  const Bytes ff(n, 0xFF);
  Bytes b;
  AppendBinHeader(b, kBase, n);
  // The checksum is given as a plain 254, the sum modulo 2^32, so the case does not lean on
  // RecordChecksum for its own expectation.
  AppendBinRecord(b, kBase, ff.data(), n, 254u);
  AppendBinEnd(b, kBase);
  WriteFile(InDir(u"R7nk_140416.bin"), b);
  EXPECT_EQ(LoadBinImage(buffer_.get()), 1) << LogText();
}

TEST(RecordChecksumTest, AnyLengthAndAlignment_MatchesByteSum) {
  const Bytes data = Pattern(5000, 4);
  // Odd offsets start the sum at unaligned addresses. The largest reach, 7 + 4990, stays inside
  // the 5000 bytes, which any new length must respect.
  for (size_t offset : {0, 1, 3, 7}) {
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 2047, 2048, 2049, 4096, 4990}) {
      uint32_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum += data[offset + i];
      ASSERT_EQ(RecordChecksum(data.data() + offset, DWORD(n)), sum) << offset << " " << n;
    }
  }
  const Bytes ff(70000, 0xFF);
  EXPECT_EQ(RecordChecksum(ff.data(), DWORD(ff.size())), 70000u * 255u);
}

// Around the two halves summed side by side and the emptying of the 16-bit lanes.
TEST(RecordChecksumTest, HalvesLanesAndTail_MatchByteSum) {
  const Bytes data = Pattern(40000, 5);
  for (size_t offset : {0, 1}) {
    // Each group sits one below, on and one above a boundary. 39999 at offset 1 uses the data up
    // to its last byte.
    for (size_t n : {127, 128, 129, 255, 256, 257, 16383, 16384, 16385, 32767, 32768, 32769, 39999}) {
      uint32_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum += data[offset + i];
      ASSERT_EQ(RecordChecksum(data.data() + offset, DWORD(n)), sum) << offset << " " << n;
    }
  }
  // 0xFF is the worst case for a 16-bit lane: 257 such bytes make 65535, and one more would
  // overflow it. The extra 200 bytes leave a remainder after the third block of 16384.
  const Bytes ff(3 * 16384 + 200, 0xFF);  // full lanes at every emptying
  EXPECT_EQ(RecordChecksum(ff.data(), DWORD(ff.size())), uint32_t(ff.size()) * 255u);
}

}  // namespace
}  // namespace osupdate_test
