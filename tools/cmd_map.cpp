// tesk map: a picture of the chip, one cell a block: what the device takes each block for (boot
// loader, TOC, the OS image where TOC slot 3 places it, free), whether the block holds anything,
// and the bad and reserved blocks the OS image writer skips. The device folder is only read.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/nand_view.h"
#include "tools/package.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

enum Cell : uint8_t {
  kBootWritten, kBootErased, kTocWritten, kTocErased, kImageWritten, kImageErased,
  kFreeWritten, kFreeErased, kBad, kReserved, kCellKinds
};

struct Style {
  char ch;
  const char* label;
  const char* ansi;  // written blocks on a coloured ground, erased ones in the colour only
  const char* fill;  // the SVG's, the same hues
};
constexpr std::array<Style, kCellKinds> kStyles = {{
    {'B', "boot loader (blocks 0-4), written", "\033[1;97;44m", "#1f4e9c"},
    {'b', "boot loader, erased", "\033[34m", "#a9c1ea"},
    {'T', "TOC (block 5), written", "\033[1;97;45m", "#8e3b9c"},
    {'t', "TOC, erased", "\033[35m", "#e1b8e8"},
    {'O', "OS image where TOC slot 3 places it, written", "\033[30;42m", "#2e8b3e"},
    {'o', "OS image, erased", "\033[32m", "#b6e3bf"},
    {'+', "free, written (data no image accounts for)", "\033[30;43m", "#e0a800"},
    {'.', "free, erased", "\033[90m", "#e4e4e4"},
    {'X', "bad (status 0x2), skipped by the OS image writer", "\033[1;97;41m", "#c62828"},
    {'R', "reserved (status 0x8), skipped by the OS image writer", "\033[30;46m", "#00838f"},
}};
constexpr char kAnsiReset[] = "\033[0m";

constexpr uint32_t kRowBlocks = 64;    // with the row's first block number: under 80 columns
constexpr uint32_t kGroupBlocks = 16;  // a space between groups, to count by

struct ChipMap {
  std::string device;
  std::vector<Cell> cells;
  std::vector<std::string> toc;  // what the TOC tells the device about the OS image
  std::array<uint32_t, kCellKinds> counts{};
};

// An erased block reads 0xFF in every byte, data and spare, of every page: the OS image writer
// leaves page 0 of its first block as it found it, so no single page tells. Written blocks show
// it early, so only erased ones cost a full read.
bool BlockErased(const sim::NandDriver& nand, uint32_t block) {
  static const std::vector<uint8_t> erased(sim::kPageRaw, 0xFF);
  for (uint32_t page = block * sim::kPagesPerBlock; page < (block + 1) * sim::kPagesPerBlock; ++page) {
    const uint8_t* raw = nand.page(page);
    if (raw == nullptr || std::memcmp(raw, erased.data(), sim::kPageRaw) != 0) return false;
  }
  return true;
}

std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// The blocks slot 3 places the image in, found as the writer and `tesk extract` find them: from
// block 6 on, a block whose status has 0x2 or 0x8 skipped (an unreadable status counts as good),
// page 0 of the first block not the image's. Returns the lines that say so.
std::vector<std::string> PlaceImage(sim::Device& device, HANDLE hFlash, std::vector<bool>& image) {
  const ImageDescriptor& nk = g_State.g_TOC.id[NK_SLOT];
  const std::string name = ImageName(nk);
  if (!IsValidImageSignature(&nk)) return {"TOC slot 3 holds no image (signature " + Hex8(nk.dwSignature) + ")"};
  uint32_t pages = nk.dwTtlSectors, first = 0, last = 0;
  bool placed = false;
  const uint32_t blocks = uint32_t(image.size());
  for (uint32_t b = NK_FIRST_BLOCK; pages > 0 && b < blocks; ++b) {
    if (b % 1024 == 0) device.ClearJournal();  // every query is journalled; nobody reads it here
    DWORD status = 0;
    (void)NandGetBlockStatus(hFlash, b, &status);
    if ((status & (BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED)) != 0) continue;
    const uint32_t from = placed ? 0 : 1;
    pages -= std::min(pages, PAGES_PER_BLOCK - from);
    image[b] = true;
    if (!placed) first = b;
    last = b;
    placed = true;
  }
  std::vector<std::string> lines = {"TOC slot 3: " + name + ", " + std::to_string(nk.dwTtlSectors) + " pages"};
  if (placed) lines[0] += ", in blocks " + std::to_string(first) + " to " + std::to_string(last);
  if (pages > 0) lines.push_back("  " + std::to_string(pages) + " of its pages lie past the chip's end");
  return lines;
}

