// tesk extract: the OS image back out of a device folder's NAND, found by the TOC as the shell
// reads it, so that it can be compared with the raw image that was packed. The device folder is
// only read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/folder.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/terminal.h"
#include "tools/package.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// Copies the OS image from a simulated device's NAND into a host file. The command's callback
// passes the parsed options to RunExtract, which checks the output path before it locks or opens
// anything, then installs the device and resets the shell state so that the shell's flash code can
// work on it. The image is held whole in memory and written out only after extraction succeeded.
// Each failure leaves as a thrown Failure, so the status is set only on success.
struct ExtractOptions {
  std::string device, outfile;
  bool force = false;
  bool wait = false;
};

// Absolute, links resolved as far as the path exists.
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  // A trailing slash gives a path an empty last element. Left in, "/d/dev/" would end in "" where
  // "/d/dev/out" has "out", and Inside would miss the match.
  if (r.has_parent_path() && r.filename().empty()) r = r.parent_path();
  return r;
}

// Compares whole path elements, not characters: "/d/dev2/x" is not inside "/d/dev", because "dev2"
// differs from "dev" before outer is used up. Equal paths count as inside.
bool Inside(const fs::path& inner, const fs::path& outer) {
  const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)i;
  return o == outer.end();
}

// Before the device is opened: an output that would overwrite the device or a file by mistake.
void CheckOutput(const ExtractOptions& o) {
  std::error_code ec;
  // Both sides are resolved so that ".." or a link leading into the folder is caught too.
  if (fs::is_directory(o.device, ec) && Inside(Resolved(o.outfile), Resolved(o.device)))
    throw Failure{o.outfile + " lies inside the device folder " + o.device +
                      "; extract writes outside it, so the device's own files stay as they are",
                  kExitBadUsage};
  CheckOutputFile(o.outfile, o.force);
}

void RunExtract(const ExtractOptions& o) {
  CheckOutput(o);
  const DeviceLock lock = LockDevice(o.device, LockKind::Shared, o.wait);
  std::string error;
  std::unique_ptr<sim::Device> device = sim::OpenDeviceFolder(o.device, &error);
  if (!device) throw Failure{error};
  // Declared after device, so it is destroyed first, while the device still exists.
  sim::ScopedInstall installed(*device);
  ResetShellState();
  HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFlash == INVALID_HANDLE_VALUE) throw Failure{"the NAND driver DSK1: cannot be opened (absent in device.toml?)"};
  Bytes image;
  // The result is kept until the handle is closed, so that the failure path closes it as well.
  const bool ok = ExtractOsImage(hFlash, image, error);
  CloseHandle(hFlash);
  if (!ok) throw Failure{o.device + ": " + error + "; `tesk toc " + o.device + "` shows what the page holds"};
  if (!WriteHostFile(o.outfile, image.data(), image.size(), error)) throw Failure{error};

  // Refers to the shared shell state, so it must be read after the extraction and before another
  // reset.
  const ImageDescriptor& nk = g_State.g_TOC.id[NK_SLOT];
  std::printf("wrote %s: %zu bytes, the %u pages TOC slot 3 (%s) records from block %u on\n", o.outfile.c_str(),
              image.size(), nk.dwTtlSectors, ImageName(nk).c_str(), NK_FIRST_BLOCK);
  std::printf("  load address 0x%08X, jump address 0x%08X; the last page is padded as the writer left it\n",
              nk.dwLoadAddress, nk.dwJumpAddress);
}

const Command kExtract(50, [](CLI::App& app, int* status) {
  // Shared with the callback, which runs after this function has returned; the options are bound
  // by reference and must live until then.
  auto opts = std::make_shared<ExtractOptions>();
  CLI::App* cmd = app.add_subcommand(
      "extract", "Take the OS image out of a device's NAND as its TOC records it: slot 3's pages from block 6 "
                 "on, bad blocks skipped, page 0 of the first block left out, data only.");
  cmd->footer(
      "The file holds whole pages: an image whose length is not a multiple of 2048 bytes comes back with the "
      "padding of its last page. OUTFILE must lie outside the device folder, and an existing OUTFILE is "
      "replaced only with --force; the image is written beside it and renamed into place, so a failed "
      "write leaves the old file whole. A NAND without a valid TOC or image in slot 3 gives exit status 3.");
  cmd->add_option("DEVICE", opts->device, "device folder")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder"));
  cmd->add_option("OUTFILE", opts->outfile, "file to write the image to, outside the device folder")
      ->required()
      ->check(NonEmptyPath("file", "give the file to write"));
  cmd->add_flag("--force", opts->force, "replace an existing OUTFILE");
  cmd->add_flag("--wait", opts->wait, kWaitHelp);
  cmd->callback([opts, status] {
    RunExtract(*opts);
    *status = kExitDone;
  });
});

}  // namespace
}  // namespace tesk
