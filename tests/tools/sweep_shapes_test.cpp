// The sweeps judge devices other than the reference one: the verdict of a run follows the
// design on plain devices, every shape of the table sweeps without a miss, and random devices
// are made again from their seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"
#include "tools/sweep.h"
#include "tools/sweep_report.h"
#include "tools/sweep_shapes.h"

namespace {

namespace fs = std::filesystem;
namespace sw = tesk::sweep;
using sim::Fault;

constexpr const char* kIdentity = "identity (serial number, MAC address)";
constexpr const char* kLaunch = "main application";

std::string Misses(const std::vector<sw::Miss>& misses) {
  std::string out;
  for (const auto& m : misses) out += m.run + ": " + m.why + "\n";
  return out;
}

// One device folder per shape for the whole suite; sweeps never change it.
class ShapeSweepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tmp_ = new testing_support::TempDir; }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static fs::path Device(const std::string& name, const sw::Shape& shape) {
    const fs::path dir = tmp_->path() / name;
    if (!fs::exists(dir)) sw::MakeShapeDevice(dir, shape);
    return dir;
  }
  static fs::path Named(const std::string& name) {
    const sw::NamedShape* s = sw::FindShape(name);
    if (s == nullptr) ADD_FAILURE() << "no shape " << name;
    return Device(name, s == nullptr ? sw::Shape{} : s->shape);
  }
  static testing_support::TempDir* tmp_;
};
testing_support::TempDir* ShapeSweepTest::tmp_ = nullptr;

sw::Options FaultsOf(std::vector<Fault> kinds, uint64_t every = 1) {
  sw::Options o;
  o.faultSample = [kinds, every](Fault kind, uint64_t k, uint64_t count) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end() && (k % every == 0 || k == 1 || k >= count);
  };
  return o;
}

sw::Options EveryCut(uint64_t every) {
  sw::Options o;
  o.cutSample = [every](uint64_t k, uint64_t count) { return k == 1 || k % every == 0 || k > count; };
  return o;
}

sw::Options AllRuns() { return {}; }

