// Image package checks: the chained check value, the OS image trailer, the boot loader companion.
#include <functional>

#include "osupdate/osupdate_fixture.h"

#if defined(TESK_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace osupdate_test {
namespace {

// Bit by bit, straight from the definition: no table, no slicing.
uint32_t ReferenceCrc(const uint8_t* data, size_t n, uint32_t v) {
  // The register starts as the complement of v and is returned without a final complement. A
  // result passed back in as v is therefore complemented again at the start of the next piece,
  // which makes the value depend on where the input is cut.
  uint32_t x = ~v;
  for (size_t i = 0; i < n; ++i) {
    x ^= data[i];
    // The lowest bit goes first: shift right, and when the bit shifted out was 1, XOR in
    // 0xEDB88320, the bit-reversed CRC-32 polynomial.
    for (int b = 0; b < 8; ++b) x = (x & 1) ? (x >> 1) ^ 0xEDB88320u : x >> 1;
  }
  return x;
}
// The common standard CRC-32 (complement on entry and exit).
uint32_t StandardCrc(const Bytes& b) { return ~ReferenceCrc(b.data(), b.size(), 0); }

TEST(CalcCRC32Test, ReferenceInputs_GiveDocumentedValues) {
  const auto* abc = reinterpret_cast<const BYTE*>("abc");
  // The standard CRC-32 of "abc" is 0x352441C2; without the complement on exit it becomes
  // 0xCADBBE3D.
  EXPECT_EQ(CalcCRC32(abc, 3, 0), 0xCADBBE3Du);
  const std::string abcde = "abcde";
  EXPECT_EQ(tesk::ChainedCheckValue(reinterpret_cast<const uint8_t*>(abcde.data()), 5), 0x7A78279Au);
  // 32768 zeros fill the first piece exactly, so "abc" falls into a second piece and the chaining
  // between pieces affects the result.
  Bytes zerosAbc(32768, 0);
  zerosAbc.insert(zerosAbc.end(), {'a', 'b', 'c'});
  EXPECT_EQ(tesk::ChainedCheckValue(zerosAbc.data(), zerosAbc.size()), 0x22911A47u);
  // Complementing the standard value gives the register of one uninterrupted run, 0x222F3CAA,
  // while the two chained pieces give 0x22911A47. The two agree just as long as the input fits
  // into one piece.
  EXPECT_EQ(~StandardCrc(zerosAbc), 0x222F3CAAu) << "the plain complement differs for two pieces";
}

TEST(CalcCRC32Test, RandomPieces_MatchBitwiseReference) {
  // A fixed seed, so that a failing combination comes back on the next run.
  std::mt19937 rng(7);
  // The largest offset, 63, plus the largest count, 4095, ends at 4158, inside these 4160 bytes.
  const Bytes data = Pattern(4096 + 64, 11);
  // Starting one byte in makes the data begin off the vector's own alignment. Length 0 is
  // included: no byte is consumed and the result is the complement of the start value, 0xA5A5A5A5.
  for (size_t n = 0; n <= 300; ++n)  // every length around the 32-byte rounds and 4-byte words
    ASSERT_EQ(CalcCRC32(data.data() + 1, DWORD(n), 0x5A5A5A5A), ReferenceCrc(data.data() + 1, n, 0x5A5A5A5A)) << n;
  for (int i = 0; i < 500; ++i) {
    const size_t offset = rng() % 64;  // every alignment
    const size_t n = rng() % 4096;
    // A random start value stands in for the result of an earlier piece, so chaining is covered
    // along with a fresh start.
    const uint32_t v = uint32_t(rng());
    SCOPED_TRACE("offset " + std::to_string(offset) + " count " + std::to_string(n));
    ASSERT_EQ(CalcCRC32(data.data() + offset, DWORD(n), v), ReferenceCrc(data.data() + offset, n, v));
  }
}

// Under AddressSanitizer the interleaved rounds skip the per-load checks and check their range
// once instead: a byte in it that may not be read is still reported, wherever it lies.
TEST(CalcCRC32DeathTest, UnreadableByte_IsReported) {
#if !defined(TESK_ASAN)
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  Bytes data = Pattern(4099, 13);  // 127 interleaved rounds, the last round, 3 bytes of tail
  // Each amount puts the first bad byte into a different part of the code. With 96 more, 4195
  // bytes make 130 interleaved rounds that reach 4160, past the 4099 that exist. With 32 more, 128
  // rounds stop at 4096 and the last round runs over the end. With 3 more, the full rounds fit and
  // the tail runs over.
  for (const DWORD over : {DWORD(96), DWORD(32), DWORD(3)}) {  // past the end: rounds, last round, tail
    SCOPED_TRACE(over);
    EXPECT_DEATH((void)CalcCRC32(data.data(), DWORD(data.size()) + over, 0), "heap-buffer-overflow");
  }
  // Inside the rounds, with both ends readable: only the check of the range sees it.
  __asan_poison_memory_region(data.data() + 1024, 8);
  EXPECT_DEATH((void)CalcCRC32(data.data(), DWORD(data.size()), 0), "use-after-poison");
  // The poison is lifted again before the vector gives its memory back, so that no later use of
  // these bytes is reported.
  __asan_unpoison_memory_region(data.data() + 1024, 8);
#endif
}

// Many rounds of the interleaved lanes, at every alignment, chained over uneven pieces.
TEST(CalcCRC32Test, LongInputInPieces_MatchesBitwiseReference) {
  const Bytes data = Pattern(100003, 12);
  for (size_t offset : {0, 1, 2, 3}) {
    SCOPED_TRACE(offset);
    const uint8_t* p = data.data() + offset;
    const size_t n = data.size() - offset;
    ASSERT_EQ(CalcCRC32(p, DWORD(n), 0), ReferenceCrc(p, n, 0));
    DWORD chained = 0;
    uint32_t reference = 0;
    // The first piece is shortened by the offset, so it ends at byte 32768 of the buffer whatever
    // the offset. The following pieces have 4099 bytes, which is 3 more than a multiple of 4, so
    // each starts at another alignment than the one before.
    for (size_t at = 0, piece = 32768 - offset; at < n; at += piece, piece = 4099) {
      // Cuts the last piece to what is left: 100003 - 32768 = 67235 bytes hold 16 pieces of 4099
      // and a rest of 1651.
      const size_t take = std::min(piece, n - at);
      chained = CalcCRC32(p + at, DWORD(take), chained);
      // The reference is fed the same cuts, because another division of the same bytes would give
      // another value.
      reference = ReferenceCrc(p + at, take, reference);
    }
    EXPECT_EQ(chained, reference);
  }
}

// ---- CheckImageSignature -------------------------------------------------------------------

struct TrailerCase {
  const char* name;
  // A function rather than the bytes themselves, so the content is built when the case runs.
  std::function<Bytes()> file;
  BOOL result;
  std::string line;        // must be logged
  std::string absentLine;  // must not be logged
};
// GoogleTest picks this up to print the parameter by its name instead of dumping the object's
// bytes.
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

// The trailer has to be the last thing in the file, because the check takes it from the end. A
// body size of 0 gives a file that is nothing but trailer.
Bytes WithTrailer(const tesk::TrailerFields& f, size_t bodySize = 100) {
  Bytes b = Pattern(bodySize, 3);
  const auto t = tesk::BuildTrailer(f);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

const std::string kMatched = "OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: " +
                             kCompany + " Product: " + kProduct + " \r\n";
std::string CompanyMismatch(const std::string& real) {
  return "OSUPDATE: CheckImageSignature Company Signature is not match. exp:" + kCompany + " real:" + real + " \r\n";
}
std::string ProductMismatch(const std::string& real) {
  return "OSUPDATE: CheckImageSignature Product Signature is not match. exp:" + kProduct + " real:" + real + " \r\n";
}
// Changes the case and nothing else, which lets a test show that the company is compared
// case-sensitively.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(c));
  return s;
}

// The version and language differ between the accepted cases, so neither takes part in the
// verdict. When company and product are both wrong, just the company line may appear: the company
// is compared first and a mismatch ends the check.
const TrailerCase kTrailerCases[] = {
    {"ExpectedTags", [] { return WithTrailer({kCompany, kProduct, "999999", "KOR"}); }, 1, kMatched, ""},
    {"TrailerOnly", [] { return WithTrailer({kCompany, kProduct, "", ""}, 0); }, 1, kMatched, ""},
    {"ProductFollowedByNonZero",
     [] {
       Bytes b = WithTrailer({kCompany, kProduct, "140416", "ENU"});
       // The trailer is the last 30 bytes and the product starts 5 bytes into it, so this index is
       // the first byte after the product text. A non-zero byte there becomes part of the product
       // that is read, and the comparison fails.
       b[b.size() - 30 + 5 + kProduct.size()] = 'X';
       return b;
     },
     0, ProductMismatch(kProduct + "X"), ""},
    {"CompanyAndProductWrong", [] { return WithTrailer({"ACME", "OTHER", "140416", "ENU"}); }, 0,
     CompanyMismatch("ACME"), ProductMismatch("OTHER")},
    {"CompanyInOtherCase", [] { return WithTrailer({Lower(kCompany), kProduct, "140416", "ENU"}); }, 0,
     CompanyMismatch(Lower(kCompany)), ""},
    {"ShorterThanTrailer", [] { return Bytes(29, 'A'); }, 0,
     "OSUPDATE: CheckImageSignature file of 29 bytes is too short for a signature \r\n", ""},
    {"EmptyFile", [] { return Bytes(); }, 0,
     "OSUPDATE: CheckImageSignature file of 0 bytes is too short for a signature \r\n", ""},
};

class CheckImageSignatureTest : public OsUpdateTest, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(CheckImageSignatureTest, Trailer_GivesVerdict) {
  const TrailerCase& c = GetParam();
  const std::u16string path = InDir(u"R7nk_140416.bin");
  WriteFile(path, c.file());
  EXPECT_EQ(CheckImageSignature(path.c_str()), c.result);
  const auto log = Log();
  // Exactly one match is asked for, so a verdict that is logged twice fails as well.
  EXPECT_EQ(CountIf(log, c.line), 1u) << LogText();
  if (!c.absentLine.empty()) {
    EXPECT_EQ(CountIf(log, c.absentLine), 0u);
  }
  // The opening and closing lines frame each verdict, including the refusals for files that are
  // too short.
  EXPECT_EQ(log.front(), "OSUPDATE: CheckImageSignature ++ " + sim::ToUtf8(path) + " \r\n");
  EXPECT_EQ(log.back(), "OSUPDATE: CheckImageSignature -- " + sim::ToUtf8(path) + " \r\n");
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

// CaseName supplies the test name suffix, so the names in the table must stay unique.
INSTANTIATE_TEST_SUITE_P(Cases, CheckImageSignatureTest, ::testing::ValuesIn(kTrailerCases),
                         CaseName<TrailerCase>);

TEST_F(OsUpdateTest, CheckImageSignature_FieldsShown_VersionAndLanguageLogged) {
  const std::u16string path = InDir(u"R7nk_140416.bin");
  WriteFile(path, WithTrailer({kCompany, kProduct, "140416", "ENU"}));
  ASSERT_EQ(CheckImageSignature(path.c_str()), 1);
  EXPECT_EQ(CountIf(Log(), "OSUPDATE: CheckImageSignature Company:" + kCompany + " Product:" + kProduct +
                               " Version:140416 Language:ENU \r\n"),
            1u);
}

TEST_F(OsUpdateTest, CheckImageSignature_MissingFile_FailsWithOpenLine) {
  EXPECT_EQ(CheckImageSignature(InDir(u"R7nk_1.bin").c_str()), 0);
  EXPECT_EQ(CountIf(Log(), "OSUPDATE: CheckImageSignature Open file handle fail \r\n"), 1u);
}

// ---- CheckCRCFile --------------------------------------------------------------------------

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct CrcCase {
  const char* name;
  size_t size;
  // Receives the image, because the right companion can be worked out just from the bytes it
  // belongs to.
  std::function<std::optional<Bytes>(const Bytes& image)> companion;  // nullopt: no companion
  BOOL result;
  std::string line;  // {image} and {crc} stand for the paths
};
void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

// The first three cases pin the piece size. At 32768 bytes the complement of the standard CRC is
// accepted; one byte more makes a second piece, and then the chained value alone passes.
const CrcCase kCrcCases[] = {
    {"OnePieceComplementOfStandard", 32768, [](const Bytes& b) { return Le32(~StandardCrc(b)); }, 1,
     "CheckCRCFile: Check CRC of {image} success \r\n"},
    {"TwoPiecesComplementOfStandard", 32769, [](const Bytes& b) { return Le32(~StandardCrc(b)); }, 0, "mismatch"},
    {"TwoPiecesChained", 32769,
     [](const Bytes& b) { return Le32(tesk::ChainedCheckValue(b.data(), b.size())); }, 1,
     "CheckCRCFile: Check CRC of {image} success \r\n"},
    {"CompanionWithTrailingBytes", 70000,
     [](const Bytes& b) {
       Bytes c = Le32(tesk::ChainedCheckValue(b.data(), b.size()));
       // The companion now has 7 bytes. The first four hold the value and the rest must not
       // disturb the result.
       c.insert(c.end(), {1, 2, 3});
       return c;
     },
     1, "CheckCRCFile: Check CRC of {image} success \r\n"},
    {"MissingCompanion", 100, [](const Bytes&) { return std::nullopt; }, 0, "CheckCRCFile: CreateFile {crc} fail \r\n"},
    {"FourByteImage", 4, [](const Bytes& b) { return Le32(tesk::ChainedCheckValue(b.data(), b.size())); }, 0,
     "CheckCRCFile: {image} holds 4 bytes, too few for a boot loader \r\n"},
    {"EmptyImage", 0, [](const Bytes&) { return Le32(0); }, 0,
     "CheckCRCFile: {image} holds 0 bytes, too few for a boot loader \r\n"},
};

class CheckCRCFileTest : public OsUpdateTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(CheckCRCFileTest, Companion_GivesVerdict) {
  const CrcCase& c = GetParam();
  const std::u16string image = InDir(u"R7boot_140416.nb0");
  const Bytes bytes = Pattern(c.size, 5);
  WriteFile(image, bytes);
  const auto companion = c.companion(bytes);
  // No value means that no companion is written, which is different from writing an empty one.
  if (companion) WriteFile(image + u".crc", *companion);