ChipMap BuildMap(const std::string& dir) {
  std::unique_ptr<sim::Device> device = OpenDeviceToRead(dir);
  const sim::NandDriver& nand = device->nand();
  const uint32_t blocks = nand.blocks();
  ChipMap map;
  map.device = dir;
  std::vector<bool> image(blocks, false);
  {
    sim::ScopedInstall installed(*device);
    FlashHandle flash;
    const TocVerdict verdict = ReadTocAsShell(flash.get(), *device, false);
    map.toc = verdict.accepted ? PlaceImage(*device, flash.get(), image)
                               : std::vector<std::string>{"TOC refused by the shell: the device sees no OS image",
                                                          "  " + verdict.message};
  }
  map.cells.resize(blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t status = nand.BlockStatus(b);
    Cell c;
    if ((status & BLOCK_STATUS_BAD) != 0) {
      c = kBad;
    } else if ((status & BLOCK_STATUS_RESERVED) != 0) {
      c = kReserved;
    } else {
      const bool erased = BlockErased(nand, b);
      if (b < EBOOT_FIRST_BLOCK + EBOOT_BLOCKS) c = erased ? kBootErased : kBootWritten;
      else if (b == TOC_BLOCK) c = erased ? kTocErased : kTocWritten;
      else if (image[b]) c = erased ? kImageErased : kImageWritten;
      else c = erased ? kFreeErased : kFreeWritten;
    }
    map.cells[b] = c;
    ++map.counts[c];
  }
  return map;
}

// ---- text -------------------------------------------------------------------------------

void PrintMap(const ChipMap& map, bool colour) {
  const uint32_t blocks = uint32_t(map.cells.size());
  std::printf("%s: %u blocks of %u pages, one cell a block\n", Visible(map.device).c_str(), blocks,
              sim::kPagesPerBlock);
  for (const auto& line : map.toc) std::printf("%s\n", line.c_str());
  std::printf("\n");
  const size_t width = std::max<size_t>(4, std::to_string(blocks - 1).size());
  std::string line;
  for (uint32_t row = 0; row < blocks; row += kRowBlocks) {
    const std::string number = std::to_string(row);
    line.assign(width - number.size(), ' ');
    line += number + "  ";
    int shown = -1;  // the colour in force
    for (uint32_t b = row; b < std::min(blocks, row + kRowBlocks); ++b) {
      if (b != row && (b - row) % kGroupBlocks == 0) {
        if (colour && shown >= 0) line += kAnsiReset;
        shown = -1;
        line += ' ';
      }
      const Cell c = map.cells[b];
      if (colour && shown != c) {
        if (shown >= 0) line += kAnsiReset;
        line += kStyles[c].ansi;
        shown = c;
      }
      line += kStyles[c].ch;
    }
    if (colour && shown >= 0) line += kAnsiReset;
    std::printf("%s\n", line.c_str());
  }
  std::printf("\n");
  for (size_t c = 0; c < kCellKinds; ++c) {
    const Style& s = kStyles[c];
    if (colour) std::printf("  %s%c%s  %-54s %6u\n", s.ansi, s.ch, kAnsiReset, s.label, map.counts[c]);
    else std::printf("  %c  %-54s %6u\n", s.ch, s.label, map.counts[c]);
  }
}

// ---- SVG --------------------------------------------------------------------------------

// Text from the device or the command line in an XML text node: escaped, and bytes that are not
// UTF-8 shown as "?" (a renderer refuses the whole file otherwise).
std::string XmlText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c < 0x20) out += '?';
    else out.append(s, i, len);
    i += len;
  }
  return out;
}

// Cells of 9 px on a 10 px pitch; a group gap of one pitch keeps every cell on one grid, so a
// single pattern can mark the cell edges over runs drawn as one rectangle.
constexpr int kPitch = 10, kBox = 9, kLeft = 60, kTop = 60, kMargin = 10;

int CellX(uint32_t col) { return kLeft + int(col + col / kGroupBlocks) * kPitch; }

