// Devices for the sweeps to judge: a shape says what a device holds before its next boot and
// what that boot is to do; a table names the shapes the tests and `tesk sweep make` know, and
// a seed draws one at random from the same dimensions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tools/sweep.h"

namespace tesk::sweep {

// What the device held before the update the shape brings.
enum class Before {
  Installed,  // an older boot loader, OS image, applications and sounds, put there by a first boot of the shell
  Factory,    // as `tesk init` leaves it: a placeholder main application, and the TOC alone on the chip
};

// Where the identity (serial number 1234567890, MAC address 00:1A:2B:3C:4D:5E) is kept.
enum class Identity {
  Toc,           // in the TOC (a first boot of the shell made the system-information file beside it)
  None,          // nowhere: no serial number, no MAC address, no system-information file
  MacInSysOnly,  // the serial number in the TOC, the MAC address only in the system-information file
  TwoSysFiles,   // in the TOC, and two system-information files of different serial numbers
  ErasedToc,     // only in the system-information file: the TOC page is erased
  SerialOnly,    // the serial number alone in the TOC, no system-information file
  MacOnly,       // the MAC address alone in the TOC, no system-information file
  StaleSysMac,   // in the TOC; the system-information file of its serial number holds another MAC address
  StaleSysName,  // in the TOC; the one system-information file is named by another serial number
};
constexpr int kIdentities = 9;

enum class OsImage {
  None,
  ThreeBlocks,  // three blocks from block 6 on
  FillsChip,    // every good block from block 6 to the end of the chip
  FullSize,     // 44,000,000 bytes, as a real device's image
  PageShort,    // three blocks from block 6 on, the last a page short
};

enum class Package {
  None,
  AppsAndSound,  // apps (with a subfolder, one file of three copy chunks) and sound
  AllFolders,    // apps, lumhelp, manual (a deep tree of many small files) and sound, and loose files
  Tiny,          // apps and sound of a few bytes each: for a copy of one byte a chunk
  MainOnly,      // apps holding LumTask.exe alone, and sound
};

// What stands at the name the update folder is set aside as, left by an earlier boot.
enum class Leftover {
  None,
  LongPath,   // a folder holding a path too long to delete
  PlainFile,  // a plain file of that name
};

struct Shape {
  uint32_t blocks = 64;
  std::vector<uint32_t> bad{7};
  Before before = Before::Installed;
  Identity identity = Identity::Toc;
  bool macFile = true;  // a MAC address file with 00:1A:2B:3C:4D:77 to apply
  bool bootLoader = true;
  OsImage os = OsImage::ThreeBlocks;
  Package package = Package::AppsAndSound;
  bool readOnlyApps = false;    // the installed applications are read-only files
  bool leftoverBackup = false;  // a \NAND\apps_bk left by an earlier boot
  Leftover aside = Leftover::None;
  bool longPaths = false;        // a package file whose path, set aside, is 259 characters
  bool readOnlyPackage = false;  // the package's files are read-only
  bool otherCase = false;        // the update folder is named "r718c-UPDATE"
  sim::Order order = sim::Order::Sorted;
  uint32_t orderSeed = 0;
  uint32_t copyChunk = 64 * 1024;
  bool functionTest = false;  // boot key 0x10, and the function test program in \windows
  bool binfsTooSmall = true;
  bool nandVolume = true;  // false: a factory-fresh device without \NAND, where no file can back the TOC up
};

struct NamedShape {
  const char* name;
  const char* what;
  Shape shape;
  bool large = false;  // too slow to sweep with the rest of the table
};

// The shapes by name; the first is the reference device.
const std::vector<NamedShape>& Shapes();
// nullptr when no shape has that name.
const NamedShape* FindShape(const std::string& name);

// A shape drawn from the dimensions above; the same seed gives the same shape.
Shape RandomShape(uint64_t seed);
// One line: the shape's dimensions.
std::string DescribeShape(const Shape& shape);

// Makes the device folder `dir` (which must not exist) of that shape, with a fixed clock.
void MakeShapeDevice(const std::filesystem::path& dir, const Shape& shape);

// Both sweeps on devices drawn at random: device i of the run has the seed `seed + i`.
struct RandomOptions {
  uint64_t seed = 1;
  uint64_t count = 1;
  // Of each sweep, the runs k with (k + device seed) % every == 0, and the first, last and
  // past-the-last of each kind; 1: every run.
  uint64_t every = 1;
  unsigned jobs = 0;  // runs at a time within a sweep; 0: one per processor
};

struct RandomDevice {
  uint64_t seed = 0;
  Shape shape;
  uint64_t faultRuns = 0, powerRuns = 0;
  std::map<std::string, uint64_t> hazards;  // fault runs and runs after the next boot, by name
  std::vector<Miss> faultMisses, powerMisses;
  double seconds = 0;
};

// `each` is told of each device as it is done.
std::vector<RandomDevice> SweepRandom(const RandomOptions& options,
                                      const std::function<void(const RandomDevice&)>& each = {});

}  // namespace tesk::sweep