// Runs that followed the design and were called misses: a call that fails in a clean boot too
// with the same report (the update folder's removal, the package probe, the .sys search on a
// device without them), a FileExists search that fails (absent, no line of its own), the
// function test program's search tried 20 times, a device without identity or package, a
// backup left by an earlier boot on an untouched device, an erased TOC right after a cut that
// the next boot restores, the MAC address file's hazards when the TOC held no serial number, a
// lost TOC whose MAC address the MAC address file still holds.
TEST_F(ShapeSweepTest, Verdict_PlainDevices_DesignedEndsAreNoMiss) {
  struct Case {
    const char* shape;
    sw::Options faults, power;
    std::vector<std::string> hazards;  // met by the fault sweep
    std::optional<sw::Shape> made = std::nullopt;  // the shape, where it is none of the table's
  };
  sw::Shape macFileAlone;  // no TOC, a MAC address file, nothing to update
  macFileAlone.before = sw::Before::Factory;
  macFileAlone.identity = sw::Identity::None;
  macFileAlone.bootLoader = false;
  macFileAlone.os = sw::OsImage::None;
  macFileAlone.package = sw::Package::None;
  const std::vector<Case> cases = {
      {"factory-blank", AllRuns(), AllRuns(), {}},
      {"factory-mac-file-only",
       FaultsOf({Fault::NandWrite, Fault::NandErase, Fault::FileRead}, 14),
       EveryCut(40),
       {"identity (serial number, MAC address): MAC address file consumed unread"}},
      {"mac-file-alone",
       AllRuns(),
       AllRuns(),
       {"identity (serial number, MAC address): MAC address file consumed unread"},
       macFileAlone},
      {"no-identity", FaultsOf({Fault::Find, Fault::Folder, Fault::FileOpen}), EveryCut(40), {}},
      {"function-test", FaultsOf({Fault::Find, Fault::FileOpen}), EveryCut(200), {}},
      {"leftover-backup", FaultsOf({Fault::Folder, Fault::Rename}), EveryCut(100), {}},
      {"erased-toc",
       FaultsOf({Fault::FileRead, Fault::FileShortRead}),
       EveryCut(25),
       {"identity (serial number, MAC address): MAC address from a short read",
        "identity (serial number, MAC address): MAC address file consumed unread"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const fs::path dev = c.made ? Device(c.shape, *c.made) : Named(c.shape);
    const sw::FaultSweep f = sw::SweepFaults(dev, c.faults);
    EXPECT_TRUE(f.misses.empty()) << Misses(f.misses);
    for (const auto& h : c.hazards) EXPECT_EQ(f.hazards.count(h), 1u) << h << "\n" << sw::FaultTable(f, c.shape);
    const sw::PowerSweep p = sw::SweepPower(dev, c.power);
    EXPECT_TRUE(p.misses.empty()) << Misses(p.misses);
  }
}

// A fault that erases the TOC where no file can back it up loses the identity: a miss, not the
// hazard of a lost TOC whose identity lives on in the system-information file.
TEST_F(ShapeSweepTest, Verdict_IdentityStoredNowhere_IsAMiss) {
  sw::Shape s;
  s.before = sw::Before::Factory;
  s.nandVolume = false;
  s.bootLoader = false;
  s.os = sw::OsImage::None;
  s.package = sw::Package::None;
  const sw::FaultSweep f = sw::SweepFaults(Device("no-nand", s), FaultsOf({Fault::NandWrite, Fault::NandErase}));
  ASSERT_FALSE(f.misses.empty()) << sw::FaultTable(f, "no-nand");
  for (const auto& m : f.misses) EXPECT_NE(m.why.find("stored nowhere"), std::string::npos) << m.run << ": " << m.why;
  EXPECT_EQ(f.hazards.count(std::string(kIdentity) + ": not in the TOC (TOC lost)"), 0u);
}

// End states counted where they belong: the function test program started in place of the
// main application, an old image over rewritten blocks only where an OS block was erased, and
// every content folder of the package judged, with the loose files beside them.
TEST_F(ShapeSweepTest, Tally_EndStates_CountedByWhatHappened) {
  const sw::PowerSweep test = sw::SweepPower(Named("function-test"), EveryCut(60));
  EXPECT_EQ(test.afterBoot.at(kLaunch), (std::map<std::string, uint64_t>{
                                            {"function test program started in its place", test.runs}}));
  EXPECT_EQ(test.hazards.count(std::string(kLaunch) + ": not started"), 0u);

  sw::Shape noImage;
  noImage.before = sw::Before::Factory;
  noImage.os = sw::OsImage::None;
  const sw::FaultSweep apps = sw::SweepFaults(Device("factory-no-image", noImage), FaultsOf({Fault::NandRead, Fault::Copy}));
  EXPECT_EQ(apps.ends.at("OS image"), (std::map<std::string, uint64_t>{{"old image still recorded", apps.runs}}));

  const sw::FaultSweep content = sw::SweepFaults(Named("content-only"), FaultsOf({Fault::Copy, Fault::FindNext}));
  EXPECT_TRUE(content.misses.empty()) << Misses(content.misses);
  for (const char* aspect : {"content folder \\NAND\\sound", "content folder \\NAND\\lumhelp",
                             "content folder \\NAND\\manual", "package content loose under \\NAND"}) {
    ASSERT_EQ(content.ends.count(aspect), 1u) << aspect;
    EXPECT_GT(content.ends.at(aspect).at("as the package"), 0u) << aspect;
  }
  EXPECT_GT(content.ends.at("content folder \\NAND\\manual").count("other than package and old content (not proven by design)"),
            0u)
      << sw::FaultTable(content, "content-only");
}

}  // namespace

namespace {

// Every shape of the table, both sweeps on a fixed sample: the first, a middle and the last call
// of each kind and the run past it; the first cut, every 150th and the run past the last.
TEST_F(ShapeSweepTest, EveryShape_BothSweepsSampled_NoMiss) {
  sw::Options o;
  o.faultSample = [](Fault, uint64_t k, uint64_t count) { return k == 1 || k == (count + 1) / 2 || k >= count; };
  o.cutSample = [](uint64_t k, uint64_t count) { return k == 1 || k % 150 == 0 || k > count; };
  for (const sw::NamedShape& shape : sw::Shapes()) {
    if (shape.large) continue;
    SCOPED_TRACE(shape.name);
    const fs::path dev = Named(shape.name);
    const sw::FaultSweep f = sw::SweepFaults(dev, o);
    EXPECT_TRUE(f.misses.empty()) << Misses(f.misses);
    const sw::PowerSweep p = sw::SweepPower(dev, o);
    EXPECT_TRUE(p.misses.empty()) << Misses(p.misses);
  }
}

// A seed makes the same device again: the shape is drawn the same, and so is what its folder holds.
TEST_F(ShapeSweepTest, RandomShape_SameSeed_SameDevice) {
  for (uint64_t seed : {1u, 77u, 4242u}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(sw::DescribeShape(sw::RandomShape(seed)), sw::DescribeShape(sw::RandomShape(seed)));
    const fs::path a = Device("seed-a-" + std::to_string(seed), sw::RandomShape(seed));
    const fs::path b = Device("seed-b-" + std::to_string(seed), sw::RandomShape(seed));
    for (auto it = fs::recursive_directory_iterator(a); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      const fs::path other = b / it->path().lexically_relative(a);
      ASSERT_TRUE(fs::exists(other)) << other;
      std::ifstream x(it->path(), std::ios::binary), y(other, std::ios::binary);
      EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                             std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>()))
          << it->path();
    }
  }
  std::set<std::string> shapes;
  for (uint64_t seed = 1; seed <= 40; ++seed) shapes.insert(sw::DescribeShape(sw::RandomShape(seed)));
  EXPECT_EQ(shapes.size(), 40u) << "seeds draw different devices";
}

// A fixed sample of random devices, each swept thinly.
TEST_F(ShapeSweepTest, SweepRandom_FixedSeeds_NoMiss) {
  sw::RandomOptions o;
  o.seed = 1000;
  o.count = 4;
  o.every = 97;
  const std::vector<sw::RandomDevice> devices = sw::SweepRandom(o);
  ASSERT_EQ(devices.size(), 4u);
  for (const sw::RandomDevice& d : devices) {
    SCOPED_TRACE("seed " + std::to_string(d.seed) + ": " + sw::DescribeShape(d.shape));
    EXPECT_GT(d.faultRuns, 0u);
    EXPECT_GT(d.powerRuns, 0u);
    EXPECT_TRUE(d.faultMisses.empty()) << Misses(d.faultMisses);
    EXPECT_TRUE(d.powerMisses.empty()) << Misses(d.powerMisses);
  }
}

}  // namespace
