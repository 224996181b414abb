// Writes the seed inputs of the fuzz targets: small valid examples made with the same code that
// builds update packages, TOC pages and device.toml files, so that each target starts past its
// format's first checks. Usage: fuzz_make_seeds DIR (writes DIR/<target>/<name>).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "fuzz_input.h"
#include "sim/folder.h"
#include "tools/package.h"
#include "toc/toc.h"

namespace {

using tesk::Bytes;

std::filesystem::path g_out;

void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const auto dir = g_out / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 37 + (i >> 3));
  return b;
}

// fuzz_crcfile's input: the first byte cuts the rest into image and companion. Past a few
// hundred bytes the cut cannot fall on every byte, so the companion gets the check value and
// then zero bytes that are never read.
Bytes CrcInput(const Bytes& image) {
  const auto crc = tesk::BuildCrcCompanion(image.data(), image.size());
  for (size_t n = image.size() + crc.size(); n < image.size() + 1024; ++n) {
    for (unsigned b = 0; b < 256; ++b) {
      if (n * b / 255 != image.size()) continue;
      Bytes out{uint8_t(b)};
      out.insert(out.end(), image.begin(), image.end());
      out.insert(out.end(), crc.begin(), crc.end());
      out.resize(1 + n, 0);
      return out;
    }
  }
  std::fprintf(stderr, "no first byte cuts at %zu\n", image.size());
  std::exit(1);
}

