// The device folder: device.toml reading and writing, opening and saving a folder.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/folder.h"
#include "support/support.h"

namespace {

using testing_support::TempDir;

// Missing parent folders are created first, so a test can name a nested path straight away. Binary
// mode keeps the bytes exactly as given, which matters for the image files, whose size is checked.
// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// next call can open it.
void Write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A configuration chosen to strain the writer and the parser together. The name needs escapes for
// its quotes and backslash, the sector count does not fit in 32 bits, 127 is the last block of a
// 128-block chip, one status uses all 32 bits, and the date exists only in a leap year.
sim::DeviceConfig Unusual() {
  sim::DeviceConfig c;
  c.nand.blocks = 128;
  c.nand.bad = {9, 77};
  c.nand.reserved = {12};
  c.nand.status = {{0, 0x1}, {12, 0x4}, {127, 0xFFFFFFFF}};
  c.nand.eboot_update = 0;
  c.nand.strict_flags = false;
  c.boot_key = 0x10;
  c.partition_name = u"Part \"01\"\\x";
  c.file_system = u"F\u00c4T";
  c.sectors = 0x123456789ull;
  c.time = sim::LocalTime{2024, 2, 29, 23, 59, 58};
  c.virtual_sleep = false;
  c.absent = {"PWR1:", "BRL1:"};
  c.copy_chunk = 1;
  c.copy_reports_start = false;
  return c;
}

// Compares field by field, so a field added to DeviceConfig must be added here too, or the
// round-trip tests will not notice when it gets lost.
void ExpectSame(const sim::DeviceConfig& a, const sim::DeviceConfig& b) {
  EXPECT_EQ(a.nand.blocks, b.nand.blocks);
  EXPECT_EQ(a.nand.bad, b.nand.bad);
  EXPECT_EQ(a.nand.reserved, b.nand.reserved);
  EXPECT_EQ(a.nand.status, b.nand.status);
  EXPECT_EQ(a.nand.eboot_update, b.nand.eboot_update);
  EXPECT_EQ(a.nand.strict_flags, b.nand.strict_flags);
  EXPECT_EQ(a.boot_key, b.boot_key);
  EXPECT_EQ(a.partition_name, b.partition_name);
  EXPECT_EQ(a.file_system, b.file_system);
  EXPECT_EQ(a.sectors, b.sectors);
  // Must come before the block below, which reads both times once a has one. A failed ASSERT
  // returns from this helper only: the remaining fields go unchecked, but the calling test carries
  // on.
  ASSERT_EQ(a.time.has_value(), b.time.has_value());
  if (a.time) {
    // Putting the six parts into vectors lets one check cover the whole time and print both sides
    // when they differ.
    EXPECT_EQ(std::vector<int>({a.time->year, a.time->month, a.time->day, a.time->hour, a.time->minute, a.time->second}),
              std::vector<int>({b.time->year, b.time->month, b.time->day, b.time->hour, b.time->minute, b.time->second}));
  }
  EXPECT_EQ(a.virtual_sleep, b.virtual_sleep);
  EXPECT_EQ(a.absent, b.absent);
  EXPECT_EQ(a.copy_chunk, b.copy_chunk);
  EXPECT_EQ(a.copy_reports_start, b.copy_reports_start);
}

TEST(DeviceToml, TextThenParse_RoundTrip_SameConfig) {
  // The second pass has no fixed time, and that absence has to survive the trip as well.
  for (const bool fixed_clock : {true, false}) {
    SCOPED_TRACE(fixed_clock);
    sim::DeviceConfig c = Unusual();
    if (!fixed_clock) c.time.reset();
    const std::string text = sim::DeviceTomlText(c);
    EXPECT_NE(text.find("# "), std::string::npos);  // commented
    // Starts from the defaults, and parsing leaves a field alone when its key is missing. A key
    // the writer forgot would therefore show up as a default value where Unusual() set another
    // one.
    sim::DeviceConfig back;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceToml(text, &back, &error)) << error << "\n" << text;
    ExpectSame(back, c);
  }
  sim::DeviceConfig defaults, back;
  std::string error;
  ASSERT_TRUE(sim::ParseDeviceToml(sim::DeviceTomlText(defaults), &back, &error)) << error;
  ExpectSame(back, defaults);
}

