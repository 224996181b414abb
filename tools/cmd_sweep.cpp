// tesk sweep: a fault at every call, or a power cut before every operation, of a whole boot of a
// device, each run judged by the state it leaves; and the reference device to sweep.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/sweep.h"
#include "tools/sweep_report.h"
#include "tools/sweep_shapes.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

constexpr int kExitMissed = kExitWouldRefuse;  // 1: a run of the sweep broke a rule

// The faults and power commands each own one of these; CLI11 writes the parsed values into it and
// the command's callback turns it into sweep::Options. The initial values stand for options that
// were not given. For jobs, 0 can only mean that, since --jobs accepts 1 to 1024.
struct SweepOptions {
  std::string device;
  unsigned jobs = 0;
  uint64_t every = 1;
  bool each = false;
  bool wait = false;
};

// A terminal gets the tables inside 100 columns; a pipe or a file keeps each line whole.
size_t TableWidth() { return ::isatty(STDOUT_FILENO) == 1 ? 100 : 0; }

// Translates the command line into what the sweep takes. The word in what labels the progress
// line. Hooks that are not needed stay unset: no samplers when every run is wanted, no progress
// when the line is not shown, no each without --each.
sweep::Options Options(const SweepOptions& o, const char* what) {
  sweep::Options s;
  s.jobs = o.jobs;
  if (o.every > 1) {
    // The samplers capture this copy rather than o, because they are returned inside s and run
    // after this function has ended.
    const uint64_t every = o.every;
    // Keeps the first run, every N-th, and whatever lies at or beyond count, so the run past the
    // last call is never thinned out. With every = 10 and count = 25 the runs kept are 1, 10, 20,
    // 25 and 26. The kind of fault is ignored, so each kind is thinned by the same rule against
    // the count passed with it.
    s.faultSample = [every](sim::Fault, uint64_t k, uint64_t count) { return k == 1 || k >= count || k % every == 0; };
    s.cutSample = [every](uint64_t k, uint64_t count) { return k == 1 || k >= count || k % every == 0; };
  }
  s.wait = o.wait;
  // Shared, because the progress and each hooks both use the line after this function returns, and
  // std::function needs callables it can copy. The line lives until the last hook holding it is
  // gone.
  auto line = std::make_shared<ProgressLine>(what, "runs", true);
  if (line->shown()) s.progress = [line](uint64_t done, uint64_t all) { (*line)(done, all); };
  if (o.each)
    s.each = [line](const std::string& run, const std::string& end, const std::string& why) {
      // Goes to the start of the line and erases to its end, so a shorter result does not leave
      // the tail of the progress text behind it. It goes to stderr, which keeps the escape codes
      // out of the rows written to stdout.
      if (line->shown()) std::fputs("\r\033[K", stderr);  // the run's line goes where the progress was
      // An empty why means the run passed. The joined "MISS: " string is a temporary that lives
      // until the end of this statement, so its c_str() is valid for the whole printf call.
      std::printf("%s\t%s\t%s\n", run.c_str(), end.c_str(), why.empty() ? "ok" : ("MISS: " + why).c_str());
    };
  return s;
}

// Appended to the footers of both faults and power, so a change here must hold for the two of
// them.
const char kRunsNote[] =
    "Each run is a child process on a copy of the device (the folder itself is not changed), so a crash or a "
    "sanitizer report ends that run only and shows as its miss. Sleeps are virtual, and a device without a "
    "fixed clock gets the time the sweep started. A miss is printed with the `tesk boot` options that replay "
    "it; a boot changes its device, so replay on a copy. Exit status 1: a run missed.";

