// tesk extract: the OS image back out of a device folder's NAND, found by the TOC as the shell
// reads it, so that it can be compared with the raw image that was packed. The device folder is
// only read.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/folder.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/commands.h"
#include "tools/terminal.h"
#include "tools/package.h"

namespace tesk {
namespace {

struct ExtractOptions {
  std::string device, outfile;
};


void RunExtract(const ExtractOptions& o) {
  std::string error;
  std::unique_ptr<sim::Device> device = sim::OpenDeviceFolder(o.device, &error);
  if (!device) throw Failure{error};
  sim::ScopedInstall installed(*device);
  ResetShellState();
  HANDLE hFlash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFlash == INVALID_HANDLE_VALUE) throw Failure{"the NAND driver DSK1: cannot be opened (absent in device.toml?)"};
  Bytes image;
  const bool ok = ExtractOsImage(hFlash, image, error);
  CloseHandle(hFlash);
  if (!ok) throw Failure{o.device + ": " + error + "; `tesk toc " + o.device + "` shows what the page holds"};
  if (!WriteHostFile(o.outfile, image.data(), image.size(), error)) throw Failure{error};

  const ImageDescriptor& nk = g_State.g_TOC.id[NK_SLOT];
  std::printf("wrote %s: %zu bytes, the %u pages TOC slot 3 (%s) records from block %u on\n", o.outfile.c_str(),
              image.size(), nk.dwTtlSectors, ImageName(nk).c_str(), NK_FIRST_BLOCK);
  std::printf("  load address 0x%08X, jump address 0x%08X; the last page is padded as the writer left it\n",
              nk.dwLoadAddress, nk.dwJumpAddress);
}

const Command kExtract(50, [](CLI::App& app, int* status) {
  auto opts = std::make_shared<ExtractOptions>();
  CLI::App* cmd = app.add_subcommand(
      "extract", "Take the OS image out of a device's NAND as its TOC records it: slot 3's pages from block 6 "
                 "on, bad blocks skipped, page 0 of the first block left out, data only.");
  cmd->footer("The file holds whole pages: an image whose length is not a multiple of 2048 bytes comes back "
              "with the padding of its last page. Exit status 1 when the NAND holds no valid TOC.");
  cmd->add_option("DEVICE", opts->device, "device folder")->required();
  cmd->add_option("OUTFILE", opts->outfile, "file to write the image to")->required();
  cmd->callback([opts, status] {
    RunExtract(*opts);
    *status = 0;
  });
});

}  // namespace
}  // namespace tesk
