// The judge of the sweeps: what a device holds where a boot can leave something, what a boot
// told, and the rules that give each aspect of an end state its class or call the run a miss.
// A rule reads a state before, a state after and the boot between; it knows nothing of how the
// runs are made (tools/sweep.cpp) nor of the tables that count them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace tesk::sweep {

// What stands at a path: a folder with its files (folded relative path -> content hash), or a
// plain file (its hash under the name "").
struct Folder {
  bool exists = false;  // a folder
  bool plain = false;   // a plain file
  std::map<std::string, uint64_t> files;
  std::set<std::string> dirs;  // folded relative paths of the subfolders, where the reader keeps them
  bool operator==(const Folder&) const = default;
};

// A device as the next boot finds it.
struct State {
  bool tocValid = false;
  uint64_t slot3 = 0;         // the OS image's descriptor
  bool slot3Default = false;  // as TOC_Init makes it
  bool osRead = false;        // the image the descriptor names could be read
  uint64_t os = 0;
  uint64_t boot = 0;          // blocks 0-4 as they are
  std::string serial, mac;    // the TOC's, in hex (all zero without a TOC)
  std::map<std::string, std::string> sysInfo;  // K3_*.sys in \NAND: folded name -> first six bytes in hex
  bool macFile = false;
  std::string macFileBytes;
  Folder apps, backup, sound, lumhelp, manual;
  Folder update;  // \flashdisk\R718C-Update, with its subfolders
  // Every other entry of \flashdisk but the MAC address folder and the BINFS log, with its
  // subfolders: where a boot sets the update folder aside to remove it ("r718c-update.del").
  std::map<std::string, Folder> aside;
  Folder other;  // the rest of \NAND but the system-information files: where a package's loose files go
  bool operator==(const State&) const = default;
};

// What a boot told and did, as the runner saw it.
struct BootReport {
  bool cut = false;
  std::vector<std::string> log, out;  // debug log pieces and standard output lines
  std::vector<std::string> fired;     // notes of the faults that fired
  std::string held;                   // what the boot left held; empty when nothing
  std::map<int, uint64_t> calls;      // per fault kind
  uint64_t operations = 0;
  bool restart = false, appStarted = false, ended = false;
  bool testStarted = false;  // the function test program in place of the main application
  bool sameAsClean = false;  // logged and printed what a clean boot does, line for line
};

// One run: the boot, the state it left, and for a power cut the next boot and its state.
struct Outcome {
  BootReport first, second;
  State afterFirst, afterSecond;
};

// The device before the boot, and as a clean boot leaves it.
struct Reference {
  State before, clean;
  BootReport cleanBoot;
};

struct Verdict {
  std::map<std::string, std::string> ends;  // aspect -> class
  std::vector<std::string> why;             // the rules the run broke
};

// Aspects of a device's end state, in the order the tables show them.
inline constexpr const char* kOs = "OS image";
inline constexpr const char* kBootLoader = "boot loader region";
inline constexpr const char* kApps = "applications (\\NAND\\apps)";
inline constexpr const char* kSound = "content folder \\NAND\\sound";
inline constexpr const char* kLumhelp = "content folder \\NAND\\lumhelp";
inline constexpr const char* kManual = "content folder \\NAND\\manual";
inline constexpr const char* kOther = "package content loose under \\NAND";
inline constexpr const char* kUpdate = "update folder (\\flashdisk\\R718C-Update)";
inline constexpr const char* kAside = "update folder set aside (\\flashdisk\\R718C-Update.del or another name)";
inline constexpr const char* kIdentity = "identity (serial number, MAC address)";
inline constexpr const char* kLaunch = "main application";
const std::vector<const char*>& Aspects();

// The end states that are hazards of the design, each with what the shell does to get there.
const std::map<std::string, std::string>& Hazards();

// A run of the fault sweep: call k of `kind` failed. `lines`: what the run logged that a clean
// boot does not (NewLines).
void JudgeFault(const Reference& ref, sim::Fault kind, uint64_t k, const Outcome& o, const std::vector<std::string>& lines,
                Verdict& v);
// A run of the power sweep: the cut before operation k, then the next boot. `cut` is the state
// right after the cut (its rules broken land in `next`, the run's verdict).
void JudgePower(const Reference& ref, uint64_t k, const Outcome& o, Verdict& cut, Verdict& next);

// The lines a run logged or printed more often than the clean boot did.
std::vector<std::string> NewLines(const BootReport& clean, const BootReport& run);

using Tally = std::map<std::string, std::map<std::string, uint64_t>>;
void Count(Tally& tally, const Verdict& v);
void CountHazards(std::map<std::string, uint64_t>& hazards, const Verdict& v);
// "OS image: new image recorded; ..." and the rules broken, each on one line.
std::string EndText(const Verdict& v);
std::string WhyText(const Verdict& v);

}  // namespace tesk::sweep
