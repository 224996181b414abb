// The sweeps of a whole boot: the fault kinds and the power cut at any operation they rest on,
// a fixed sample of both sweeps of the reference device with its power-cut table pinned, and the
// replay of a run by `tesk boot`.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/common.h"
#include "flash/flash.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "startup/startup.h"
#include "support/support.h"
#include "tools/sweep.h"
#include "tools/sweep_report.h"

namespace {

namespace fs = std::filesystem;
using sim::Fault;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
DWORD g_page = 100;  // the page each sector address call of a case sends: one more each time

// A file that cannot be opened gives an empty string, not an error, so an expectation on the text
// also covers a missing file.
std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the journal's order and drops the other events, so the size of the result is the number of
// refused calls since the journal was last cleared.
std::vector<std::string> FaultNotes(const sim::Device& d) {
  std::vector<std::string> out;
  for (const sim::Event& e : d.journal())
    if (e.kind == sim::EventKind::Fault) out.push_back(e.note);
  return out;
}

// ---- the fault kinds a whole boot needs --------------------------------------------------

class FaultKindTest : public testing_support::DeviceTest {};

// One row of the test below. `call` must make exactly one call of `kind` each time it runs,
// because the plan refuses the second one by number. It runs three times, so it has to leave the
// device in a state from which it can run again.
struct KindCase {
  Fault kind;
  std::function<bool()> call;       // true when the call succeeded
  std::function<bool()> unchanged;  // after a failed call: nothing changed
};

// Each case runs its call three times: it passes, is refused, then passes again, which shows that
// a planned fault hits one call and does not stick. The folder contents made here are shared by
// the cases, so a case must put back what later ones use.
TEST_F(FaultKindTest, EachKind_FailsAtItsCountOnly_ChangesNothingAndIsJournalled) {
  MakeDir(u"\\d");
  WriteFile(u"\\f.txt", "x");
  WriteFile(u"\\d\\a", "a");
  WriteFile(u"\\d\\b", "b");
  const std::vector<KindCase> cases = {
      {Fault::Delete,
       [] {
         // The copy makes a new target for each round. In the third round the target is still
         // there from the refused delete and is overwritten, as the flags argument is 0.
         CopyFileEx(u"\\f.txt", u"\\g.txt", nullptr, nullptr, nullptr, 0);
         return DeleteFile(u"\\g.txt") != FALSE;
       },
       [this] { return Exists(u"\\g.txt"); }},
      // Each of the next two goes back and forth: the refused second call is the way back.
      {Fault::Rename,
       [this] {
         // The first call moves f.txt to h.txt, the refused second leaves h.txt, and the third
         // moves it back, so f.txt is in place again for the attributes case.
         const bool there = Exists(u"\\h.txt");
         return MoveFile(there ? u"\\h.txt" : u"\\f.txt", there ? u"\\f.txt" : u"\\h.txt") != FALSE;
       },
       [this] { return Exists(u"\\h.txt") && !Exists(u"\\f.txt"); }},
      {Fault::Folder,
       [this] { return (Exists(u"\\n") ? RemoveDirectory(u"\\n") : CreateDirectory(u"\\n", nullptr)) != FALSE; },
       [this] { return Exists(u"\\n"); }},
      {Fault::Attributes, [] { return SetFileAttributes(u"\\f.txt", FILE_ATTRIBUTE_NORMAL) != FALSE; },
       [] { return true; }},
      {Fault::FindNext,
       [] {
         WIN32_FIND_DATA fd{};
         HANDLE h = FindFirstFile(u"\\d\\*", &fd);  // ".", "..", "a", "b"
         const BOOL next = FindNextFile(h, &fd);
         // The result of FindNextFile is saved before the close, and the check that follows reads
         // GetLastError after it, so the close must not disturb the error code.
         FindClose(h);
         return next != FALSE;
       },
       [] { return GetLastError() == ERROR_READ_FAULT; }},
      {Fault::DriverOpen,
       [] {
         HANDLE h = CreateFile(u"PWR1:", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         // The refused open returns no handle, so closing is skipped; the error code of the open
         // then stays for the check after it.
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       },
       [] { return GetLastError() == ERROR_GEN_FAILURE; }},
      {Fault::DriverControl,
       [] {
         HANDLE h = CreateFile(u"PWR1:", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         // Starts at 0 so that a leftover value seen after a failed control can only have come
         // from the simulated driver.
         BYTE status = 0;
         const BOOL ok = DeviceIoControl(h, PWR_IOCTL_GET_BOOT_KEY_STATUS, nullptr, 0, &status, 1, nullptr, nullptr);
         CloseHandle(h);
         // Reports failure only when the control failed and the output byte also holds kLeftover.
         // A failed control with another byte counts as success here and breaks the EXPECT_FALSE,
         // so both facts are tested at once.
         return ok != FALSE || status != sim::kLeftover;
       },
       [] { return true; }},
      {Fault::NandControl,
       [] {
         HANDLE h = CreateFile(u"DSK1:", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         // The page number goes up even when the control is refused. From 100, the first call sets
         // page 101 and the second asks for 102 in vain, so the chip stays at 101, which is g_page
         // - 1.
         DWORD page = ++g_page;
         const BOOL ok = DeviceIoControl(h, IOCTL_FMD_SET_SECTOR_ADDR, &page, 4, nullptr, 0, nullptr, nullptr);
         CloseHandle(h);
         return ok != FALSE;
       },
       [this] { return dev().nand().current_page() == g_page - 1; }},
      {Fault::Store,
       [] {
         HANDLE h = OpenStore(u"DSK1:");
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       },
       [] { return GetLastError() == ERROR_GEN_FAILURE; }},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(sim::FaultName(c.kind));
    // Drops the plan and the journal of the case before, so that one refused call and one note are
    // all this case can show.
    dev().faults().Clear();
    dev().ClearJournal();
    // Calls are numbered over the life of the device, and earlier cases or the set-up may have
    // made some of this kind. With 3 calls made before, the plan names call 5, the second one from
    // here.
    const uint64_t before = dev().fault_calls(c.kind);
    dev().faults().FailNth(c.kind, before + 2);
    EXPECT_TRUE(c.call());
    EXPECT_FALSE(c.call());
    // Has to come straight after the refused call: some checks read GetLastError, and the third
    // call would undo the state that others look at.
    EXPECT_TRUE(c.unchanged());
    EXPECT_TRUE(c.call());
    const std::vector<std::string> notes = FaultNotes(dev());
    ASSERT_EQ(notes.size(), 1u);
    // The note must start with the spec and a space. The space keeps a planned "delete:2" from
    // matching a note for "delete:21".
    EXPECT_EQ(notes[0].rfind(sim::FaultSpecText(c.kind, before + 2) + " ", 0), 0u) << notes[0];
    // The refused calls must leave nothing open either: each handle a case obtained has been
    // closed by now.
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

// The text form is the one the --fail option and device.toml take, so what is refused here is
// refused there as a KIND:K.
TEST(FaultSpec, Text_ParsesKindAndCallNumber_RefusesTheRest) {
  std::pair<Fault, uint64_t> f;
  std::string why;
  ASSERT_TRUE(sim::ParseFaultSpec("nand-write:17", &f, &why)) << why;
  EXPECT_EQ(f, std::make_pair(Fault::NandWrite, uint64_t{17}));
  for (const Fault k : sim::kFaultKinds) {
    // Writing a spec and reading it back must give the same kind, for each entry of kFaultKinds.
    // The reason pointer may be null, as it is here.
    ASSERT_TRUE(sim::ParseFaultSpec(sim::FaultSpecText(k, 3), &f, nullptr)) << sim::FaultName(k);
    EXPECT_EQ(f.first, k);
  }
  // Calls are counted from 1, so 0 is refused. Kind names are matched by case, and the number must
  // be digits to the very end: a sign or a trailing space is an error.
  for (const char* bad : {"nand-write", "nand-write:", "nand-write:0", "nand-write:x", "NAND-WRITE:1", "burn:1",
                          "delete:-1", "delete:1 "})
    EXPECT_FALSE(sim::ParseFaultSpec(bad, &f, &why)) << bad;
}

TEST(DeviceToml, FaultsAndOrder_ReadAndWrittenBack_BadOnesNamed) {
  sim::DeviceConfig c;
  std::string error;
  ASSERT_TRUE(sim::ParseDeviceToml("[faults]\nfail = [\"delete:2\", \"nand-write:17\"]\npower_cut = 9\n"
                                   "[filesystem]\norder = \"shuffled\"\norder_seed = 5\n",
                                   &c, &error))
      << error;
  EXPECT_EQ(c.fail, (std::vector<std::pair<Fault, uint64_t>>{{Fault::Delete, 2}, {Fault::NandWrite, 17}}));
  EXPECT_EQ(c.power_cut, 9u);
  EXPECT_EQ(c.order, sim::Order::Shuffled);
  EXPECT_EQ(c.order_seed, 5u);
  sim::DeviceConfig back;
  // The written text has to parse to the same four settings, so a saved device replays the same
  // faults and the same search order.
  ASSERT_TRUE(sim::ParseDeviceToml(sim::DeviceTomlText(c), &back, &error)) << error;
  EXPECT_EQ(back.fail, c.fail);
  EXPECT_EQ(back.power_cut, c.power_cut);
  EXPECT_EQ(back.order, c.order);
  EXPECT_EQ(back.order_seed, c.order_seed);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[faults]\nfail = [\"delete\"]\n", "device.toml: [faults] fail: \"delete\" is not KIND:K"},
      {"[faults]\nfail = \"delete:1\"\n", "device.toml: [faults] fail must be an array"},
      {"[faults]\npower_cut = -1\n", "device.toml: [faults] power_cut must be between 0"},
      {"[faults]\ncut = 1\n", "device.toml: [faults] unknown key 'cut'"},
      {"[filesystem]\norder = \"random\"\n", "device.toml: [filesystem] order must be \"as-stored\""},
  };
  for (const auto& [text, message] : refused) {
    sim::DeviceConfig d;
    EXPECT_FALSE(sim::ParseDeviceToml(text, &d, &error)) << text;
    // Only the start of the message is compared: file, section, key and the beginning of the
    // reason. The wording after that may change freely.
    EXPECT_EQ(error.rfind(message, 0), 0u) << error;
  }
}

// A device made with [faults] keeps failing at every boot, as the fault plan of its config.
TEST_F(FaultKindTest, ConfigFaults_FailEveryDeviceMadeFromIt) {
  sim::DeviceConfig c = DefaultConfig();
  c.fail = {{Fault::Delete, 1}};
  for (int boot = 0; boot < 2; ++boot) {
    // Reset builds a new device from the config, whose call count begins again at 1. So in both
    // rounds the first delete is refused, and the second one succeeds on the file that the refusal
    // left in place.
    Reset(c);
    WriteFile(u"\\f.txt", "x");
    EXPECT_FALSE(DeleteFile(u"\\f.txt"));
    EXPECT_TRUE(DeleteFile(u"\\f.txt"));
  }
}

// ---- the power cut at any operation ------------------------------------------------------

class PowerCutTest : public testing_support::DeviceTest {};

// The sequence runs once whole to pin the count of operations, then once more on a new device with
// the cut before the third. The numbers beside the calls are the operation numbers, so adding a
// call there shifts the ones after it.
TEST_F(PowerCutTest, BeforeOperationK_EveryKindCounts_ReleasesDoNot) {
  WriteFile(u"\\f.txt", "0123");
  auto sequence = [] {
    HANDLE h = CreateFile(u"\\f.txt", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);  // 1
    char b[4];
    DWORD n = 0;
    ::ReadFile(h, b, 2, &n, nullptr);  // 2
    CloseHandle(h);                  // a release: not counted
    OutputDebugString(u"line\r\n");  // nor is the log
    Sleep(100);                      // 3
    void* p = LocalAlloc(LMEM_FIXED, 8);  // 4
    LocalFree(p);
    CreateDirectory(u"\\d", nullptr);  // 5
  };
  sequence();
  EXPECT_EQ(dev().operations(), 5u);

  // The folder on disk outlives Reset, so \d from the first run must go, or the later check that
  // it was never made would fail. f.txt stays and is opened again.
  RemoveDirectory(u"\\d");
  Reset(DefaultConfig());
  dev().faults().CutPowerBeforeOp(3);
  sequence();
  EXPECT_TRUE(dev().power_is_cut());
  EXPECT_EQ(dev().now().wMilliseconds, 0) << "the sleep never happened";
  // Creating \d is operation 5, after the cut, so the call must have no effect although the code
  // goes on running.
  EXPECT_FALSE(Exists(u"\\d"));
  // The cut must be the last entry: the calls that the sequence still makes after it leave no
  // trace in the journal.
  const sim::Event& cut = dev().journal().back();
  EXPECT_EQ(cut.kind, sim::EventKind::PowerCut);
  EXPECT_EQ(cut.note, "before operation 3 (Sleep 100)");
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

// Ten bytes in chunks of 4 make three steps: 4, 4 and 2 bytes. A cut before operation 1 leaves no
// target, before 2 leaves "0123", and before 3 leaves "01234567".
TEST_F(PowerCutTest, InsideACopy_TargetStaysAsFarAsItGot) {
  WriteFile(u"\\src", "0123456789");
  for (const auto& [cut, kept] : std::vector<std::pair<uint64_t, std::string>>{{1, ""}, {2, "0123"}, {3, "01234567"}}) {
    SCOPED_TRACE(cut);
    Reset(DefaultConfig());
    // Removed through the host's file system, not the simulated API, so it adds no operation to
    // the count that the cut goes by.
    std::filesystem::remove(root() / "dst");
    dev().SetCopyChunk(4);
    dev().faults().CutPowerBeforeOp(cut);  // the copy is operation 1, its second and third chunks 2 and 3
    EXPECT_FALSE(CopyFileEx(u"\\src", u"\\dst", nullptr, nullptr, nullptr, 0));
    EXPECT_TRUE(dev().power_is_cut());
    const std::vector<uint8_t> dst = ReadFile(u"\\dst");
    EXPECT_EQ(std::string(dst.begin(), dst.end()), kept);
    // A missing file and an empty one both read as "", so this check tells them apart: with the
    // cut before the copy itself, no target may exist.
    EXPECT_EQ(Exists(u"\\dst"), cut > 1);
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

// ---- the sweeps of the reference device --------------------------------------------------

class SweepTest : public ::testing::Test {
 protected:
  // Making the reference device once saves time, and the tests must leave it unchanged.
  // SweepCommandTest inherits this, so it runs again for that suite, after the teardown of this
  // one has cleared the pointer.
  static void SetUpTestSuite() {
    tmp_ = new testing_support::TempDir;
    tesk::sweep::MakeReferenceDevice(Reference());
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static fs::path Reference() { return tmp_->path() / "reference"; }

  static std::string Misses(const std::vector<tesk::sweep::Miss>& misses) {
    std::string out;
    for (const auto& m : misses) out += m.run + ": " + m.why + "\n";
    return out;
  }

  static testing_support::TempDir* tmp_;
};
testing_support::TempDir* SweepTest::tmp_ = nullptr;

// A fixed sample: the first and last calls of each kind, the run past the last, and about a
// dozen calls spread over the rest; every 20th cut.
bool SampledCall(Fault, uint64_t k, uint64_t count) {
  // With 100 calls the step is 9, so calls 1, 9, 18 and so on to 99, then 100, and the run past
  // the last are taken. The added 1 keeps the step above 0 for fewer than 12 calls, when each call
  // is taken.
  const uint64_t step = count / 12 + 1;
  return k == 1 || k >= count || k % step == 0;
}

TEST_F(SweepTest, FaultSweep_FixedSample_EveryKindMetAndNoRunMisses) {
  tesk::sweep::Options o;
  o.faultSample = SampledCall;
  const tesk::sweep::FaultSweep s = tesk::sweep::SweepFaults(Reference(), o);
  for (const auto& row : s.rows) {
    // A kind without calls would pass the other checks with nothing tested, so the reference boot
    // has to make at least one call of each.
    EXPECT_GT(row.count, 0u) << sim::FaultName(row.kind) << ": the reference boot makes no such call";
    EXPECT_EQ(row.survived, row.runs) << sim::FaultName(row.kind);
  }
  EXPECT_TRUE(s.misses.empty()) << Misses(s.misses);
  EXPECT_GT(s.hazards.size(), 0u) << "the sample reaches the design's hazards";
}

TEST_F(SweepTest, PowerSweep_FixedSample_NoRunMissesAndIdentitySurvives) {
  tesk::sweep::Options o;
  // The part k > count keeps the run past the last operation, in which the boot is never cut.
  o.cutSample = [](uint64_t k, uint64_t count) { return k % 20 == 0 || k > count; };
  const tesk::sweep::PowerSweep s = tesk::sweep::SweepPower(Reference(), o);
  EXPECT_TRUE(s.misses.empty()) << Misses(s.misses);
  // One state must account for all the runs: a single boot that ended with the identity in another
  // state would make the count fall short.
  EXPECT_EQ(s.afterBoot.at("identity (serial number, MAC address)").at("reconciled"), s.runs);
}

// The whole table of the reference device: how often each end state follows a cut.
TEST_F(SweepTest, PowerSweep_ReferenceDevice_TablePinned) {
#if defined(TESK_ASAN)
  GTEST_SKIP() << "every cut of a whole boot takes too long with the sanitizers; the sample runs there";
#endif
  const tesk::sweep::PowerSweep s = tesk::sweep::SweepPower(Reference(), {});
  EXPECT_TRUE(s.misses.empty()) << Misses(s.misses);
  struct Row {
    const char* aspect;
    const char* state;
    uint64_t afterCut, afterBoot;
  };
  // For an aspect judged in each run, a column adds up to the 1244 runs: 4 + 223 + 331 + 686 for
  // the OS image after the cut. Other aspects are judged only where they apply: the update folder
  // is left in 1152 runs, and the next boot removes it in those 1152.
  const std::vector<Row> expected = {
      {"OS image", "TOC lost", 4, 0},
      {"OS image", "TOC rebuilt from the system-information file", 0, 2},
      {"OS image", "new image recorded", 223, 1242},
      {"OS image", "old image recorded over partly rewritten blocks", 331, 0},
      {"OS image", "old image still recorded", 686, 0},
      {"boot loader region", "half written", 335, 0},
      {"boot loader region", "new", 857, 1244},
      {"boot loader region", "old", 52, 0},
      {"applications (\\NAND\\apps)", "new and proven", 94, 1244},
      {"applications (\\NAND\\apps)", "new and proven, the old ones still under the backup name", 63, 0},
      {"applications (\\NAND\\apps)", "old", 1034, 0},
      {"applications (\\NAND\\apps)", "old under the backup name", 53, 0},
      {"content folder \\NAND\\sound", "as before", 1039, 0},
      {"content folder \\NAND\\sound", "as the package", 145, 1244},
      {"content folder \\NAND\\sound", "other than package and old content (not proven by design)", 60, 0},
      {tesk::sweep::kUpdate, "left, the package whole for the next boot", 1152, 0},
      {tesk::sweep::kUpdate, "removed", 92, 1152},
      {tesk::sweep::kAside, "part of what was set aside, for the next boot to remove", 45, 0},
      {tesk::sweep::kAside, "removed", 0, 45},
      {"identity (serial number, MAC address)", "TOC reconciled, the MAC address file still there", 10, 0},
      {"identity (serial number, MAC address)", "not in the TOC (TOC lost)", 4, 0},
      {"identity (serial number, MAC address)", "reconciled", 19, 1244},
      {"identity (serial number, MAC address)", "unchanged, the MAC address file kept for the next boot", 1211, 0},
      {"main application", "started", 0, 1244},
  };
  EXPECT_EQ(s.operations, 1243u);
  // One run for each of the 1243 operations, and one more without a cut.
  EXPECT_EQ(s.runs, 1244u);
  tesk::sweep::Tally cut, boot;
  for (const Row& r : expected) {
    // Zero counts are left out, because the maps are compared whole and an entry of 0 would differ
    // from an absent one. A 0 in the table thus means that the state must not occur.
    if (r.afterCut != 0) cut[r.aspect][r.state] = r.afterCut;
    if (r.afterBoot != 0) boot[r.aspect][r.state] = r.afterBoot;
  }
  EXPECT_EQ(s.afterCut, cut) << tesk::sweep::PowerTable(s, "reference");
  EXPECT_EQ(s.afterBoot, boot) << tesk::sweep::PowerTable(s, "reference");
}

// ---- the commands ------------------------------------------------------------------------

class SweepCommandTest : public SweepTest {
 protected:
  struct Run {
    int status = -1;
    std::string out, err;
  };
  // Runs the program through the shell, so the arguments must come quoted where they need it. Both
  // output files are overwritten by the next call, which is why their text is read into the result
  // here.
  Run Tesk(const std::string& args) {
    const char* tool = std::getenv("TESK_TOOL");
    if (tool == nullptr || !fs::exists(tool)) {
      ADD_FAILURE() << "TESK_TOOL does not name the tesk program";
      // The failure above does not stop the test; the status of -1 returned here makes the
      // callers' status checks fail as well.
      return {};
    }
    const fs::path out = work_.path() / "out.txt", err = work_.path() / "err.txt";
    const int raw = std::system(("'" + std::string(tool) + "' " + args + " >'" + out.string() + "' 2>'" +
                                 err.string() + "'")
                                    .c_str());
    // The raw value of system() is a wait status. The exit code is taken from it only after a
    // normal exit; a program ended by a signal gives -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  }
  // A boot changes its device folder, so a test that boots works on a copy and leaves the shared
  // reference as it was.
  fs::path Copy(const std::string& name) {
    const fs::path dir = work_.path() / name;
    fs::copy(Reference(), dir, fs::copy_options::recursive);
    return dir;
  }
  static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

  testing_support::TempDir work_;
};

TEST_F(SweepCommandTest, Replay_FailOrDeviceToml_BootMeetsTheSameFault) {
  // The only rename of the boot sets the old applications aside; refused, the package lands over them.
  const fs::path byOption = Copy("option");
  const Run r = Tesk("boot " + Q(byOption) + " --fail rename:1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("fault    rename:1 MoveFile \\NAND\\apps"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(byOption / "fs" / "NAND" / "apps" / "old.dll"));

  const fs::path byToml = Copy("toml");
  std::string toml = Slurp(byToml / "device.toml");
  // The 9 is the length of "fail = []". If that text is not in the file, find gives npos and
  // replace throws, so the test cannot go on with an unchanged config.
  toml.replace(toml.find("fail = []"), 9, "fail = [\"rename:1\"]");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it.
  std::ofstream(byToml / "device.toml", std::ios::trunc) << toml;
  ASSERT_EQ(Tesk("boot " + Q(byToml)).status, 0);
  // The logs are compared whole, so both ways of planning the fault must give the same boot from
  // start to end, not just the same refusal.
  EXPECT_EQ(Slurp(byToml / "boot.log"), Slurp(byOption / "boot.log"));
}

TEST_F(SweepCommandTest, Replay_PowerCut_TheNextBootStartsFromTheCut) {
  const fs::path dev = Copy("cut");
  const Run cut = Tesk("boot " + Q(dev) + " --power-cut 700");
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_NE(cut.out.find("power    cut (before operation 700 ("), std::string::npos) << cut.out;
  // At this cut the package must still be there, or the next boot would have nothing to resume
  // from.
  EXPECT_TRUE(fs::exists(dev / "fs" / "flashdisk" / "R718C-Update"));
  // The same folder without the option: the cut belongs to one run only, so this boot runs to its
  // end and removes the update folder.
  const Run next = Tesk("boot " + Q(dev));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("restart requested: yes"), std::string::npos) << next.out;
  EXPECT_FALSE(fs::exists(dev / "fs" / "flashdisk" / "R718C-Update"));
}

// Status 2 stands for bad arguments and 3 for a device folder that does not exist. The reference
// folder can be used directly because these commands are refused before they change it.
TEST_F(SweepCommandTest, BadInput_StatusOfTheTable) {
  EXPECT_EQ(Tesk("boot " + Q(Reference()) + " --fail rename").status, 2);
  EXPECT_EQ(Tesk("boot " + Q(Reference()) + " --power-cut 0").status, 2);
  EXPECT_EQ(Tesk("sweep faults " + Q(work_.path() / "none")).status, 3);
  EXPECT_EQ(Tesk("sweep power " + Q(Reference()) + " --jobs 0").status, 2);
  const Run made = Tesk("sweep reference " + Q(Reference()));
  EXPECT_EQ(made.status, 2);
  EXPECT_NE(made.err.find("already exists"), std::string::npos) << made.err;
  const Run unknown = Tesk("sweep make " + Q(work_.path() / "x") + " --shape nosuch");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no shape is called \"nosuch\""), std::string::npos) << unknown.err;
  // A refused command must not leave a half-made folder behind.
  EXPECT_FALSE(fs::exists(work_.path() / "x"));
  EXPECT_EQ(Tesk("sweep make " + Q(work_.path() / "y") + " --shape reference --seed 3").status, 2);
  EXPECT_EQ(Tesk("sweep random --seed 1").status, 2);
  EXPECT_EQ(Tesk("sweep faults " + Q(Reference()) + " --every 0").status, 2);
}

// A random sweep names each device's seed, and the seed makes that device again.
TEST_F(SweepCommandTest, Random_OneDevice_SeedMakesItAgain) {
  const Run r = Tesk("sweep random --seed 31 --count 1 --every 400 --jobs 2");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("seed 31: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("random sweep from seed 31: 1 devices"), std::string::npos) << r.out;
  const Run made = Tesk("sweep make " + Q(work_.path() / "again") + " --seed 31");
  ASSERT_EQ(made.status, 0) << made.err;
  // Takes the description that follows "): " in the output; the 3 is the length of that mark.
  const std::string shape = made.out.substr(made.out.find("): ") + 3);
  // The last character, the line end, is cut off, so the description is found in the sweep's
  // output whatever follows it there.
  EXPECT_NE(r.out.find(shape.substr(0, shape.size() - 1)), std::string::npos) << made.out << r.out;
}

}  // namespace