// Covers forms a person may type by hand: quoted and bare block keys, a binary number, false for a
// number, an unquoted date and a lower-case device name. The block lists also come before the
// block count, so 70 and 99 have to be judged against the 100 that follows them.
TEST(DeviceToml, Parse_OtherSpellings_Accepted) {
  sim::DeviceConfig c;
  std::string error;
  ASSERT_TRUE(sim::ParseDeviceToml("[nand]\nbad = [70]\nstatus = { \"99\" = 4, 7 = 0b1 }\nblocks = 100\n"
                                   "eboot_update = false\n"
                                   "[clock]\ntime = 2021-03-03T07:09:00\n"
                                   "[drivers]\nabsent = [\"pcd1:\"]\n",
                                   &c, &error))
      << error;
  EXPECT_EQ(c.nand.blocks, 100u);
  EXPECT_EQ(c.nand.bad, std::vector<uint32_t>{70});
  // The map is ordered by block number, so 7 comes first although the text names 99 first.
  EXPECT_EQ(c.nand.status, (std::map<uint32_t, uint32_t>{{7, 1}, {99, 4}}));
  // This key takes an integer or a boolean, and false is stored as 0.
  EXPECT_EQ(c.nand.eboot_update, 0u);
  ASSERT_TRUE(c.time.has_value());
  EXPECT_EQ(c.time->hour, 7);
  EXPECT_EQ(c.time->minute, 9);
  EXPECT_EQ(c.absent, std::vector<std::string>{"PCD1:"});
  // Keys left out keep what was there.
  sim::DeviceConfig d;
  // Empty text is a valid file that sets nothing.
  ASSERT_TRUE(sim::ParseDeviceToml("", &d, &error));
  ExpectSame(d, sim::DeviceConfig{});
}

// Accepts both ends of the copy_chunk range, 1 and 1073741824 (2 to the power of 30). The values
// just outside, 0 and 1073741825, are among the refused cases further down. Where a case leaves a
// key out, the expected value is the default: 65536 for the chunk and true for the start report.
TEST(DeviceToml, Parse_FileSystemKeys_EdgesAccepted) {
  struct Case {
    std::string text;
    uint32_t chunk;
    bool reports_start;
  };
  const std::vector<Case> cases = {
      {"[filesystem]\ncopy_chunk = 1\n", 1, true},
      {"[filesystem]\ncopy_chunk = 1073741824\ncopy_reports_start = true\n", 1073741824, true},
      {"[filesystem]\ncopy_reports_start = false\n", 64 * 1024, false},
      {"[filesystem]\ncopy_chunk = 0x1000\ncopy_reports_start = false\n", 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim::DeviceConfig config;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceToml(c.text, &config, &error)) << error;
    EXPECT_EQ(config.copy_chunk, c.chunk);
    EXPECT_EQ(config.copy_reports_start, c.reports_start);
  }
}

struct RefusedCase {
  std::string text;
  std::string message;  // the refusal starts with this
};

// Runs each text through the parser and checks three things: it is refused, the message begins as
// expected, and the configuration passed in is left alone. The checks are EXPECTs, so one failing
// case does not hide the later ones.
void ExpectRefused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim::DeviceConfig config;
    // No case sets blocks to 99, so the value works as a marker. In a text with blocks = 64 and
    // bad = [64], the first key is fine by itself, yet it must not be stored because the second is
    // refused.
    config.nand.blocks = 99;
    std::string error;
    EXPECT_FALSE(sim::ParseDeviceToml(c.text, &config, &error));
    // With a start position of 0, rfind can match only at the very beginning, so this is a "starts
    // with" test. A case may thus stop before the end of a long message, as the one for sectors
    // does after "between 0".
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(config.nand.blocks, 99u) << "a refused text changes nothing";
  }
}

