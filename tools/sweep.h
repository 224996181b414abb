// Sweeps of a whole boot: a fault at every call of every kind, and a power cut before every
// operation followed by a boot from what the cut left. Each run is a child process on a copy of
// the device, so a crash or a sanitizer report ends that run only; each run's end state is
// judged against the device as it was and as a clean boot leaves it. `tesk sweep` and the tests
// share this, and the reference device below, which has something to do at every stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tools/sweep_judge.h"

namespace tesk::sweep {

// Makes the device folder `dir` (which must not exist): a 64-block chip with block 7 bad that
// holds an older boot loader, an older OS image (blocks 6 and 8) and a TOC with serial number
// 1234567890 and MAC address 00:1A:2B:3C:4D:5E, all written by a first boot of the shell, which
// also installed older applications and sounds and made the system-information file. On its
// flash disk: an update folder with a new boot loader, a new OS image of three blocks (so it
// passes the bad block) and an application package with apps (a subfolder among them) and
// sound; a MAC address file with 00:1A:2B:3C:4D:77, which the identity stage then writes into
// the TOC and the system-information file. Its BINFS partition is too small. Searches return
// names sorted, so that every run of a sweep meets the calls in the same order.
void MakeReferenceDevice(const std::filesystem::path& dir);

struct Options {
  unsigned jobs = 0;  // runs at a time; 0: one per processor
  bool wait = false;  // for a command that writes the device to end, rather than refuse
  // A sample of the runs, when given: whether the run with call k of a kind failing (count
  // such calls in a clean boot), or with the cut before operation k (of count), is made.
  std::function<bool(sim::Fault kind, uint64_t k, uint64_t count)> faultSample;
  std::function<bool(uint64_t k, uint64_t count)> cutSample;
  // Told now and then how far the sweep is: runs done, runs in all.
  std::function<void(uint64_t, uint64_t)> progress;
  // Told of each run as it is judged: its name ("nand-write:17", "power cut 120"), its end state
  // aspect by aspect ("OS image: new image recorded; ..."), and what it broke (empty: nothing).
  std::function<void(const std::string&, const std::string&, const std::string&)> each;
};

// A run whose end broke a rule: what broke, and the `tesk boot` options that replay it.
struct Miss {
  std::string run;     // "nand-write:17", "power cut 120"
  std::string why;
  std::string replay;  // "--fail nand-write:17", "--power-cut 120"
};


struct FaultRow {
  sim::Fault kind;
  uint64_t count = 0;      // calls of the kind in a clean boot
  uint64_t runs = 0;       // one per call, and the one after the last, which must fail nothing
  uint64_t survived = 0;   // runs that broke no rule
  uint64_t firstMiss = 0;  // the call number of the first run that did, 0 when none did
};

struct FaultSweep {
  std::vector<FaultRow> rows;     // in sim::kFaultKinds order
  Tally ends;                     // end states over all runs
  std::map<std::string, uint64_t> hazards;  // runs that ended in each hazard of the design
  std::vector<Miss> misses;
  uint64_t runs = 0;
  double seconds = 0;
};

struct PowerSweep {
  uint64_t operations = 0;  // of a clean boot: the cut points
  uint64_t runs = 0;        // cuts, and the run after the last operation, which must cut nothing
  Tally afterCut, afterBoot;
  // Runs that ended in each hazard of the design: right after the cut (where the device's boot
  // loader starts what the TOC names before the shell can mend anything), and after the next boot.
  std::map<std::string, uint64_t> hazardsAfterCut, hazards;
  std::vector<Miss> misses;
  double seconds = 0;
};

// Both throw tesk::Failure when the device folder cannot be used or a clean boot of it breaks
// a rule (crashes, leaves something held).
FaultSweep SweepFaults(const std::filesystem::path& device, const Options& options);
PowerSweep SweepPower(const std::filesystem::path& device, const Options& options);

}  // namespace tesk::sweep
