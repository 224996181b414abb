// The TOC in memory: defaults byte for byte, signature check, dump.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/support.h"
#include "toc/toc.h"

namespace {

using TocRecordTest = testing_support::DeviceTest;

// Lets the tests fill and compare the global TOC by byte offset, whatever its fields are.
BYTE* TocBytes() { return reinterpret_cast<BYTE*>(&g_State.g_TOC); }

// The default page written out by hand: every byte that is not zero.
std::array<BYTE, 2048> ExpectedDefaultToc() {
  // Starts at zero, so only the other bytes are listed. Numbers stand low byte first, and a zero
  // low byte is skipped by starting at a higher offset: the load address 0x87700000 at 520 needs
  // only 70 87 at 522.
  std::array<BYTE, 2048> t{};
  auto put = [&t](size_t at, std::initializer_list<int> bytes) {
    for (int b : bytes) t[at++] = BYTE(b);
  };
  // Copies no terminator; the zeroed array supplies it after the image names.
  auto text = [&t](size_t at, const char* s) { std::memcpy(&t[at], s, std::strlen(s)); };
  text(0, "NTOC");
  put(4, {0x17, 0x03, 0x02, 0x07});
  put(8, {0x20, 0x20});
  put(28, {0x05});
  put(80, {0x01});
  put(88, {0x01});
  put(92, {0x01});
  // Slot 0 starts here and slot 3 at 1444, which makes a slot 400 bytes long. Bytes 05 00 02 00
  // are the version 0x20005. Slots 1 and 2, from 644 to 1443, stay zero.
  put(244, {0x05});
  put(246, {0x02});
  text(248, "EBOT");
  text(252, "eboot.bin");
  put(512, {0x01});
  put(517, {0x01});
  put(522, {0x70, 0x87});
  put(526, {0x70, 0x87});
  put(640, {0x01});
  put(1444, {0x01});
  text(1448, "CFSH");
  text(1452, "nk.bin");
  put(1712, {0x08});
  // Byte 1 of the sector count at 1716, which makes it 0x6000.
  put(1717, {0x60});
  put(1722, {0x02, 0x80});
  put(1726, {0x02, 0x80});
  return t;
}

TEST_F(TocRecordTest, TOC_Init_OverUsedToc_ExactlyTheDefaultBytes) {
  // The fill makes a byte that TOC_Init fails to set show up as 0xA5, also where zero is expected.
  std::memset(TocBytes(), 0xA5, sizeof(TOC));  // identity, marker and every other byte set
  g_State.g_pBootCfg = nullptr;
  EXPECT_EQ(TOC_Init(), 1);
  const auto expected = ExpectedDefaultToc();
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(TocBytes()[i], expected[i]) << "byte " << i;
  EXPECT_EQ(g_State.g_pBootCfg, &g_State.g_TOC.BootCfg);
  EXPECT_EQ(Log().front(), "+BootConfigInit\r\n");
  EXPECT_EQ(Log()[1], "-BootConfigInit\r\n");
  EXPECT_EQ(Log()[2], "TOC {\r\n");
}

TEST_F(TocRecordTest, BootConfigInit_UsedBootCfg_DefaultsAndRestUntouched) {
  std::memset(TocBytes(), 0xA5, sizeof(TOC));
  BootConfigInit();
  const auto expected = ExpectedDefaultToc();
  // The boot configuration takes up bytes 4 to 243. Bytes 0 and 244 on either side must keep the
  // fill, which shows that the function does not write past its part.
  for (size_t i = 4; i < 244; ++i) ASSERT_EQ(TocBytes()[i], expected[i]) << "byte " << i;
  EXPECT_EQ(TocBytes()[0], 0xA5);
  EXPECT_EQ(TocBytes()[244], 0xA5);
  EXPECT_EQ(g_State.g_pBootCfg, &g_State.g_TOC.BootCfg);
  EXPECT_EQ(Log(), (std::vector<std::string>{"+BootConfigInit\r\n", "-BootConfigInit\r\n"}));
}

TEST_F(TocRecordTest, IsValidImageSignature_Signatures_OnlyTheThreeExactOnes) {
  struct Case {
    DWORD signature;
    BOOL valid;
  };
  // The last cases are near misses: lower case letters, and EBOT with one bit flipped in its top
  // byte, which turns T (0x54) into U (0x55).
  const std::array<Case, 7> cases{{{IMAGE_EBOOT_SIG, 1},
                                   {IMAGE_RAM_SIG, 1},
                                   {IMAGE_XIP_SIG, 1},
                                   {TOC_SIGNATURE, 0},
                                   {MakeSignature('e', 'b', 'o', 't'), 0},
                                   {MakeSignature('E', 'B', 'O', 'T') ^ 0x01000000, 0},
                                   {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    ImageDescriptor d{};
    d.dwSignature = c.signature;
    EXPECT_EQ(IsValidImageSignature(&d), c.valid);
  }
  EXPECT_EQ(IsValidImageSignature(nullptr), 0);
}

std::vector<std::string> SlotLines(unsigned slot, const char* version, const char* signature, const std::string& name,
                                   const char* type, const char* sectors, const char* load, const char* jump,
                                   const char* store) {
  // Eleven lines for a slot; the size checks and indexes in the dump tests count on that number.
  // Values are passed as the hex text expected, without leading zeros.
  return {"ID[" + std::to_string(slot) + "]\r\n",
          "{\r\n",
          std::string("  dwVersion: 0x") + version + "\r\n",
          std::string("  dwSignature: 0x") + signature + "\r\n",
          "  String: " + name + "\r\n",
          std::string("  dwImageType: 0x") + type + "\r\n",
          std::string("  dwTtlSectors: 0x") + sectors + "\r\n",
          std::string("  dwLoadAddress: 0x") + load + "\r\n",
          std::string("  dwJumpAddress: 0x") + jump + "\r\n",
          std::string("  dwStoreOffset: 0x") + store + "\r\n",
          "}\r\n"};
}

TEST_F(TocRecordTest, TOC_Print_DefaultToc_HeaderThenFourSlots) {
  EXPECT_EQ(TOC_Init(), 1);
  const std::vector<std::string> all = Log();
  // 54 lines in all. Stops the test before the iterator arithmetic below if the log is shorter.
  ASSERT_EQ(all.size(), 2u + 8u + 4u * 11u);  // BootConfigInit's two lines, then the dump
  const std::vector<std::string> dump(all.begin() + 2, all.end());
  // The header prints its signature in lower case hex, the slots in upper case. 0x434f544e is NTOC
  // read low byte first.
  std::vector<std::string> expected = {"TOC {\r\n",          "dwSignature: 0x434f544e\r\n",
                                       "BootCfg\r\n",        "{\r\n",
                                       "  ConfigFlags: 0x2020\r\n", "  dwBootDelay: 0x5\r\n",
                                       "  MAC Address: 00:00:00:00:00:00\r\n", "}\r\n"};
  // The empty slots 1 and 2 are printed too, with zeros and an empty name.
  for (auto s : {SlotLines(0, "20005", "544F4245", "eboot.bin", "1", "100", "87700000", "87700000", "1"),
                 SlotLines(1, "0", "0", "", "0", "0", "0", "0", "0"),
                 SlotLines(2, "0", "0", "", "0", "0", "0", "0", "0"),
                 SlotLines(3, "1", "48534643", "nk.bin", "8", "6000", "80020000", "80020000", "0")})
    expected.insert(expected.end(), s.begin(), s.end());
  EXPECT_EQ(dump, expected);
}

TEST_F(TocRecordTest, TOC_Print_MacOctets_InMemoryOrder) {
  const std::array<BYTE, 6> mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
  std::memcpy(g_State.g_TOC.BootCfg.MacAddress, mac.data(), mac.size());
  TOC_Print();
  EXPECT_EQ(Log().at(6), "  MAC Address: 00:1A:2B:3C:4D:FE\r\n");
}

TEST_F(TocRecordTest, TOC_Print_UnterminatedNameAndFullTail_StaysInItsFields) {
  EXPECT_EQ(TOC_Init(), 1);
  ImageDescriptor& nk = g_State.g_TOC.id[3];
  // Fills the whole field and leaves no terminator, so the printing has to stop at the field's
  // length.
  std::memset(nk.String, 'A', IMAGE_STRING_LEN);
  nk.dwImageType = MakeSignature('Z', 'Z', 'Z', 'Z');  // what a reader running on would print
  std::memset(g_State.g_TOC.Reserved, 'X', sizeof(g_State.g_TOC.Reserved));
  // Drops the lines TOC_Init logged, so that the indexes below count from the start of the dump.
  dev().ClearJournal();
  TOC_Print();
  const std::vector<std::string> dump = Log();
  ASSERT_EQ(dump.size(), 8u + 4u * 11u) << "no fifth slot";
  // Index 45: 8 header lines, 3 slots of 11 lines, then the fifth line of slot 3.
  EXPECT_EQ(dump[8 + 3 * 11 + 4], "  String: " + std::string(IMAGE_STRING_LEN, 'A') + "\r\n");
  EXPECT_EQ(dump.back(), "}\r\n");
}

}  // namespace