TEST(DeviceToml, Parse_BadInput_RefusedNamingTheKey) {
  // Some rows guard less obvious paths. 7 and 07 are different keys to TOML but the same block, so
  // the duplicate has to be found after conversion to a number. 4294967297 would become a valid 1
  // if cut to 32 bits before the range check. 4.0 is refused although it is whole, because its
  // type is a float. 2021-02-29 is well formed but not a real day, and 32 letters are one more
  // than a name may have.
  const std::vector<RefusedCase> cases = {
      {"[nand]\nblocks = \"64\"\n", "device.toml: [nand] blocks must be an integer"},
      {"[nand]\nblocks = 0\n", "device.toml: [nand] blocks must be between 7 and 65536"},
      {"[nand]\nblocks = 6\n", "device.toml: [nand] blocks must be between 7 and 65536"},
      {"[nand]\nblocks = 65537\n", "device.toml: [nand] blocks must be between 7 and 65536"},
      {"[nand]\nblocks = 64\nbad = [64]\n", "device.toml: [nand] bad: block 64 is not on a chip of 64 blocks (0 to 63)"},
      {"[nand]\nblocks = 64\nreserved = [-1]\n", "device.toml: [nand] reserved: -1 is no block number; blocks are numbered from 0"},
      {"[nand]\nbad = [\"x\"]\n", "device.toml: [nand] bad must be an array of block numbers"},
      {"[nand]\nbad = 3\n", "device.toml: [nand] bad must be an array of block numbers"},
      {"[nand]\nstatus = [7]\n", "device.toml: [nand] status must be a table of block = bits"},
      {"[nand]\nblocks = 64\nstatus = { 64 = 1 }\n",
       "device.toml: [nand] status key '64' must be a block number below blocks (64)"},
      {"[nand]\nstatus = { b7 = 1 }\n", "device.toml: [nand] status key 'b7' must be a block number"},
      {"[nand]\nstatus = { \"\" = 1 }\n", "device.toml: [nand] status key '' must be a block number"},
      {"[nand]\nstatus = { 7 = \"1\" }\n", "device.toml: [nand] status of block 7 must be an integer"},
      {"[nand]\nstatus = { 7 = -1 }\n", "device.toml: [nand] status of block 7 must be between 0 and 4294967295"},
      {"[nand]\nstatus = { 7 = 1, 07 = 4 }\n", "device.toml: [nand] status names block 7 twice"},
      {"[nand]\neboot_update = \"yes\"\n", "device.toml: [nand] eboot_update must be an integer or true/false"},
      {"[nand]\nstrict_flags = 1\n", "device.toml: [nand] strict_flags must be true or false"},
      {"[nand]\nblock = 64\n", "device.toml: [nand] unknown key 'block'"},
      {"[power]\nboot_key = 256\n", "device.toml: [power] boot_key must be between 0 and 255"},
      {"[power]\nboot_key = true\n", "device.toml: [power] boot_key must be an integer"},
      {"[power]\nbootkey = 1\n", "device.toml: [power] unknown key 'bootkey'"},
      {"[storage]\nsectors = -1\n", "device.toml: [storage] sectors must be between 0"},
      {"[storage]\nsectors = 1.5\n", "device.toml: [storage] sectors must be an integer"},
      {"[storage]\npartition_name = 5\n", "device.toml: [storage] partition_name must be a string"},
      {"[storage]\nfile_system = \"" + std::string(32, 'F') + "\"\n", "device.toml: [storage] file_system must have at most 31"},
      {"[clock]\ntime = \"2021-13-01 00:00:00\"\n", "device.toml: [clock] time is not a valid date and time"},
      {"[clock]\ntime = \"2021-02-29 00:00:00\"\n", "device.toml: [clock] time is not a valid date and time"},
      {"[clock]\ntime = \"yesterday\"\n", "device.toml: [clock] time must read \"YYYY-MM-DD HH:MM:SS\""},
      {"[clock]\ntime = 2021-03-03T07:09:00Z\n", "device.toml: [clock] time must be a local time"},
      {"[clock]\nvirtual_sleep = \"no\"\n", "device.toml: [clock] virtual_sleep must be true or false"},
      {"[filesystem]\ncopy_chunk = 0\n",
       "device.toml: [filesystem] copy_chunk must be between 1 and 1073741824 (is 0)"},
      {"[filesystem]\ncopy_chunk = -1\n", "device.toml: [filesystem] copy_chunk must be between 1 and 1073741824"},
      {"[filesystem]\ncopy_chunk = 1073741825\n",
       "device.toml: [filesystem] copy_chunk must be between 1 and 1073741824 (is 1073741825)"},
      {"[filesystem]\ncopy_chunk = 4294967297\n", "device.toml: [filesystem] copy_chunk must be between 1"},
      {"[filesystem]\ncopy_chunk = \"64\"\n", "device.toml: [filesystem] copy_chunk must be an integer"},
      {"[filesystem]\ncopy_chunk = 4.0\n", "device.toml: [filesystem] copy_chunk must be an integer"},
      {"[filesystem]\ncopy_reports_start = 1\n", "device.toml: [filesystem] copy_reports_start must be true or false"},
      {"[filesystem]\nchunk = 4\n", "device.toml: [filesystem] unknown key 'chunk'"},
      {"filesystem = true\n", "device.toml: filesystem must be a table"},
      {"[drivers]\nabsent = [\"XYZ1:\"]\n", "device.toml: [drivers] absent names an unknown device \"XYZ1:\""},
      {"[drivers]\nabsent = \"PWR1:\"\n", "device.toml: [drivers] absent must be an array of device names"},
      {"[drivers]\npresent = []\n", "device.toml: [drivers] unknown key 'present'"},
      {"[fault]\n", "device.toml: unknown table [fault]"},
      {"blocks = 64\n", "device.toml: unknown key 'blocks'"},
      {"nand = 5\n", "device.toml: nand must be a table"},
      {"[nand\nblocks = 64\n", "device.toml: line 1"},
  };
  ExpectRefused(cases);
}

