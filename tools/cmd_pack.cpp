// tesk pack: update files from raw images, as the device reads them. `pack os` writes the BIN
// records with the signature trailer, `pack boot` the boot loader with its ".crc" companion.
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/commands.h"
#include "tools/package.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

constexpr int kBadUsage = 2;

struct PackOptions {
  std::string raw, outdir, version;
  std::string start, launch, recordSize;
  std::optional<std::string> company, product, language;
};

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// Decimal or 0x-hex, the whole text, within 32 bits.
uint32_t ParseNumber(const std::string& text, const char* what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  uint64_t v = 0;
  const auto r = std::from_chars(first, last, v, hex ? 16 : 10);
  if (text.empty() || r.ec != std::errc() || r.ptr != last || v > 0xFFFFFFFFull)
    throw Failure{std::string(what) + " \"" + text + "\" is not a 32-bit number (decimal or 0x hex)", kBadUsage};
  return uint32_t(v);
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char b[8];
  std::strftime(b, sizeof b, "%y%m%d", &local);
  return b;
}

std::string VersionKey(const std::string& given) {
  const std::string key = given.empty() ? Today() : given;
  if (const std::string why = CheckVersionKey(key); !why.empty()) throw Failure{why, kBadUsage};
  return key;
}

// Refuses a file over `limit` bytes before reading it.
Bytes ReadRaw(const std::string& path, uint64_t limit, const char* what) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > limit)
    throw Failure{path + " holds " + std::to_string(size) + " bytes; " + what};
  Bytes raw;
  std::string error;
  if (!ReadHostFile(path, raw, error)) throw Failure{error};
  return raw;
}

fs::path OutputFolder(const std::string& outdir) {
  std::error_code ec;
  fs::create_directories(outdir, ec);
  if (!fs::is_directory(outdir, ec)) throw Failure{outdir + " is not a folder and cannot be made"};
  return outdir;
}

void Write(const fs::path& file, const uint8_t* data, size_t size) {
  std::string error;
  if (!WriteHostFile(file, data, size, error)) throw Failure{error};
}

void PackOs(const PackOptions& o) {
  const std::string key = VersionKey(o.version);
  BinLayout layout;
  if (!o.start.empty()) layout.start = ParseNumber(o.start, "--start");
  layout.launch = o.launch.empty() ? layout.start : ParseNumber(o.launch, "--launch");
  if (!o.recordSize.empty()) layout.record_size = ParseNumber(o.recordSize, "--record-size");
  if (layout.record_size == 0 || layout.record_size > IMAGE_BUFFER_SIZE)
    throw Failure{"--record-size must be 1 to " + std::to_string(IMAGE_BUFFER_SIZE), kBadUsage};

  TrailerFields tags = BuildTags(key);
  if (o.company) tags.company = *o.company;
  if (o.product) tags.product = *o.product;
  if (o.language) tags.language = *o.language;
  if (const std::string why = CheckTrailerFields(tags); !why.empty()) throw Failure{why, kBadUsage};

  const std::string sizes = "an OS image has 1 to " + std::to_string(IMAGE_BUFFER_SIZE) + " (the device's update buffer)";
  const Bytes raw = ReadRaw(o.raw, IMAGE_BUFFER_SIZE, sizes.c_str());
  if (raw.empty()) throw Failure{o.raw + " holds 0 bytes; " + sizes};
  const uint64_t bufferEnd = uint64_t{IMAGE_RAM_BASE} + IMAGE_BUFFER_SIZE;
  if (layout.start < IMAGE_RAM_BASE || layout.start + raw.size() > bufferEnd)
    throw Failure{"records from " + Hex(layout.start) + " to " + Hex(layout.start + raw.size()) +
                      " do not lie in the device's update buffer " + Hex(IMAGE_RAM_BASE) + "-" + Hex(bufferEnd),
                  kBadUsage};
  if (layout.start != IMAGE_RAM_BASE)
    std::fprintf(stderr,
                 "tesk: note: the device stores the image from address %s on; with --start %s its first %s "
                 "bytes in flash are not this image\n",
                 Hex(IMAGE_RAM_BASE).c_str(), Hex(layout.start).c_str(), Hex(layout.start - IMAGE_RAM_BASE).c_str());

  const Bytes file = BuildOsImageFile(raw, layout, tags);
  const fs::path out = OutputFolder(o.outdir) / OsImageFileName(key);
  Write(out, file.data(), file.size());
  const uint32_t length = uint32_t(raw.size());
  const uint64_t records = (raw.size() + layout.record_size - 1) / layout.record_size;
  std::printf("wrote %s: %zu bytes\n", out.string().c_str(), file.size());
  std::printf("  image start %s, length %s (%u bytes), launch %s, %llu records of up to %u bytes\n",
              Hex(layout.start).c_str(), Hex(length).c_str(), length, Hex(layout.launch).c_str(),
              static_cast<unsigned long long>(records), layout.record_size);
  std::printf("  trailer: company %s, product %s, version %s, language %s\n", tags.company.c_str(),
              tags.product.c_str(), tags.version.c_str(), tags.language.c_str());
  std::printf("  on the device: %u pages, %u blocks from block %u on (more when some are bad)\n",
              length / PAGE_SIZE + (length % PAGE_SIZE != 0 ? 1 : 0), 1 + NKFollowingBlocks(length), NK_FIRST_BLOCK);
}