std::string SvgMap(const ChipMap& map) {
  const uint32_t blocks = uint32_t(map.cells.size());
  const int rows = int((blocks + kRowBlocks - 1) / kRowBlocks);
  const int mapRight = CellX(kRowBlocks - 1) + kBox;
  const int legendTop = kTop + rows * kPitch + 20;
  const int width = mapRight + kMargin;
  const int height = legendTop + int(kCellKinds) * 16 + kMargin;
  std::string svg;
  svg.reserve(4096 + size_t(rows) * 400);
  char b[512];
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                "font-family=\"monospace\" font-size=\"11\">\n"
                "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n",
                width, height, width, height);
  svg += b;
  svg += "<text x=\"" + std::to_string(kMargin) + "\" y=\"18\" font-weight=\"bold\">" + XmlText(map.device) + ": " +
         std::to_string(blocks) + " blocks of 64 pages, one cell a block</text>\n";
  for (size_t i = 0; i < map.toc.size() && i < 2; ++i)
    svg += "<text x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(32 + 13 * i) + "\" xml:space=\"preserve\">" +
           XmlText(map.toc[i]) + "</text>\n";
  svg += "<g font-size=\"8\" text-anchor=\"end\" fill=\"#555555\">\n";
  for (int row = 0; row < rows; ++row) {
    std::snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\">%u</text>\n", kLeft - 6, kTop + row * kPitch + 8,
                  uint32_t(row) * kRowBlocks);
    svg += b;
  }
  svg += "</g>\n<g>\n";
  for (int row = 0; row < rows; ++row) {
    const uint32_t first = uint32_t(row) * kRowBlocks, end = std::min(blocks, first + kRowBlocks);
    for (uint32_t start = first; start < end;) {
      uint32_t stop = start + 1;
      while (stop < end && map.cells[stop] == map.cells[start] && (stop - first) % kGroupBlocks != 0) ++stop;
      std::snprintf(b, sizeof b, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n",
                    CellX(start - first), kTop + row * kPitch, int(stop - start - 1) * kPitch + kBox, kBox,
                    kStyles[map.cells[start]].fill);
      svg += b;
      start = stop;
    }
  }
  std::snprintf(b, sizeof b,
                "</g>\n<defs><pattern id=\"edges\" patternUnits=\"userSpaceOnUse\" x=\"%d\" y=\"%d\" width=\"%d\" "
                "height=\"%d\"><rect x=\"%d\" width=\"1\" height=\"%d\" fill=\"#ffffff\"/></pattern></defs>\n"
                "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"url(#edges)\"/>\n",
                kLeft, kTop, kPitch, kPitch, kBox, kPitch, kLeft, kTop, mapRight - kLeft, rows * kPitch);
  svg += b;
  for (size_t c = 0; c < kCellKinds; ++c) {
    const Style& s = kStyles[c];
    const int y = legendTop + int(c) * 16;
    std::snprintf(b, sizeof b,
                  "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>"
                  "<text x=\"%d\" y=\"%d\">%c  %s: %u</text>\n",
                  kMargin, y, kBox + 3, kBox + 3, s.fill, kMargin + 20, y + 10, s.ch, XmlText(s.label).c_str(),
                  map.counts[c]);
    svg += b;
  }
  svg += "</svg>\n";
  return svg;
}

// ---- the command ------------------------------------------------------------------------

struct MapOptions {
  std::string device, svg, colour = "auto";
  bool force = false;
  bool wait = false;
  bool svgGiven = false;
};

bool InsideFolder(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  const fs::path rel = fs::weakly_canonical(file, ec).lexically_relative(fs::weakly_canonical(dir, ec));
  return !rel.empty() && *rel.begin() != "..";
}

// Refused before the device is read, so that bad usage costs nothing.
void CheckSvgTarget(const MapOptions& o) {
  if (!o.svgGiven) return;
  if (o.svg.empty()) throw Failure{"--svg: an empty path names no file; give the SVG file to write", kExitBadUsage};
  if (InsideFolder(o.svg, o.device))
    throw Failure{"--svg: " + o.svg + " is inside the device folder; write the picture elsewhere", kExitBadUsage};
  CheckOutputFile(o.svg, o.force, "--svg");
}

bool UseColour(const std::string& when) {
  if (when == "always") return true;
  if (when == "never") return false;
  const char* no = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no == nullptr || *no == '\0');
}

void RunMap(const MapOptions& o) {
  CheckSvgTarget(o);
  const DeviceLock lock = LockDevice(o.device, LockKind::Shared, o.wait);
  const ChipMap map = BuildMap(o.device);
  PrintMap(map, UseColour(o.colour));
  if (!o.svgGiven) return;
  const std::string svg = SvgMap(map);
  std::string error;
  if (!WriteHostFile(o.svg, reinterpret_cast<const uint8_t*>(svg.data()), svg.size(), error))
    throw Failure{error, kExitCannotAccess};
  std::printf("\nwrote %s\n", o.svg.c_str());
}

const Command kMap(25, [](CLI::App& app, int* status) {
  auto opts = std::make_shared<MapOptions>();
  CLI::App* cmd = app.add_subcommand(
      "map", "Draw the NAND of a device, one cell a block, 64 a row after the row's first block number: the boot "
             "loader (blocks 0-4), the TOC (block 5), the OS image where TOC slot 3 places it (read with the "
             "shell's TOC_Read; blocks with status 0x2 or 0x8 skipped as the writer skips them), free blocks, bad "
             "and reserved ones; upper case and '+' hold data, lower case and '.' are erased (every byte of "
             "every page 0xFF). A legend with the count of each kind follows.");
  cmd->add_option("DEVICE", opts->device, "device folder (only read)")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder"));
  CLI::Option* svg = cmd->add_option("--svg", opts->svg,
                  "also write the picture, with its legend, as an SVG file (written beside it and renamed; not "
                  "inside the device folder)");
  cmd->add_flag("--force", opts->force, "replace an existing --svg file (a regular file only)")->needs(svg);
  cmd->add_flag("--wait", opts->wait, kWaitHelp);
  cmd->add_option("--color", opts->colour,
                  "colour the cells: auto (on a terminal, unless NO_COLOR is set), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->default_str("auto");
  cmd->callback([opts, status, svg] {
    opts->svgGiven = svg->count() > 0;
    RunMap(*opts);
    *status = 0;
  });
});

}  // namespace
}  // namespace tesk