// The TOML reader underneath ran into undefined behaviour on many non-ASCII characters (a file
// holding only "\xC3\xA9" was enough), even past a quote; they must come back as a refusal that
// names the place.
TEST(DeviceToml, Parse_CharacterTheReaderMishandles_RefusedWithItsPlace) {
  // Columns count characters, not bytes: in the last row the four-byte emoji takes one column,
  // which puts U+00E9 at column 8. That row also shows that a comment is no shelter. Only the
  // first row spells out the escape hint; the others stop after the code point.
  const std::vector<RefusedCase> cases = {
      {"\xC3\xA9", "device.toml: line 1, column 1: U+00E9 cannot be read here; in a string write it as \\u00E9"},
      {"\xC2\xA1", "device.toml: line 1, column 1: U+00A1"},
      {"[nand]\xD2\x99\n", "device.toml: line 1, column 7: U+0499"},
      {"[nand]\nblocks = 64\xC3\xA9\n", "device.toml: line 2, column 12: U+00E9"},
      {"[nand]\nbad = [\xC7\x98]\n", "device.toml: line 2, column 8: U+01D8"},
      {"[nand]\nblocks = 64\xE2\xB1\x9E\n", "device.toml: line 2, column 12: U+2C5E"},
      {"[nand]\nblocks = 64\xE3\x80\x81\n", "device.toml: line 2, column 12: U+3001"},
      {"[nand]\nblocks = 64\xE3\x81\x97\n", "device.toml: line 2, column 12: U+3057"},
      {"[nand]\nblocks = 64\xEF\xAC\xA6\n", "device.toml: line 2, column 12: U+FB26"},
      {"[nand]\nblocks = 64\xEF\xBB\xBE\n", "device.toml: line 2, column 12: U+FEFE"},
      // found by fuzzing: the reader goes on through a bad value into the quoted text
      {"[nand]\nblocks = 64o+o[v\"\x08\xEF\xB3\xBF\x08o\n", "device.toml: line 2, column 19: U+FCFF"},
      {"[storage]\npartition_name = \"\"\"a\\\n  \xC3\xA9\"\"\"\n", "device.toml: line 3, column 3: U+00E9"},
      {"[storage]\npartition_name = \"Caf\xC3\xA9\"\n", "device.toml: line 2, column 22: U+00E9"},
      {"# \xF0\x9F\x98\x80 caf\xC3\xA9\n", "device.toml: line 1, column 8: U+00E9"},
  };
  ExpectRefused(cases);
}