// The lambda only registers the subcommands; the work happens in their callbacks, which run on
// parsing, after the lambda has returned. That is why the option structs are held by shared_ptr
// and captured by value, and why the memory behind status must outlive the parse. Each callback
// sets the exit status as its last step.
const Command kSweep(65, [](CLI::App& app, int* status) {
  CLI::App* sweepCmd = app.add_subcommand("sweep", "Sweep a whole boot of a device with a fault at every call or a "
                                                   "power cut before every operation, and judge each run's end.");
  // Exactly one subcommand has to follow, so a bare `tesk sweep` is a usage error and does
  // nothing.
  sweepCmd->require_subcommand(1);

  // CLI11 keeps references to the fields bound below. The callback's copy of this pointer keeps
  // them alive until parsing is over.
  auto faults = std::make_shared<SweepOptions>();
  CLI::App* f = sweepCmd->add_subcommand(
      "faults", "Count each kind of call of a clean boot, then boot once with each of those calls failing.");
  // The explicit std::string is needed for the + with kRunsNote, as two character arrays cannot be
  // added.
  f->footer(std::string(
                "A run misses when it crashes, leaves a handle, search or heap block held, fails a call without a "
                "line in the log or on standard output where the shell has one for it, or ends in a state no "
                "class takes: the OS image neither old nor new (nor a TOC rebuilt from the system-information "
                "file), \\NAND\\apps neither old, nor new, nor a part of them (nor a partial package proven "
                "against itself), the update folder holding a part of the package, \\flashdisk holding what "
                "was never in the update folder, the serial number or MAC address neither as before nor "
                "reconciled, or the main application the clean boot starts not started. The table gives per kind the calls of a clean boot, the runs "
                "(one more than the calls: that run must fail nothing), the runs that survived and the first "
                "that missed; then how often each end state was seen, and the hazards of the design met.\n") +
            kRunsNote);
  f->add_option("DEVICE", faults->device, "device folder (`tesk sweep reference` makes one with everything to do)")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder"));
  f->add_option("--jobs", faults->jobs, "runs at a time (default: one per processor)")->check(CLI::Range(1u, 1024u));
  f->add_option("--every", faults->every, "only every N-th run, and the first, last and past-the-last (default 1: all)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  f->add_flag("--each", faults->each, "before the table, a line per run: its name, its end state, ok or its miss");
  f->add_flag("--wait", faults->wait, kWaitHelp);
  // The table is printed once the sweep has returned, so with --each it follows the rows. A single
  // miss is enough to change the exit status.
  f->callback([faults, status] {
    const sweep::FaultSweep s = sweep::SweepFaults(faults->device, Options(*faults, "faults"));
    std::fputs(sweep::FaultTable(s, faults->device, TableWidth()).c_str(), stdout);
    *status = s.misses.empty() ? kExitDone : kExitMissed;
  });

  // A separate set of options, so the defaults and values of faults and power never mix.
  auto power = std::make_shared<SweepOptions>();
  CLI::App* p = sweepCmd->add_subcommand(
      "power", "Cut the power before each operation of a clean boot, then boot again from what the cut left.");
  p->footer(std::string(
                "Every platform call but those that only release, log or read the clock counts as an operation, "
                "and a file copy once more per chunk after its first (`tesk boot --power-cut K` cuts before the "
                "K-th). The table gives, per aspect of the device, how often each end state was seen right after "
                "the cut and after the next boot. A run misses when either boot crashes or leaves something "
                "held, or either state falls in no class, the identity lost, a part of the package left in the "
                "update folder and what a boot set aside left by a next boot among them, or the next boot does not "
                "start the main application the clean boot starts.\n") +
            kRunsNote);
  p->add_option("DEVICE", power->device, "device folder (`tesk sweep reference` makes one with everything to do)")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder"));
  p->add_option("--jobs", power->jobs, "runs at a time (default: one per processor)")->check(CLI::Range(1u, 1024u));
  p->add_option("--every", power->every, "only every N-th run, and the first, last and past-the-last (default 1: all)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  p->add_flag("--each", power->each, "before the table, a line per run: its name, its end state, ok or its miss");
  p->add_flag("--wait", power->wait, kWaitHelp);
  // Follows the same path as the faults callback, with the cut sampler of Options() in play
  // instead of the fault sampler.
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
  r->add_option("DEVICE", *reference, "device folder to make (must not exist)")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder to make"));
  // The message and the status are reached only if MakeReferenceDevice returns normally.
  r->callback([reference, status] {
    sweep::MakeReferenceDevice(*reference);
    std::printf("made the reference device %s\n", reference->c_str());
    *status = kExitDone;
  });

  struct MakeOptions {
    std::string device, shape;
    // Optional because 0 is a valid seed, so no number is left over to mean "not given".
    std::optional<uint64_t> seed;
  };
  auto make = std::make_shared<MakeOptions>();
  CLI::App* m = sweepCmd->add_subcommand(
      "make", "Make a device of a named shape, or of the shape a seed draws, for the sweeps to judge.");
  std::string shapes = "Shapes:\n";
  // Built from the same table that FindShape and the shapes command use, so a new shape shows up
  // in the help without a change here.
  for (const sweep::NamedShape& s : sweep::Shapes()) shapes += "  " + std::string(s.name) + ": " + s.what + "\n";
  m->footer(shapes +
            "A seed draws a device from the same dimensions as `tesk sweep random` does (its device i has the seed "
            "SEED + i), so a miss of a random sweep is made again with `tesk sweep make DEVICE --seed SEED`.");
  m->add_option("DEVICE", make->device, "device folder to make (must not exist)")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder to make"));
  CLI::Option* shapeOpt = m->add_option("--shape", make->shape, "a shape of the list below (default: reference)");
  // Takes the full 64-bit range. A seed already decides the whole shape, so giving --shape as well
  // is rejected while parsing.
  m->add_option("--seed", make->seed, "the seed of a random device")
      ->check(WholeNumber("a seed", 0, UINT64_MAX))
      ->excludes(shapeOpt);
  m->callback([make, status] {
    sweep::Shape shape;
    // For a named shape this is the key to look up; for a seed it is replaced below and serves
    // only as the label in the final message, for example "seed 7".
    std::string name = make->shape.empty() ? "reference" : make->shape;
    if (make->seed) {
      shape = sweep::RandomShape(*make->seed);
      name = "seed " + std::to_string(*make->seed);
    } else if (const sweep::NamedShape* s = sweep::FindShape(name)) {
      shape = s->shape;
    } else {
      // Thrown before anything is made, so a mistyped name leaves no device folder behind.
      throw Failure{"--shape: no shape is called \"" + name + "\" (`tesk sweep make --help` lists them)", kExitBadUsage};
    }
    sweep::MakeShapeDevice(make->device, shape);
    std::printf("made %s (%s): %s\n", make->device.c_str(), name.c_str(), sweep::DescribeShape(shape).c_str());
    *status = kExitDone;
  });

  CLI::App* list = sweepCmd->add_subcommand("shapes", "List the shapes `tesk sweep make --shape` makes, one a line.");
  list->footer("A line a shape: its name, a tab, what it holds; a large one (too slow for a sweep of the whole "
               "table) ends with \"(large)\".");
  list->callback([status] {
    for (const sweep::NamedShape& s : sweep::Shapes()) std::printf("%s\t%s%s\n", s.name, s.what, s.large ? " (large)" : "");
    *status = kExitDone;
  });

  auto random = std::make_shared<sweep::RandomOptions>();
  CLI::App* rnd = sweepCmd->add_subcommand(
      "random", "Both sweeps on devices drawn at random from the dimensions of the shapes, one after another.");
  rnd->footer(
      "Device i has the seed SEED + i; a line a device gives its seed, its shape, the runs of both sweeps and the "
      "hazards met. Each miss is printed with the command that makes that device again and the `tesk boot` "
      "options that replay it. --every thins both sweeps of each device to every N-th run (and the first, last "
      "and past-the-last); 1 sweeps every run. Exit status 1: a run missed.");
  rnd->add_option("--seed", random->seed, "the first device's seed")
      ->required()
      ->check(WholeNumber("a seed", 0, UINT64_MAX));
  rnd->add_option("--count", random->count, "devices to sweep")->required()->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  rnd->add_option("--every", random->every, "sweep every N-th run of each device (default 1: all)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  rnd->add_option("--jobs", random->jobs, "runs at a time (default: one per processor)")->check(CLI::Range(1u, 1024u));
  rnd->callback([random, status] {
    // Totals over all devices. The lambda below adds to them by reference, and the summary reads
    // them after SweepRandom has returned.
    uint64_t missed = 0, runs = 0;
    std::map<std::string, uint64_t> hazards;
    // A steady clock, so setting the system time during a long sweep does not distort the
    // duration.
    const auto start = std::chrono::steady_clock::now();
    sweep::SweepRandom(*random, [&](const sweep::RandomDevice& d) {
      runs += d.faultRuns + d.powerRuns;
      std::string met;
      for (const auto& [name, n] : d.hazards) {
        // The device line shows only what follows the first ": " of a name, with its count: "x: y"
        // met 3 times becomes "y 3". The totals keep the full name as key, so hazards that differ
        // only in the prefix stay apart.
        met += (met.empty() ? "" : ", ") + name.substr(name.find(": ") + 2) + " " + std::to_string(n);
        hazards[name] += n;
      }
      // The casts match %llu on platforms where uint64_t is unsigned long.
      std::printf("seed %llu: %llu fault runs, %llu power runs, %zu missed, %.1f s; %s\n  hazards: %s\n",
                  static_cast<unsigned long long>(d.seed), static_cast<unsigned long long>(d.faultRuns),
                  static_cast<unsigned long long>(d.powerRuns), d.faultMisses.size() + d.powerMisses.size(),
                  d.seconds, sweep::DescribeShape(d.shape).c_str(), met.empty() ? "none" : met.c_str());
      if (!d.faultMisses.empty() || !d.powerMisses.empty())
        std::printf("  make it again: tesk sweep make DEVICE --seed %llu\n", static_cast<unsigned long long>(d.seed));
      for (const sweep::Miss& miss : d.faultMisses)
        std::printf("  MISS %s: %s\n    replay: tesk boot DEVICE %s\n", miss.run.c_str(), miss.why.c_str(),
                    miss.replay.c_str());
      // The replay needs a second, plain boot, because a power run is also judged by the state
      // after the boot that follows the cut.
      for (const sweep::Miss& miss : d.powerMisses)
        std::printf("  MISS %s: %s\n    replay: tesk boot DEVICE %s, then tesk boot DEVICE\n", miss.run.c_str(),
                    miss.why.c_str(), miss.replay.c_str());
      missed += d.faultMisses.size() + d.powerMisses.size();
      // Output to a pipe or file is buffered in blocks; flushing here shows each device's result
      // as soon as it is done and keeps it if a later device ends the program.
      std::fflush(stdout);
    });
    std::printf("\nrandom sweep from seed %llu: %llu devices, %llu runs, %llu missed, %.0f s\nhazards met (runs):\n",
                static_cast<unsigned long long>(random->seed), static_cast<unsigned long long>(random->count),
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(missed),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The map yields the hazards sorted by name. The name is padded to 90 columns to align the
    // counts; a longer one is printed whole and pushes its count to the right.
    for (const auto& [name, n] : hazards) std::printf("  %-90s %llu\n", name.c_str(), static_cast<unsigned long long>(n));
    *status = missed == 0 ? kExitDone : kExitMissed;
  });
});

}  // namespace
}  // namespace tesk
