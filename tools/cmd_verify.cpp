// tesk verify: what every command that boots or checks a device folder makes sure of first, on
// its own, for a script that boots the device some other way (scripts/boot-win32.sh).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/folder.h"
#include "tools/commands.h"
#include "tools/device_files.h"
#include "tools/device_lock.h"

namespace tesk {
namespace {

// Checks that a device folder holds only what a device's media could hold, and stops at the first
// check that fails by throwing Failure. The registered command fills a shared VerifyOptions, which
// its callback passes to RunVerify. That takes a shared lock, then looks for fs/, then at the two
// files beside it, and last has RefuseForeignEntries walk fs/. The success line is printed only
// after all of these have passed.
struct VerifyOptions {
  std::string device;
  bool wait = false;
};

void RunVerify(const VerifyOptions& o) {
  // Taken before the first check, so that no command holding the exclusive lock changes the folder
  // between one check and the next. A missing folder gives an empty lock and no error; the fs/
  // test below then reports it.
  const DeviceLock lock = LockDevice(o.device, LockKind::Shared, o.wait);
  std::error_code ec;
  // With `ec`, a path that cannot be examined counts as no folder instead of raising a filesystem
  // exception. The test follows links, so an fs/ that is a link to a folder passes here and is
  // refused by RefuseForeignEntries.
  if (!std::filesystem::is_directory(std::filesystem::path(o.device) / "fs", ec))
    throw Failure{o.device + " is not a device folder: it holds no fs/ (`tesk init` makes one)"};
  for (const char* file : {"device.toml", "nand.img"})
    if (const std::string why = sim::NotAFile(std::filesystem::path(o.device) / file); !why.empty()) throw Failure{why};
  RefuseForeignEntries(o.device);
  std::printf("%s: fs/ holds files and folders only, and neither device.toml nor nand.img is a special file\n",
              o.device.c_str());
}

const Command kVerify(62, [](CLI::App& app, int* status) {
  auto opts = std::make_shared<VerifyOptions>();
  CLI::App* cmd = app.add_subcommand(
      "verify", "Make sure a device folder is one the device's media could be: what boot, check and the sweeps "
                "make sure of before they start.");
  cmd->footer(
      "device.toml and nand.img must be regular files (or links to them; a fifo is refused at once, never "
      "waited on), and fs/ a folder of the device folder holding files and folders only: no symbolic link, "
      "fifo, socket or device node, and no file with a second name (a hard link), down to where the device's "
      "paths end. The first few offending entries are named with how to replace them, and the exit status is "
      "3; nothing in the folder is written. Whether device.toml and nand.img are there and sound is for the "
      "command that uses them to say.");
  cmd->add_option("DEVICE", opts->device, "device folder")->required();
  cmd->add_flag("--wait", opts->wait, kWaitHelp);
  cmd->callback([opts, status] {
    RunVerify(*opts);
    *status = kExitDone;
  });
});

}  // namespace
}  // namespace tesk
