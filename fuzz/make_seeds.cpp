// Writes the seed inputs of the fuzz targets: small valid examples made with the same code that
// builds update packages, TOC pages and device.toml files, so that each target starts past its
// format's first checks. Usage: fuzz_make_seeds DIR (writes DIR/<target>/<name>).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/common.h"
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
  return 0;
}
