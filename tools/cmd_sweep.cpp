// tesk sweep: a fault at every call, or a power cut before every operation, of a whole boot of a
// device, each run judged by the state it leaves; and the reference device to sweep.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/sweep.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

constexpr int kExitMissed = kExitWouldRefuse;  // 1: a run of the sweep broke a rule

struct SweepOptions {
  std::string device;
  unsigned jobs = 0;
  bool each = false;
  bool wait = false;
};

// A terminal gets the tables inside 100 columns; a pipe or a file keeps each line whole.
size_t TableWidth() { return ::isatty(STDOUT_FILENO) == 1 ? 100 : 0; }

sweep::Options Options(const SweepOptions& o, const char* what) {
  sweep::Options s;
  s.jobs = o.jobs;
  s.wait = o.wait;
  auto line = std::make_shared<ProgressLine>(what, "runs", true);
  if (line->shown()) s.progress = [line](uint64_t done, uint64_t all) { (*line)(done, all); };
  if (o.each)
    s.each = [line](const std::string& run, const std::string& end, const std::string& why) {
      if (line->shown()) std::fputs("\r\033[K", stderr);  // the run's line goes where the progress was
      std::printf("%s\t%s\t%s\n", run.c_str(), end.c_str(), why.empty() ? "ok" : ("MISS: " + why).c_str());
    };
  return s;
}

const char kRunsNote[] =
    "Each run is a child process on a copy of the device (the folder itself is not changed), so a crash or a "
    "sanitizer report ends that run only and shows as its miss. Sleeps are virtual, and a device without a "
    "fixed clock gets the time the sweep started. A miss is printed with the `tesk boot` options that replay "
    "it; a boot changes its device, so replay on a copy. Exit status 1: a run missed.";

const Command kSweep(65, [](CLI::App& app, int* status) {
  CLI::App* sweepCmd = app.add_subcommand("sweep", "Sweep a whole boot of a device with a fault at every call or a "
                                                   "power cut before every operation, and judge each run's end.");
  sweepCmd->require_subcommand(1);

  auto faults = std::make_shared<SweepOptions>();
  CLI::App* f = sweepCmd->add_subcommand(
      "faults", "Count each kind of call of a clean boot, then boot once with each of those calls failing.");
  f->footer(std::string(
                "A run misses when it crashes, leaves a handle, search or heap block held, fails a call without a "
                "line in the log or on standard output where the shell has one for it, or ends in a state no "
                "class takes: the OS image neither old nor new (nor a TOC rebuilt from the system-information "
                "file), \\NAND\\apps neither old, nor new, nor a part of them, the serial number or MAC address "
                "neither as before nor reconciled. The table gives per kind the calls of a clean boot, the runs "
                "(one more than the calls: that run must fail nothing), the runs that survived and the first "
                "that missed; then how often each end state was seen, and the hazards of the design met.\n") +
            kRunsNote);
  f->add_option("DEVICE", faults->device, "device folder (`tesk sweep reference` makes one with everything to do)")
      ->required();
  f->add_option("--jobs", faults->jobs, "runs at a time (default: one per processor)")->check(CLI::Range(1u, 1024u));
  f->add_flag("--each", faults->each, "before the table, a line per run: its name, its end state, ok or its miss");
  f->add_flag("--wait", faults->wait, kWaitHelp);
  f->callback([faults, status] {
    const sweep::FaultSweep s = sweep::SweepFaults(faults->device, Options(*faults, "faults"));
    std::fputs(sweep::FaultTable(s, faults->device, TableWidth()).c_str(), stdout);
    *status = s.misses.empty() ? kExitDone : kExitMissed;
  });

  auto power = std::make_shared<SweepOptions>();
  CLI::App* p = sweepCmd->add_subcommand(
      "power", "Cut the power before each operation of a clean boot, then boot again from what the cut left.");
  p->footer(std::string(
                "Every platform call but those that only release, log or read the clock counts as an operation, "
                "and a file copy once more per chunk after its first (`tesk boot --power-cut K` cuts before the "
                "K-th). The table gives, per aspect of the device, how often each end state was seen right after "
                "the cut and after the next boot. A run misses when either boot crashes or leaves something "
                "held, or the next boot ends in a state no class takes, the identity lost among them.\n") +
            kRunsNote);
  p->add_option("DEVICE", power->device, "device folder (`tesk sweep reference` makes one with everything to do)")
      ->required();
  p->add_option("--jobs", power->jobs, "runs at a time (default: one per processor)")->check(CLI::Range(1u, 1024u));
  p->add_flag("--each", power->each, "before the table, a line per run: its name, its end state, ok or its miss");
  p->add_flag("--wait", power->wait, kWaitHelp);
  p->callback([power, status] {
    const sweep::PowerSweep s = sweep::SweepPower(power->device, Options(*power, "power"));
    std::fputs(sweep::PowerTable(s, power->device, TableWidth()).c_str(), stdout);
    *status = s.misses.empty() ? kExitDone : kExitMissed;
  });

  auto reference = std::make_shared<std::string>();
  CLI::App* r = sweepCmd->add_subcommand(
      "reference", "Make the reference device: an update of boot loader, OS image and applications to install, "
                   "an identity to reconcile and a BINFS partition too small.");
  r->footer(
      "The device: a 64-block chip with block 7 bad; an older boot loader, OS image, applications and sounds, "
      "installed by a first boot of the shell, with the TOC holding serial number 1234567890 and MAC address "
      "00:1A:2B:3C:4D:5E and the system-information file beside; in the update folder a new boot loader, a new OS "
      "image of three blocks (past the bad block) and a package with apps (and a subfolder) and sound; a MAC "
      "address file with 00:1A:2B:3C:4D:77. Searches return names sorted, so every run meets the same calls.");
  r->add_option("DEVICE", *reference, "device folder to make (must not exist)")->required();
  r->callback([reference, status] {
    sweep::MakeReferenceDevice(*reference);
    std::printf("made the reference device %s\n", reference->c_str());
    *status = kExitDone;
  });
});

}  // namespace
}  // namespace tesk