void PackBoot(const PackOptions& o) {
  const std::string key = VersionKey(o.version);
  const Bytes raw = ReadRaw(o.raw, 0xFFFFFFFFull, "the device takes a 32-bit file size");
  if (raw.size() < CRC_MIN_IMAGE_SIZE)
    throw Failure{o.raw + " holds " + std::to_string(raw.size()) + " bytes; the device refuses a boot loader of " +
                  std::to_string(CRC_MIN_IMAGE_SIZE - 1) + " bytes or fewer"};
  const fs::path folder = OutputFolder(o.outdir);
  const std::string name = BootImageFileName(key);
  const auto companion = BuildCrcCompanion(raw.data(), raw.size());
  Write(folder / name, raw.data(), raw.size());
  Write(folder / CrcCompanionName(name), companion.data(), companion.size());
  std::printf("wrote %s: %zu bytes\n", (folder / name).string().c_str(), raw.size());
  std::printf("wrote %s: check value %s\n", (folder / CrcCompanionName(name)).string().c_str(),
              Hex(ChainedCheckValue(raw.data(), raw.size())).c_str());
  if (raw.size() > EBOOT_IMAGE_BYTES)
    std::printf("  note: only the first %u bytes go to flash (blocks 0-4)\n", EBOOT_IMAGE_BYTES);
}

const Command kPack(30, [](CLI::App& app, int* status) {
  CLI::App* pack = app.add_subcommand("pack", "Build update files for the flash disk's update folder.");
  pack->require_subcommand(1);

  auto os = std::make_shared<PackOptions>();
  CLI::App* cmdOs = pack->add_subcommand(
      "os", "Write R7nk_<KEY>.bin from a raw OS image: BIN header, records, terminating record and the "
            "30-byte signature trailer with this build's tags (or the ones given).");
  cmdOs->add_option("RAW", os->raw, "raw OS image, 1 byte to the update buffer's size")->required();
  cmdOs->add_option("OUTDIR", os->outdir, "folder to write into (made when missing)")->required();
  cmdOs->add_option("--version", os->version, "version key, 1-6 letters, digits, '-' or '_' (default: today, yymmdd)");
  cmdOs->add_option("--start", os->start, "image start address (default 0x80020000)");
  cmdOs->add_option("--launch", os->launch, "launch address (default: the start)");
  cmdOs->add_option("--record-size", os->recordSize, "data bytes per record (default 65536)");
  cmdOs->add_option("--company", os->company, "company tag of the trailer, 1-4 characters");
  cmdOs->add_option("--product", os->product, "product tag of the trailer, 1-10 characters");
  cmdOs->add_option("--language", os->language, "language of the trailer, up to 4 characters (default ENU)");
  cmdOs->callback([os, status] {
    PackOs(*os);
    *status = 0;
  });

  auto boot = std::make_shared<PackOptions>();
  CLI::App* cmdBoot = pack->add_subcommand(
      "boot", "Write R7boot_<KEY>.nb0 (the raw boot loader image) and its .nb0.crc companion holding the check "
              "value the device computes.");
  cmdBoot->add_option("RAW", boot->raw, "raw boot loader image, more than 4 bytes")->required();
  cmdBoot->add_option("OUTDIR", boot->outdir, "folder to write into (made when missing)")->required();
  cmdBoot->add_option("--version", boot->version, "version key, 1-6 letters, digits, '-' or '_' (default: today, yymmdd)");
  cmdBoot->callback([boot, status] {
    PackBoot(*boot);
    *status = 0;
  });
});

}  // namespace
}  // namespace tesk