TEST(DeviceToml, Parse_OtherNonAsciiAndEscapes_Accepted) {
  struct Case {
    std::string text;
    // Held in UTF-16 units, so U+1F600 is expected as a surrogate pair.
    std::u16string partition;
  };
  // Several rows sit right beside refused characters: U+2C5D, U+3058, U+FB25 and U+FEFF pass raw,
  // while U+2C5E, U+3057, U+FB26 and U+FEFE do not. This pins the refusal to the exact characters
  // instead of whole ranges. The first row shows that refused characters are fine as escapes. A
  // byte order mark at the start of the text is dropped, but inside a string it is kept as part of
  // the name.
  const std::vector<Case> cases = {
      {"[storage]\npartition_name = \"\\u00E9\\u0416\\u3001\\uFB26\"\n", u"\u00e9\u0416\u3001\ufb26"},
      {"# \xE4\xB8\xAD \xC2\xA0\n[storage]\npartition_name = \"\xE4\xB8\xAD\"\n", u"\u4e2d"},
      {"[storage]\npartition_name = '\xE3\x80\x80\xEF\xBB\xBF'\n", u"\u3000\ufeff"},
      {"[storage]\npartition_name = \"\xE2\xB1\x9D\xE3\x81\x98\xEF\xAC\xA5\xEF\xBB\xBF\"\n", u"\u2c5d\u3058\ufb25\ufeff"},
      {"[storage]\npartition_name = \"\xF0\x9F\x98\x80\"\n", u"\U0001F600"},
      {"\xEF\xBB\xBF[storage]\npartition_name = \"P\"\n", u"P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim::DeviceConfig config;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceToml(c.text, &config, &error)) << error;
    EXPECT_EQ(config.partition_name, c.partition);
  }
}

// Every name the reader mishandles goes out escaped and comes back the same.
TEST(DeviceToml, TextThenParse_NonAsciiNames_SameNames) {
  // The third name consists of characters that are refused when written raw, so it returns only if
  // the writer escapes each one. U+1F600 lies outside the 16-bit range and must not be split into
  // two broken halves on the way.
  for (const std::u16string name : {u"\u00e9", u"F\u00c4T", u"\u3001\ufb26\ufefe", u"\U0001F600", u"\u00a0x"}) {
    sim::DeviceConfig c;
    c.partition_name = name;
    c.file_system = name;
    const std::string text = sim::DeviceTomlText(c);
    sim::DeviceConfig back;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceToml(text, &back, &error)) << error << "\n" << text;
    EXPECT_EQ(back.partition_name, name);
    EXPECT_EQ(back.file_system, name);
  }
}

