/*
 * Renders format strings by three routes and compares the exact text: the typed wide form, whose
 * arguments are checked while compiling, FormatInto with a ready-made argument table, and the
 * varargs form without that check. A conversion that has no fitting argument becomes "<?>" instead
 * of stopping the line. Output that is too long is cut and still terminated.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/common.h"
#include "support/support.h"

namespace {

std::string Narrow(const std::u16string& s) { return sim::ToUtf8(s); }

// type_identity_t keeps the format out of type deduction, so A comes from the arguments alone. The
// literal is then converted to WideFormat for just those types, which is where a mismatch stops
// the compile.
template <class... A>
std::string Wide(WideFormat<std::type_identity_t<A>...> fmt, const A&... args) {
  WCHAR buf[LOG_LINE_MAX];
  WFormat(buf, LOG_LINE_MAX, fmt, args...);
  return Narrow(buf);
}

// The precision in %.2d pads with zeros (7 gives "07"), while the width in %2d pads with blanks (3
// gives " 3"). The letter case of %x and %X carries over to the hex digits.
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

// One format, the one argument it gets and the text wanted. An argument carries a type tag, a
// 32-bit number and a text pointer; the tag says which of the two counts.
struct Case {
  const char* fmt;
  FmtArg arg;
  const char* want;
};

TEST(FormatInto_ConversionTable, MatchesPrintf) {
  const char* text = "abc";
  // The conversion decides how the bits are read: 0xFFFFFFFF is -1 for %d and 4294967295 for %u. A
  // tag that does not fit the conversion gives "<?>", as does a second %d with only one argument.
  const Case cases[] = {
      {"%d", {FMT_INT, 0xFFFFFFFFu, nullptr}, "-1"},
      {"%u", {FMT_INT, 0xFFFFFFFFu, nullptr}, "4294967295"},
      {"%x", {FMT_INT, 0xABCDu, nullptr}, "abcd"},
      {"%08X", {FMT_INT, 0xABCDu, nullptr}, "0000ABCD"},
      {"%.2d", {FMT_INT, 5u, nullptr}, "05"},
      {"%.2d", {FMT_INT, 123u, nullptr}, "123"},
      {"%4d", {FMT_INT, 42u, nullptr}, "  42"},
      {"%-4d|", {FMT_INT, 42u, nullptr}, "42  |"},
      {"%2d", {FMT_INT, 123u, nullptr}, "123"},
      {"%+d", {FMT_INT, 5u, nullptr}, "+5"},
      {"%#x", {FMT_INT, 255u, nullptr}, "0xff"},
      {"%d", {FMT_INT, 0u, nullptr}, "0"},
      {"%.0d", {FMT_INT, 0u, nullptr}, ""},
      {"%B", {FMT_OCTET, 0x0Au, nullptr}, "0A"},
      {"%c", {FMT_INT, 'Z', nullptr}, "Z"},
      {"%5S|", {FMT_NARROW, 0, text}, "  abc|"},
      {"%.2S", {FMT_NARROW, 0, text}, "ab"},
      {"%S", {FMT_NARROW, 0, nullptr}, "(null)"},
      {"100%%", {}, "100%"},
      {"%s", {FMT_INT, 1u, nullptr}, "<?>"},   // mismatch caught at run time too
      {"%d %d", {FMT_INT, 1u, nullptr}, "1 <?>"},  // missing argument
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    char out[64];
    // The row without an argument passes a count of 0, so "%%" has to work without touching the
    // table.
    FormatInto(out, sizeof out, c.fmt, &c.arg, c.arg.type == FMT_NONE ? 0 : 1);
    EXPECT_STREQ(out, c.want);
  }
}

TEST(FormatInto_SmallBuffer, CutsAndTerminates) {
  char out[6];
  const FmtArg a{FMT_INT, 123456789u, nullptr};
  // Room for five characters and the terminator: "n=123456789!" is cut to "n=123". The result
  // counts what was stored, unlike snprintf, which returns the length it would have needed.
  EXPECT_EQ(FormatInto(out, sizeof out, "n=%d!", &a, 1), 5u);
  EXPECT_STREQ(out, "n=123");
  // A buffer of one element holds only the terminator, so no text is stored and the result is 0.
  WCHAR w[1];
  EXPECT_EQ(FormatInto(w, 1, u"abc", nullptr, 0), 0u);
  EXPECT_EQ(w[0], 0);
}

TEST(FormatInto_WideTextInNarrowLine, IsRefused) {
  // In a narrow line %s takes 8-bit text. The tag tells the two text types apart, so the wide
  // pointer is never read as bytes.
  const FmtArg a{FMT_WIDE, 0, u"x"};
  char out[8];
  FormatInto(out, sizeof out, "%s", &a, 1);
  EXPECT_STREQ(out, "<?>");
}

// The device's form, without the host's checking layer: each argument is read as its
// conversion says, and what the checking layer would refuse still never reads out of step.
TEST(FormatList_Varargs, ReadsEachArgumentAsItsConversionSays) {
  const char narrow[] = "ab";
  const WCHAR wide[] = u"cd";
  const WCHAR wch = u'W';
  struct Row {
    std::string got, want;
  };
  char n[64];
  WCHAR w[64];
  // Each row formats into a shared buffer and then copies it into a string, all before the next
  // row overwrites it; initialisers in braces run from left to right. The last row has 17
  // conversions: sixteen digits come out and the seventeenth gives "<?>".
  const Row rows[] = {
      {(vararg::NFormat(n, sizeof n, "%d|%u|%X", -2, 7u, 0xBEEFu), n), "-2|7|BEEF"},
      {(vararg::NFormat(n, sizeof n, "%B:%B", 0x1FF, 0x0A), n), "FF:0A"},  // an octet is its low byte
      {(vararg::NFormat(n, sizeof n, "%s %S", narrow, narrow), n), "ab ab"},
      {(vararg::NFormat(n, sizeof n, "%q %d", 5), n), "<?> 5"},  // an unknown conversion takes no argument
      {(vararg::NFormat(n, sizeof n, "%s", static_cast<const char*>(nullptr)), n), "(null)"},
      {(vararg::WFormat(w, 64, u"%s %S %c", wide, narrow, wch), Narrow(w)), "cd ab W"},
      {(vararg::NFormat(n, sizeof n, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3,
                        4, 5, 6),
        n),
       "0123456789012345<?>"},  // past the most one line takes
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

}  // namespace
