// Update package files as the device reads them: BIN records with the signature trailer, the
// boot loader's ".crc" companion, and a scan of a BIN file that lists every record problem.
// The one place on the host that writes these formats; tests build their inputs with it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "osupdate/osupdate.h"

namespace sim {
class HostFiles;
}

namespace tesk {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDefaultRecordSize = 64 * 1024;
constexpr char kDefaultLanguage[] = "ENU";

// ---- BIN writing, piece by piece (tests corrupt files built this way) --------------------

void AppendLe32(Bytes& out, uint32_t v);
// Signature, image start, image length.
void AppendBinHeader(Bytes& out, uint32_t start, uint32_t length);
// One record; its checksum is the sum of data unless one is given.
void AppendBinRecord(Bytes& out, uint32_t address, const uint8_t* data, uint32_t size,
                     std::optional<uint32_t> checksum = std::nullopt);
// The terminating record: address 0, length = launch address, checksum 0.
void AppendBinEnd(Bytes& out, uint32_t launch);

struct BinLayout {
  uint32_t start = IMAGE_RAM_BASE;
  uint32_t launch = IMAGE_RAM_BASE;
  uint32_t record_size = kDefaultRecordSize;
};
// Header, the raw image cut into records from `start` on, terminating record.
Bytes BuildBin(const Bytes& raw, const BinLayout& layout);

// ---- signature trailer -------------------------------------------------------------------

struct TrailerFields {
  std::string company;   // 1-4 characters
  std::string product;   // 1-10 characters
  std::string version;   // 0-6 characters
  std::string language;  // 0-4 characters
};
// This build's company and product tags, the given version, language "ENU".
TrailerFields BuildTags(const std::string& version);
// Empty when the fields fit their places in the trailer, else what is wrong.
std::string CheckTrailerFields(const TrailerFields& f);
std::array<uint8_t, SIGNATURE_TRAILER_SIZE> BuildTrailer(const TrailerFields& f);
// The trailer fields as the device reads them (each up to its first zero byte).
TrailerFields ReadTrailer(const uint8_t* trailer);

// BIN records followed by the trailer: an OS image file.
Bytes BuildOsImageFile(const Bytes& raw, const BinLayout& layout, const TrailerFields& tags);

// ---- boot loader check value -------------------------------------------------------------

// The chained check value over 32768-byte pieces, computed with the shell's CalcCRC32.
uint32_t ChainedCheckValue(const uint8_t* data, size_t size);
std::array<uint8_t, 4> BuildCrcCompanion(const uint8_t* data, size_t size);

// ---- names -------------------------------------------------------------------------------

// Empty when key can stand in a file name as a version key (1-6 of A-Z a-z 0-9 - _), else why not.
std::string CheckVersionKey(const std::string& key);
std::string OsImageFileName(const std::string& key);    // R7nk_<key>.bin
std::string BootImageFileName(const std::string& key);  // R7boot_<key>.nb0
std::string CrcCompanionName(const std::string& imageName);  // <name>.crc

// ---- BIN scan ----------------------------------------------------------------------------

struct BinRecordInfo {
  uint32_t number = 0;   // 1-based, as the device counts
  uint64_t offset = 0;   // of the record header in the file
  uint32_t address = 0, length = 0, checksum = 0;
  uint32_t computed = 0;  // sum of the data present
  std::string problem;    // empty when the device accepts the record
};

struct BinScan {
  bool signature_ok = false;
  bool header_complete = false;
  uint32_t start = 0, length = 0;
  bool terminated = false;  // the terminating record was reached
  uint32_t launch = 0;
  std::vector<BinRecordInfo> records;  // ordinary records, in file order
  std::vector<std::string> problems;   // everything the device would refuse, in file order
  std::vector<std::string> notes;      // what it accepts but a person may want to know
  uint64_t bytes_after_end = 0;        // normally the 30-byte trailer
  bool truncated = false;              // the file ends before its terminating record
  std::string ends;                    // where it ends then ("inside record 2")
};
// Walks the whole file: unlike the device it goes on after a bad checksum, so that every
// problem shows at once.
BinScan ScanBin(const Bytes& file);

// ---- host files --------------------------------------------------------------------------

// The whole file; false with a message when it cannot be read.
bool ReadHostFile(const std::filesystem::path& file, Bytes& out, std::string& error);
// Written beside the target and renamed over it, so that a failed write never leaves a half
// file where the device would take it for an update, nor spoils the file that was there.
bool WriteHostFile(const std::filesystem::path& file, const uint8_t* data, size_t size, std::string& error);

// A command's output may be a path that does not exist, or with `force` a regular file (which
// is then replaced by a rename). Anything else is refused with Failure, `force` or not: an
// existing file without `force` with status 2, a folder, device, fifo, socket or link with 3.
// `option` ("--svg") names where the path came from, when an option gave it.
void CheckOutputFile(const std::filesystem::path& file, bool force, const std::string& option = "");

struct HostFile {
  std::filesystem::path path;
  const uint8_t* data;
  size_t size;
};
// Files that belong together (a boot loader and its check value): every one is written beside
// its target before the first is renamed, so a failed write changes none of them.
bool WriteHostFiles(const std::vector<HostFile>& files, std::string& error);

// ---- a host folder as the simulated device sees it ---------------------------------------

// An entry the device sees otherwise than the host shows it.
struct SeenNote {
  std::string where;  // from the mirrored folder, "/" separated, shown safely
  std::string why;
};

struct MirrorRules {
  // The device's file system: the simulator follows a link that resolves inside it and does
  // not see one that leads out of it.
  std::filesystem::path root;
  // Files (from the mirrored folder, "/" separated) whose bytes the device reads, read where
  // they lie; the others are their size in zeros, which is all a search or a copy looks at.
  std::function<bool(const std::string& rel)> keepBytes;
  // Entries to mirror; every one when empty.
  std::function<bool(const std::string& rel)> include;
  // Characters of the device path the mirrored folder stands for: a folder whose search the
  // device cannot form is not entered.
  size_t deviceChars = 0;
};

struct Mirrored {
  std::vector<SeenNote> notes;
  std::vector<std::string> folders;  // every folder made, "" for the top, "/" separated
};

// Lays folder `from` out at `to` in the tree in memory `tree` (sim::MakeMemoryHostFiles) so
// that the simulator, given it, sees what it would see of `from` on a device whose file system
// is rules.root, reading nothing of it but names, sizes and the bytes kept, in place: a link it
// follows as what it leads to, a link leading out of the file system not at all, a link to
// nothing as a link to nothing, an unreadable file as unreadable (the host's reason), a special
// file as an empty file. Nothing is written to the host. Failure (status 3) when the tree
// cannot hold it.
Mirrored MirrorAsDeviceSees(const std::filesystem::path& from, sim::HostFiles& tree, const std::string& to,
                            const MirrorRules& rules);

// The OS images (`os`) or boot loaders the device takes ahead of `written` when `folder` is its
// update folder, by the shell's own choice among the files there, the first it takes first.
std::vector<std::string> ImagesTakenBefore(const std::filesystem::path& folder, bool os, const std::string& written);

// ---- OS image extraction -----------------------------------------------------------------

// The OS image as the TOC in NAND records it, read with the shell's own TOC and block calls on
// the installed device: slot 3's dwTtlSectors pages from block 6 on, blocks whose status has
// bit 1 or 3 set skipped, page 0 of the first block left out. On failure returns false with
// the reason in error.
bool ExtractOsImage(HANDLE hFlash, Bytes& out, std::string& error);

}  // namespace tesk
