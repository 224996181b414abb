#include <gtest/gtest.h>

#include <string>

#include "common/common.h"
#include "support/support.h"

namespace {

std::string Narrow(const std::u16string& s) { return sim::ToUtf8(s); }

template <class... A>
std::string Wide(WideFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  WCHAR buf[LOG_LINE_MAX];
  WFormat(buf, LOG_LINE_MAX, fmt, args...);
  return Narrow(buf);
}

TEST(Format_LinesOfTheShell, RenderExactly) {
  const WCHAR path[] = u"\\flashdisk\\R718C-Update";
  const BYTE name[] = "eboot.bin";
  const BYTE mac0 = 0x00, mac1 = 0x1A;
  EXPECT_EQ(Wide(u"TeskShell Start %.2d:%.2d:%.2d \r\n", 7, 9, 0), "TeskShell Start 07:09:00 \r\n");
  EXPECT_EQ(Wide(u"DirPath== %s \r\n", path), "DirPath== \\flashdisk\\R718C-Update \r\n");
  EXPECT_EQ(Wide(u"  String: %S\r\n", name), "  String: eboot.bin\r\n");
  EXPECT_EQ(Wide(u"  MAC Address: %B:%B\r\n", mac0, mac1), "  MAC Address: 00:1A\r\n");
  EXPECT_EQ(Wide(u"dwSignature: 0x%x\r\n", TOC_SIGNATURE), "dwSignature: 0x434f544e\r\n");
  EXPECT_EQ(Wide(u"  dwVersion: 0x%X\r\n", DWORD{0x20005}), "  dwVersion: 0x20005\r\n");
  EXPECT_EQ(Wide(u"ID[%u]\r\n", DWORD{3}), "ID[3]\r\n");
  EXPECT_EQ(Wide(u"Check BINFS: %4d/%2d/%2d %2d:%2d \r\n", 2021, 3, 3, 7, 9),
            "Check BINFS: 2021/ 3/ 3  7: 9 \r\n");
  EXPECT_EQ(Wide(u"ERROR(%d)- Cannot find Image Path \r\n", DWORD{3}), "ERROR(3)- Cannot find Image Path \r\n");
  EXPECT_EQ(Wide(u"CheckCRCFile: CRC is not match. CAL: 0x%X READ: 0x%X \r\n", 0xCADBBE3Du, 0u),
            "CheckCRCFile: CRC is not match. CAL: 0xCADBBE3D READ: 0x0 \r\n");
  EXPECT_EQ(Wide(u"NumSectors\t\t==0x%X \r\n", DWORD{0x55C0}), "NumSectors\t\t==0x55C0 \r\n");
}

struct Case {
  const char* fmt;
  FmtArg arg;
  const char* want;
};

TEST(FormatInto_ConversionTable, MatchesPrintf) {
  const char* text = "abc";
  const Case cases[] = {
      {"%d", {FmtType::Int, 0xFFFFFFFFu}, "-1"},
      {"%u", {FmtType::Int, 0xFFFFFFFFu}, "4294967295"},
      {"%x", {FmtType::Int, 0xABCDu}, "abcd"},
      {"%08X", {FmtType::Int, 0xABCDu}, "0000ABCD"},
      {"%.2d", {FmtType::Int, 5u}, "05"},
      {"%.2d", {FmtType::Int, 123u}, "123"},
      {"%4d", {FmtType::Int, 42u}, "  42"},
      {"%-4d|", {FmtType::Int, 42u}, "42  |"},
      {"%2d", {FmtType::Int, 123u}, "123"},
      {"%+d", {FmtType::Int, 5u}, "+5"},
      {"%#x", {FmtType::Int, 255u}, "0xff"},
      {"%d", {FmtType::Int, 0u}, "0"},
      {"%.0d", {FmtType::Int, 0u}, ""},
      {"%B", {FmtType::Octet, 0x0Au}, "0A"},
      {"%c", {FmtType::Int, 'Z'}, "Z"},
      {"%5S|", {FmtType::Narrow, 0, text}, "  abc|"},
      {"%.2S", {FmtType::Narrow, 0, text}, "ab"},
      {"%S", {FmtType::Narrow, 0, nullptr}, "(null)"},
      {"100%%", {}, "100%"},
      {"%s", {FmtType::Int, 1u}, "<?>"},   // mismatch caught at run time too
      {"%d %d", {FmtType::Int, 1u}, "1 <?>"},  // missing argument
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    char out[64];
    FormatInto(out, sizeof out, c.fmt, &c.arg, c.arg.type == FmtType::None ? 0 : 1);
    EXPECT_STREQ(out, c.want);
  }
}

TEST(FormatInto_SmallBuffer, CutsAndTerminates) {
  char out[6];
  const FmtArg a{FmtType::Int, 123456789u};
  EXPECT_EQ(FormatInto(out, sizeof out, "n=%d!", &a, 1), 5u);
  EXPECT_STREQ(out, "n=123");
  WCHAR w[1];
  EXPECT_EQ(FormatInto(w, 1, u"abc", nullptr, 0), 0u);
  EXPECT_EQ(w[0], 0);
}

TEST(FormatInto_WideTextInNarrowLine, IsRefused) {
  const FmtArg a{FmtType::Wide, 0, u"x"};
  char out[8];
  FormatInto(out, sizeof out, "%s", &a, 1);
  EXPECT_STREQ(out, "<?>");
}

}  // namespace