// Repairs the folder one step at a time and expects the next complaint after each. Since later
// parts are still missing at each step, this also fixes the order of the checks: the folder
// itself, the presence of device.toml, then fs, then the contents of device.toml, and the image
// last.
TEST(DeviceFolder, Open_MissingOrWrongParts_ClearMessage) {
  TempDir tmp;
  const auto dir = tmp.path() / "dev";
  std::string error;
  EXPECT_EQ(sim::OpenDeviceFolder(dir, &error), nullptr);
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  Write(dir, "a file");
  EXPECT_EQ(sim::OpenDeviceFolder(dir, &error), nullptr);
  EXPECT_EQ(error, dir.string() + " is not a folder");
  // The plain file has to go first, because create_directories cannot make a folder where a file
  // stands.
  std::filesystem::remove(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(sim::OpenDeviceFolder(dir, &error), nullptr);
  EXPECT_NE(error.find("device.toml is missing"), std::string::npos) << error;
  Write(dir / "device.toml", "[nand]\nblocks = 8\n");
  EXPECT_EQ(sim::OpenDeviceFolder(dir, &error), nullptr);
  EXPECT_NE(error.find("fs is missing"), std::string::npos) << error;
  std::filesystem::create_directories(dir / "fs");
  // There is no image yet, so getting the parser's message shows that the configuration is read
  // before nand.img is looked for. The message comes through unchanged, without the folder's path.
  Write(dir / "device.toml", "[nand]\nblocks = \"8\"\n");
  EXPECT_EQ(sim::OpenDeviceFolder(dir, &error), nullptr);
  EXPECT_EQ(error, "device.toml: [nand] blocks must be an integer");
  Write(dir / "device.toml", "[nand]\nblocks = 8\n");
  // Five bytes, where a chip of 8 blocks needs 1052672.
  Write(dir / "nand.img", "short");
  EXPECT_EQ(sim::OpenDeviceFolder(dir, &error), nullptr);
  EXPECT_NE(error.find("nand.img"), std::string::npos) << error;
  std::filesystem::remove(dir / "nand.img");
  EXPECT_EQ(sim::OpenDeviceFolder(dir, &error), nullptr) << "a missing image is not an erased chip";
  EXPECT_NE(error.find("nand.img is missing"), std::string::npos) << error;
  EXPECT_NE(error.find("tesk init"), std::string::npos) << error;
  // A refused open must not leave a fresh image behind, or the next open would succeed on an empty
  // chip.
  EXPECT_FALSE(std::filesystem::exists(dir / "nand.img"));
  // 8 blocks of 64 pages of 2056 bytes each, filled with 0xFF, the state of erased flash.
  Write(dir / "nand.img", std::string(size_t(8) * 64 * 2056, '\xFF'));
  auto d = sim::OpenDeviceFolder(dir, &error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_EQ(d->config().nand.blocks, 8u);
  // The expected path is made canonical too, since the temporary folder may be reached through a
  // symbolic link and would then differ as text.
  EXPECT_EQ(d->fs_root(), std::filesystem::weakly_canonical(dir / "fs"));
}

TEST(DeviceFolder, SaveThenOpen_NandAndFilesKept) {
  TempDir tmp;
  const auto dir = tmp.path() / "dev";
  std::filesystem::create_directories(dir / "fs" / "flashdisk");
  sim::DeviceConfig c;
  c.nand.blocks = 8;
  Write(dir / "device.toml", sim::DeviceTomlText(c));
  Write(dir / "nand.img", std::string(size_t(8) * 64 * 2056, '\xFF'));
  std::string error;
  auto d = sim::OpenDeviceFolder(dir, &error);
  ASSERT_NE(d, nullptr) << error;
  // Page 70 is page 6 of block 1 (64 + 6). Writing its first and last byte, 0 and 2055, shows that
  // the whole page is saved, not just a leading part of it.
  d->nand().page(70)[0] = 0x12;
  d->nand().page(70)[2055] = 0x34;
  ASSERT_TRUE(sim::SaveDeviceFolder(*d, dir, &error)) << error;
  EXPECT_EQ(std::filesystem::file_size(dir / "nand.img"), uintmax_t(8) * 64 * 2056);
  // The first device is destroyed before the folder is opened again, so the values checked below
  // have to come from disk.
  d.reset();
  auto again = sim::OpenDeviceFolder(dir, &error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(again->nand().page(70)[0], 0x12);
  EXPECT_EQ(again->nand().page(70)[2055], 0x34);
  // Page 71 begins right after the byte set at 2055, so a page size or offset that is off by one
  // would show here.
  EXPECT_EQ(again->nand().page(71)[0], 0xFF);

  // Saving to a folder that does not hold the device copies its configuration and files.
  Write(dir / "fs" / "flashdisk" / "a.txt", "a");
  // This folder does not exist yet, so saving has to create it. The file a.txt was put on disk
  // after the device was opened, so the copy must take the files as they are at the time of
  // saving.
  const auto copy = tmp.path() / "copy";
  ASSERT_TRUE(sim::SaveDeviceFolder(*again, copy, &error)) << error;
  // Opening the copy is itself a check, because a folder without device.toml, fs or a full-size
  // nand.img is refused.
  auto third = sim::OpenDeviceFolder(copy, &error);
  ASSERT_NE(third, nullptr) << error;
  EXPECT_EQ(third->config().nand.blocks, 8u);
  EXPECT_TRUE(std::filesystem::exists(copy / "fs" / "flashdisk" / "a.txt"));
  EXPECT_EQ(third->nand().page(70)[0], 0x12);
}

}  // namespace