Bytes TocPage(void (*edit)(TOC&)) {
  (void)TOC_Init();
  edit(g_State.g_TOC);
  Bytes page(sizeof(TOC));
  std::memcpy(page.data(), &g_State.g_TOC, sizeof(TOC));
  const uint8_t spare[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
  page.insert(page.end(), spare, spare + 8);
  ResetShellState();
  return page;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

using fuzz_support::InputWriter;

Bytes Of(const InputWriter& w) { return Bytes(w.bytes().begin(), w.bytes().end()); }

// fuzz_serial_name: flags (bit 0 a MAC address in the TOC, bit 1 the file holds the same, bit 2
// lower-case "k3_" and ".SYS", bits 3-5 the file's length), then the text between.
Bytes SerialName(unsigned flags, const std::string& text) {
  return Of(InputWriter().Byte(flags).Rest(text, fuzz_support::kSerialTextMax));
}

// fuzz_latest_image: pattern and order, seed, count, then per file its shape and text.
struct ImageName {
  unsigned shape;  // 0-1 the pattern searched, 2 the other one, 3 the text alone; 0x10 long
  std::string text;
  unsigned longer = 0;  // a long name's text is 190 + this many units
};
Bytes LatestImage(unsigned setup, unsigned seed, const std::vector<ImageName>& names) {
  InputWriter w;
  w.Byte(setup).Byte(seed).Byte(unsigned(names.size()) - 1);
  for (const auto& n : names) {
    w.Byte(n.shape).Text(n.text, fuzz_support::kImageTextMax);
    if (n.shape & 0x10) w.Byte(n.longer);
  }
  return Of(w);
}

// fuzz_format: buffer size, arguments (kind, value, text), then the format.
struct FormatArg {
  FmtType type;
  uint32_t value = 0;
  std::string text;
  unsigned flags = 0;  // 0x40 a null text, 0x80 no terminator
};
FormatArg Num(FmtType type, uint32_t value) { return FormatArg{type, value, "", 0}; }
FormatArg Txt(FmtType type, const std::string& text, unsigned flags = 0) { return FormatArg{type, 0, text, flags}; }
Bytes Format(unsigned cap, const std::vector<FormatArg>& args, const std::string& format) {
  InputWriter w;
  w.U16(cap).Byte(unsigned(args.size()));
  for (const auto& a : args) {
    w.Byte(unsigned(a.type) | a.flags).U32(a.value);
    if (a.type == FMT_NARROW || a.type == FMT_WIDE) w.Text(a.text, fuzz_support::kFormatTextMax);
  }
  return Of(w.Rest(format));
}

// fuzz_tree: options, seed, which file to change, count, then per entry its kind, name, the
// length of a long name, and a file's content.
struct TreeEntry {
  unsigned kind;  // bit 0 folder, bits 1-3 its folder among those before, 0x10 long name,
                  // 0x20 read-only, 0x40 hidden and system, 0x80 an older copy in \d
  std::string name;
  std::string content;
  unsigned longer = 0;
};
TreeEntry Folder(unsigned kind, const std::string& name, unsigned longer = 0) {
  return TreeEntry{kind | 1, name, "", longer};
}
TreeEntry File(unsigned kind, const std::string& name, const std::string& content) {
  return TreeEntry{kind & ~1u, name, content, 0};
}
Bytes Tree(unsigned options, unsigned changed, const std::vector<TreeEntry>& entries) {
  InputWriter w;
  w.Byte(options).Byte(7).Byte(changed).Byte(unsigned(entries.size()));
  for (const auto& e : entries) {
    w.Byte(e.kind).Text(e.name, fuzz_support::kTreeNameMax);
    if (e.kind & 0x10) w.Byte(e.longer);
    if (!(e.kind & 1)) w.Text(e.content, fuzz_support::kTreeContentMax);
  }
  return Of(w);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];

  tesk::BinLayout one;
  one.record_size = 64;
  Put("fuzz_binloader", "one_record.bin", tesk::BuildOsImageFile(Pattern(64, 1), one, tesk::BuildTags("000001")));
  tesk::BinLayout three;
  three.start = IMAGE_RAM_BASE + 0x1000;
  three.launch = IMAGE_RAM_BASE + 0x1040;
  three.record_size = 80;
  Put("fuzz_binloader", "three_records.bin", tesk::BuildOsImageFile(Pattern(200, 7), three, tesk::BuildTags("140416")));
  Put("fuzz_binloader", "no_trailer.bin", tesk::BuildBin(Pattern(16, 3), one));
  // An image of no bytes: refused, as there would be nothing to start.
  Put("fuzz_binloader", "zero_length.bin", tesk::BuildOsImageFile(Bytes{}, one, tesk::BuildTags("000002")));

  Put("fuzz_crcfile", "boot_64.in", CrcInput(Pattern(64, 5)));
  Put("fuzz_crcfile", "boot_1000.in", CrcInput(Pattern(1000, 9)));
  // more than one 32 KiB piece: the check value is chained across them
  Put("fuzz_crcfile", "boot_32800.in", CrcInput(Pattern(32800, 11)));

  Put("fuzz_toc", "default.page", TocPage([](TOC&) {}));
  Put("fuzz_toc", "identity.page", TocPage([](TOC& t) {
        const uint8_t serial[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
        std::memcpy(t.BootCfg.SerialNumber + 6, serial, sizeof serial);
        t.BootCfg.MacAddress[0] = 0x1A00;
        t.BootCfg.MacAddress[1] = 0x3C2B;
        t.BootCfg.MacAddress[2] = 0x5E4D;
        t.BootCfg.SysInfoMarker = FLAG_ON;
        t.id[NK_SLOT].dwTtlSectors = 0x40;
      }));

  sim::DeviceConfig plain;
  Put("fuzz_device_toml", "default.toml", Text(sim::DeviceTomlText(plain)));
  sim::DeviceConfig full;
  full.nand.blocks = 64;
  full.nand.bad = {7, 12};
  full.nand.reserved = {9};
  full.nand.eboot_update = 0;
  full.nand.strict_flags = false;
  full.boot_key = 0x10;
  full.partition_name = u"Part01";
  full.sectors = 4096;
  full.time = sim::LocalTime{2021, 3, 3, 7, 9, 0};
  full.virtual_sleep = false;
  full.absent = {"PWR1:", "BRL1:"};
  Put("fuzz_device_toml", "full.toml", Text(sim::DeviceTomlText(full)));
  // what a person may write instead: other spellings, escapes, a date-time value
  Put("fuzz_device_toml", "spellings.toml",
      Text("[nand]\nbad = [70]\nblocks = 100\neboot_update = true\n"
           "[storage]\npartition_name = \"P\\u00e9\\t\\U0001F600\"\nfile_system = 'BINFS'\n"
           "[clock]\ntime = 2021-03-03T07:09:00\n"
           "[drivers]\nabsent = [\"pcd1:\"]\n"));

  // The examples of the reconciliation rules, the ends of the digit ranges, a short file, and
  // a full-width digit (not a digit here).
  Put("fuzz_serial_name", "mixed_case.in", SerialName(0x31, "00A1b2C3d4"));
  Put("fuzz_serial_name", "range_ends.in", SerialName(0x31, "9FfAa0GgZz"));
  Put("fuzz_serial_name", "range_ends_no_mac.in", SerialName(0x30, "9FfAa0GgZz"));
  Put("fuzz_serial_name", "five_digits.in", SerialName(0x33, "12345"));
  Put("fuzz_serial_name", "short_file.in", SerialName(0x18, "1234567890123"));
  Put("fuzz_serial_name", "lower_pattern.in", SerialName(0x35, "abcdefABCDEF"));
  Put("fuzz_serial_name", "full_width.in", SerialName(0x31, "\xFF\x10\xFF" "12_34"));
  // "\NAND\" and this name of 254 units are 260, one past a path: the digits are taken, the
  // file cannot be opened (with the TOC's MAC address the serial number is stored all the same).
  Put("fuzz_serial_name", "path_too_long.in", SerialName(0x30, "1234567890" + std::string(237, 'x')));
  Put("fuzz_serial_name", "path_too_long_mac.in", SerialName(0x31, "0987654321" + std::string(237, 'x')));

  Put("fuzz_latest_image", "greatest.in", LatestImage(2, 0, {{0, "140101"}, {0, "140416"}, {0, "131231"}}));
  Put("fuzz_latest_image", "first_character.in", LatestImage(6, 3, {{0, "2"}, {0, "140416"}}));
  Put("fuzz_latest_image", "equal_keys.in", LatestImage(6, 1, {{0, "140416a"}, {0, "140416b"}, {1, "140416"}}));
  Put("fuzz_latest_image", "boot_loader.in", LatestImage(3, 0, {{0, "000001"}, {2, "999999"}, {3, "R7boot_5.nb0x"}}));
  // Names of 236 and 235 units: the first leaves no room for the terminator of the path.
  Put("fuzz_latest_image", "too_long.in", LatestImage(0, 0, {{0x10, "8", 37}, {0x10, "7", 36}, {0, "5"}}));

  Put("fuzz_format", "error_line.in",
      Format(1024, {Num(FMT_INT, 30), Num(FMT_INT, 0x20000), Num(FMT_INT, 0x1F0)},
             "ERROR(%d)- File Read Error cbData=0x%X dwReadByte=0x%X!\r\n"));
  Put("fuzz_format", "octets.in",
      Format(1024, {Num(FMT_OCTET, 0), Num(FMT_OCTET, 0x1A), Num(FMT_OCTET, 0x2B), Num(FMT_OCTET, 0xFF)},
             "  MAC Address: %B:%B:%B:%B\r\n"));
  Put("fuzz_format", "flags.in",
      Format(300, {Num(FMT_INT, 0xFFFFFFFF), Num(FMT_INT, 7), Num(FMT_OCTET, 9), Num(FMT_INT, 0),
                   Num(FMT_CHAR, 'Z'), Num(FMT_INT, 0x80000000u)},
             "[%-+6d|%08.3x|%#X|%#.0x|%-3c|% i|%%|%5%|%hd]"));
  Put("fuzz_format", "text.in",
      Format(64, {Txt(FMT_WIDE, "OSUPDATE"), Txt(FMT_NARROW, "eboot.bin"), Txt(FMT_NARROW, "R7nk", 0x80),
                  Txt(FMT_NARROW, "", 0x40)},
             "%s: %-12S|%.4s|%.3s|%s"));
  Put("fuzz_format", "cut.in", Format(12, {Num(FMT_INT, 123456789)}, "0123456789 %d and more"));
  Put("fuzz_format", "mismatch.in", Format(80, {Txt(FMT_WIDE, "w"), Num(FMT_CHAR, 0x263A)}, "%d %B %s %q %c %u"));
  Put("fuzz_format", "ends_inside.in", Format(80, {Num(FMT_INT, 5)}, "value %05"));

  Put("fuzz_tree", "package.in",
      Tree(0x00, 0, {Folder(0, "apps"), File(0x02, "LumTask.exe", "MZ\x90 a program"), File(0x22, "readme.txt", "read only"),
                     Folder(0x02, "sub"), File(0x04, "empty.dat", ""), File(0x40, "Hidden.SYS", "hidden and system")}));
  Put("fuzz_tree", "over_old_copies.in",
      Tree(0x25, 1, {Folder(0, "sound"), File(0xA2, "beep.wav", "RIFF"), File(0xE0, "both.txt", "all attributes")}));
  Put("fuzz_tree", "changed_byte.in",
      Tree(0x1A, 3, {File(0, "one", "abcdef"), Folder(0, "Two"), File(0x02, "three", "xyz")}));
  Put("fuzz_tree", "deleted_copy.in", Tree(0x0E, 0, {Folder(0, "a"), Folder(0x02, "b"), File(0x04, "c", "deep")}));
  // Names that hold a path: one to the file beside the trees, one out of a subfolder, no name.
  Put("fuzz_tree", "names_holding_a_path.in",
      Tree(0x00, 0, {File(0, "..\\keep", "over it"), Folder(0, "a"), Folder(0x02, "../../d"), File(0x02, "", "none"),
                     File(0x02, "b", "kept")}));
  // The second folder's path leaves no room for its entries.
  Put("fuzz_tree", "path_too_long.in",
      Tree(0x00, 0, {Folder(0x10, "longlong10", 59), Folder(0x12, "longerlong", 59), File(0x04, "f", "beyond"),
                     File(0, "short", "kept")}));
  // fuzz_boot: setup (bits 0-1 the TOC, 2-3 an OS image when both are set, 4-5 the boot
  // loader, 6 a MAC address file, 7 a system-information file), more (bits 0-1 the order, 2 a
  // leftover), the order's seed, the OS image's kind when there is one, then each part in that
  // order (fuzz_boot.cpp reads them).
  const std::string serial = std::string(6, '\0') + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x00", 10);
  const std::string mac("\x00\x1A\x2B\x3C\x4D\x5E", 6);
  Put("fuzz_boot", "plain.in", Of(InputWriter().Byte(0).Byte(0).Byte(0)));
  Put("fuzz_boot", "update.in",
      Of(InputWriter()
             .Byte(0x1D).Byte(0).Byte(0).Byte(0).Rest(serial).Rest(mac)
             .Text("1", 8).Byte(1).Byte(7)  // an OS image built to pass, of two pages
             .Text("1", 8).Byte(3).Byte(9)  // a boot loader of 2 KiB and its check value
             .Byte(4)
             .Byte(1).Byte(0)                       // apps\ (a name of the list)
             .Byte(2).Byte(4).Text("new main", 32)  // apps\LumTask.exe
             .Byte(1).Byte(1)                       // sound\ .
             .Byte(4).Byte(18).Text("RIFF", 32)));  // sound\x.wav
  Put("fuzz_boot", "identity_files.in",
      Of(InputWriter()
             .Byte(0xC1).Byte(0).Byte(0).Rest(serial).Rest(mac)
             .Text(std::string("\x00\x1A\x2B\x3C\x4D\x77", 6), 8)  // the MAC address file
             .Text("1234567890", 12).Text(mac, 8)                  // \NAND\K3_1234567890.sys
             .Byte(0)));
  Put("fuzz_boot", "names_out_of_their_folder.in",
      Of(InputWriter()
             .Byte(0x01).Byte(0x04).Byte(0).Rest(serial).Rest(mac)
             .Byte(3)
             .Byte(1).Byte(8)                                    // ..\..\NAND as a folder
             .Byte(0).Byte(10).Text("not the test program", 32)  // ..\windows\R718CFunctionTest.exe
             .Byte(0).Byte(6).Text("planted", 32)                // K3_1234567890.sys
             .Byte(1).Byte(1).Byte(8)));                         // the leftover's ..\..\NAND
  Put("fuzz_boot", "hex_serial.in",
      Of(InputWriter().Byte(0x01).Byte(0).Byte(0).Rest(std::string(6, '\0') + std::string(10, '\xAA')).Rest(mac).Byte(0)));
  return 0;
}