  EXPECT_EQ(CheckCRCFile(image.c_str()), c.result);
  std::string want = c.line;
  // "mismatch" is a marker, not log text. The real line carries both check values, and these are
  // known once the image bytes exist.
  if (want == "mismatch") {
    char b[96];
    std::snprintf(b, sizeof b, "CheckCRCFile: CRC is not match. CAL: 0x%X READ: 0x%X \r\n",
                  tesk::ChainedCheckValue(bytes.data(), bytes.size()), ~StandardCrc(bytes));
    want = b;
  }
  // Puts the real paths in place of the markers. One replacement for each key is enough, as no
  // line in the table uses a marker twice.
  for (const auto& [key, value] : {std::pair<std::string, std::u16string>{"{image}", image}, {"{crc}", image + u".crc"}})
    if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), sim::ToUtf8(value));
  // Compares the whole log, so a line too many fails the test just like a wrong one.
  EXPECT_EQ(Log(), std::vector<std::string>{want});
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckCRCFileTest, ::testing::ValuesIn(kCrcCases),
                         CaseName<CrcCase>);

TEST_F(OsUpdateTest, CheckCRCFile_MissingImage_LogsOpenLineWithLineEnd) {
  const std::u16string image = InDir(u"R7boot_1.nb0");
  EXPECT_EQ(CheckCRCFile(image.c_str()), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"CheckCRCFile: CreateFile " + sim::ToUtf8(image) + " fail \r\n"});
}

TEST_F(OsUpdateTest, CheckCRCFile_ReadFails_FailsAndClosesBoth) {
  const std::u16string image = InDir(u"R7boot_1.nb0");
  // 40000 bytes are read as 32768 + 7232, so the second read, which fails below, is still one of
  // the image and not of the companion.
  PutBootImage(u"R7boot_1.nb0", Pattern(40000, 2));
  dev().faults().FailNth(sim::Fault::FileRead, 2);
  EXPECT_EQ(CheckCRCFile(image.c_str()), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"CheckCRCFile: ReadFile " + sim::ToUtf8(image) + " fail \r\n"});
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

}  // namespace
}  // namespace osupdate_test
