// The start-up sequence and the power and peripheral controls, on a whole simulated device.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "osupdate/osupdate.h"
#include "startup/boot_files.h"
#include "startup/startup.h"
#include "support/support.h"

namespace {

using sim::Event;
using sim::EventKind;
using Bytes = std::vector<uint8_t>;
using boot_files::Le32;
using boot_files::OsImageFile;

constexpr char16_t kUpdateFolder[] = u"\\flashdisk\\R718C-Update";
constexpr char16_t kMainApp[] = u"\\NAND\\APPS\\LumTask.exe";
constexpr char16_t kFunctionTest[] = u"\\windows\\R718CFunctionTest.exe";
const std::string kStart = "\\windows\\update_start.wav";
const std::string kFail = "\\windows\\updatefail.wav";
const std::string kSuccess = "\\windows\\success.wav";
const std::string kReboot = "\\windows\\reboot.wav";
// Logged when PWR1: cannot be opened. SetOSUpdateMode, GetBootKeyStatus and SetAppExecuteFlag log
// it; RequestReboot stays silent.
const std::string kPwrFail = "[TESKSHELL] CreateFile PWR fail \r\n";

// The helpers read what a boot did out of the device's journal and log. Reset starts both afresh
// and drops the injected faults, but keeps the files under root(), so a test that runs several
// boots on clean disks has to remove those itself.
class StartupTest : public testing_support::DeviceTest {
 protected:
  // Runs once per test. A loop that wipes root() loses these folders too and makes \\flashdisk
  // again before it boots.
  StartupTest() {
    MakeDir(u"\\flashdisk");
    MakeDir(u"\\windows");
    MakeDir(u"\\NAND");
  }
  void PlaceMainApp() { WriteFile(kMainApp, "app"); }
  void PlaceFunctionTest() { WriteFile(kFunctionTest, "factory"); }
  // With loadable false the image differs only in its record checksum, which is one too high, so a
  // refusal can be put down to the checksum alone.
  void PlaceOsImage(bool loadable) {
    WriteFile(u"\\flashdisk\\R718C-Update\\R7nk_140416.bin", OsImageFile(loadable));
  }
  // The package's file lands on kMainApp when it is copied, so reading "new" there instead of
  // "app" shows that the copy took place.
  void PlacePackage() { WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe", "new"); }
  // Builds a new device from the default configuration after `change` has edited it. Faults have
  // to be set after this call, as the Reset in it discards earlier ones.
  void WithConfig(const std::function<void(sim::DeviceConfig&)>& change) {
    sim::DeviceConfig c = DefaultConfig();
    change(c);
    Reset(c);
  }

  // The shell is expected to return 0 whatever went wrong on the way, so failures show only in the
  // journal, the log and the device's state. The balance check here covers the error paths of the
  // tables below as well.
  void Boot() {
    EXPECT_EQ(TeskShellMain(), 0);
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }

  std::vector<std::string> Sounds() {
    std::vector<std::string> out;
    for (const Event& e : dev().journal())
      if (e.kind == EventKind::Sound) out.push_back(sim::ToUtf8(e.text));
    return out;
  }
  // Driver controls sent to PWR1: and PCD1:, in the order of the journal. A control the driver
  // refused is still listed; one for an absent driver is not, since nothing could be sent.
  std::vector<Event> Controls() {
    std::vector<Event> out;
    for (const Event& e : dev().journal())
      if (e.kind == EventKind::Ioctl && (e.device == "PWR1:" || e.device == "PCD1:")) out.push_back(e);
    return out;
  }
  // A refused start is kept and marked, so a function test that fails before the main application
  // starts gives two entries, the first ending in " (failed)".
  std::vector<std::string> Programs() {
    std::vector<std::string> out;
    for (const Event& e : dev().journal())
      if (e.kind == EventKind::ProgramStart) out.push_back(sim::ToUtf8(e.text) + (e.ok ? "" : " (failed)"));
    return out;
  }
  std::vector<std::string> StdOut() {
    std::vector<std::string> out;
    for (const Event& e : dev().journal())
      if (e.kind == EventKind::StdOut) out.push_back(sim::ToUtf8(e.text));
    return out;
  }
  // Counts events by kind and exact value: Count(EventKind::Sleep, 200) gives the number of 200 ms
  // waits and leaves out waits of other lengths.
  int Count(EventKind kind, uint64_t value) {
    int n = 0;
    for (const Event& e : dev().journal()) n += e.kind == kind && e.value == value;
    return n;
  }
  // Compares whole lines, with the space and \r\n at their end, so text that is only part of a
  // longer line is not counted.
  int CountLine(const std::string& line) {
    int n = 0;
    for (const auto& l : Log()) n += l == line;
    return n;
  }
  // The payload has to match byte for byte, length included; the same code sent with another value
  // is not counted.
  int CountControl(const std::string& device, DWORD code, const Bytes& input) {
    int n = 0;
    for (const Event& e : Controls()) n += e.device == device && e.code == code && e.input == input;
    return n;
  }
};

// ---- the sequence ------------------------------------------------------------------------

struct OutcomeCase {
  const char* label;
  bool osImage;
  // Read only when osImage is set.
  bool loadable;
  bool package;   // found
  bool copied;    // the content copy succeeds (else every file copy fails)
  std::vector<std::string> sounds;
  bool restart;
};

// One result sound covers both parts of an update, and it is the fail sound as soon as one part
// fails. The restart depends on the OS image alone: an image written with content not copied plays
// the fail sound and still restarts, while content copied beside a refused image does not restart.
TEST_F(StartupTest, TeskShellMain_UpdateOutcomes_SoundsAndRestartByTable) {
  const std::vector<OutcomeCase> cases = {
      {"nothing to update", false, false, false, false, {}, false},
      {"content copied", false, false, true, true, {kStart, kSuccess}, false},
      {"content not copied", false, false, true, false, {kStart, kFail}, false},
      {"OS image written", true, true, false, false, {kStart, kSuccess, kReboot}, true},
      {"OS image written, content copied", true, true, true, true, {kStart, kSuccess, kReboot}, true},
      {"OS image written, content not copied", true, true, true, false, {kStart, kFail, kReboot}, true},
      {"OS image not written", true, false, false, false, {kStart, kFail}, false},
      {"OS image not written, content copied", true, false, true, true, {kStart, kFail}, false},
      {"OS image not written, content not copied: one fail sound", true, false, true, false, {kStart, kFail}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Reset keeps the files, so without this a case would start on what the boot before it left
    // behind.
    std::filesystem::remove_all(root());
    Reset(DefaultConfig());
    MakeDir(u"\\flashdisk");
    PlaceMainApp();
    if (tc.osImage) PlaceOsImage(tc.loadable);
    if (tc.package) PlacePackage();
    // Fails the copies from the first one on, and goes after Reset, which would drop it. Rows
    // without a package arm it too, but have no content to copy: "OS image written" still expects
    // the success sound.
    if (!tc.copied) dev().faults().FailNth(sim::Fault::Copy, 1, true);

    Boot();

    EXPECT_EQ(Sounds(), tc.sounds);
    EXPECT_EQ(dev().power().restart_requested, tc.restart);
    const bool found = tc.osImage || tc.package;
    EXPECT_EQ(CountControl("PWR1:", SET_OS_UPDATE_MODE, Le32(UPDATE_MODE_ON)), found ? 1 : 0);
    EXPECT_EQ(dev().power().update_mode, 0u) << "update mode is left on every run";
    EXPECT_FALSE(Exists(kUpdateFolder));
    // Removal of the folder is tried even when there was no update. With no folder there it fails
    // and logs this line, so the line is expected exactly when nothing was found.
    EXPECT_EQ(CountLine("******** RemoveDirectory \\flashdisk\\R718C-Update fail \r\n"), found ? 0 : 1);
    EXPECT_EQ(Programs(), std::vector<std::string>{"\\NAND\\APPS\\LumTask.exe"});
    // A package that could not be copied leaves the old application in place.
    const std::vector<uint8_t> app = ReadFile(kMainApp);
    // The condition groups as (package && copied). With a package whose copy failed the old "app"
    // has to survive, just as with no package.
    EXPECT_EQ(std::string(app.begin(), app.end()), tc.package && tc.copied ? "new" : "app");
  }
}

// The stages, sounds, mode changes and boot key read of one boot, in the order they happened.
// The update folder's removal shows as the first event after it is gone.
struct OrderCase {
  const char* label;
  // There is no field for the package because each case places one; only the image and the success
  // of the copy vary.
  bool osImage;
  bool loadable;
  bool copied;
  std::vector<std::string> order;
};

// Puts events of different kinds into one list, so that their order relative to each other is
// checked and not just their number. The place of the result sound varies: with an OS image it
// follows the folder's removal and the identity stage, while for content alone that fails it comes
// before both.
TEST_F(StartupTest, TeskShellMain_StageOrder_AgainstSoundsModesAndBootKey) {
  // The end shared by the rows. It follows "restart" as well: the simulated restart request does
  // not stop the shell, which goes on to leave update mode and start the application.
  const std::vector<std::string> kLaunch = {"mode off", "BINFS", "boot key", "start \\NAND\\APPS\\LumTask.exe",
                                            "app flag"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), kLaunch.begin(), kLaunch.end());
    return head;
  };
  const std::vector<OrderCase> cases = {
      {"OS image written, content copied", true, true, true,
       with({"mode on", "update_start.wav", "system update", "content update", "folder removed", "identity",
             "success.wav", "reboot.wav", "wait 1000", "restart"})},
      {"OS image not written, content copied", true, false, true,
       with({"mode on", "update_start.wav", "system update", "content update", "folder removed", "identity",
             "updatefail.wav"})},
      {"content only, not copied", false, false, false,
       with({"mode on", "update_start.wav", "content update", "updatefail.wav", "folder removed", "identity"})},
  };
  // A stage is recognised by one log line, compared in full. If the wording of such a line changes
  // in the shell, the stage drops out of the recorded order and the comparison fails.
  const std::vector<std::pair<std::string, std::string>> kStageLines = {
      {"*************** [TeskShell]UpdateSystemImage ++ \r\n", "system update"},
      {"TeskShell: CopyAPPFiles ++ \r\n", "content update"},
      {"Device Serial \r\n", "identity"},
      {"===============Partition Info====================\r\n", "BINFS"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root());
    Reset(DefaultConfig());
    MakeDir(u"\\flashdisk");
    PlaceMainApp();
    if (tc.osImage) PlaceOsImage(tc.loadable);
    PlacePackage();
    if (!tc.copied) dev().faults().FailNth(sim::Fault::Copy, 1, true);

    std::vector<std::string> order;
    // Makes the removal count once; the folder stays absent for the rest of the boot, and later
    // events would otherwise report it again.
    bool removed = false;
    // Runs at each journal event. The folder is looked at before the event itself is noted, so
    // "folder removed" stands ahead of the first event that finds it gone. This needs the folder
    // to exist when the boot begins, which PlacePackage sees to.
    dev().SetObserver([&](const Event& e) {
      if (!removed && !Exists(kUpdateFolder)) {
        removed = true;
        order.push_back("folder removed");
      }
      const std::string text = sim::ToUtf8(e.text);
      if (e.kind == EventKind::Sound) order.push_back(text.substr(text.rfind('\\') + 1));
      // Only the wait before the restart is of interest; the 200 ms waits that a boot also makes
      // are left out of the order.
      if (e.kind == EventKind::Sleep && e.value == 1000) order.push_back("wait 1000");
      if (e.kind == EventKind::ProgramStart) order.push_back("start " + text);
      if (e.kind == EventKind::DebugLog)
        for (const auto& [line, stage] : kStageLines)
          if (text == line) order.push_back(stage);
      // From here on only controls of the power driver count. Those of PCD1: would otherwise need
      // their own entries in the expected lists.
      if (e.kind != EventKind::Ioctl || e.device != "PWR1:") return;
      if (e.code == SET_OS_UPDATE_MODE) order.push_back(e.input == Le32(0) ? "mode off" : "mode on");
      if (e.code == PWR_IOCTL_REQUEST_REBOOT) order.push_back("restart");
      if (e.code == PWR_IOCTL_GET_BOOT_KEY_STATUS) order.push_back("boot key");
      if (e.code == SET_APP_EXECUTE_FLAG) order.push_back("app flag");
    });

    Boot();
    // The observer holds references to `order` and `removed`, which end with this pass of the
    // loop, so it has to be taken off before then.
    dev().SetObserver(nullptr);

    EXPECT_EQ(order, tc.order);
  }
}

// Looks only at what follows the reboot sound: the wait has to come before the restart request, so
// that the sound has time to play, and update mode is left after it.
TEST_F(StartupTest, TeskShellMain_OsImageWritten_RebootSoundThenWaitThenRestartThenModeOff) {
  PlaceMainApp();
  PlaceOsImage(true);
  Boot();

  std::vector<std::string> tail;
  bool afterReboot = false;
  for (const Event& e : dev().journal()) {
    if (e.kind == EventKind::Sound && sim::ToUtf8(e.text) == kReboot) afterReboot = true;
    // The sound event itself gets past this line but is neither a wait nor a control, so the tail
    // begins with what comes after it.
    if (!afterReboot) continue;
    if (e.kind == EventKind::Sleep) tail.push_back("sleep " + std::to_string(e.value));
    if (e.kind == EventKind::Ioctl && e.device == "PWR1:") tail.push_back(e.note);
  }
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(tail[0], "sleep 1000");
  // rfind with position 0 can match only at the start, which makes this a prefix test; whatever
  // the note says after the value is ignored.
  EXPECT_EQ(tail[1].rfind("RESTART_REQUEST value=0x00000001", 0), 0u) << tail[1];
  EXPECT_EQ(tail[2].rfind("SET_OS_UPDATE_MODE value=0x00000000", 0), 0u) << tail[2];
  EXPECT_EQ(CountControl("PWR1:", PWR_IOCTL_REQUEST_REBOOT, Bytes{1, 0, 0, 0}), 1);
  EXPECT_FALSE(Exists(u"\\flashdisk\\R718C-Update\\R7nk_140416.bin"));
  EXPECT_EQ(Log().back(), "TeskShell End \r\n");
}

TEST_F(StartupTest, TeskShellMain_PlainBoot_ControlsPayloadsAndLinesInOrder) {
  PlaceMainApp();
  Boot();

  struct Expected {
    std::string device;
    DWORD code;
    Bytes input;
  };
  // A power control carries the control value first and the peripheral number second: {0x01, 0x0E,
  // 0, 0} switches on peripheral 0x0E. The reset control that follows carries the number alone.
  // The list is complete and in order, so an additional control in a plain boot fails the size
  // check below.
  const std::vector<Expected> expected = {
      {"PCD1:", PCD_IOCTL_POWER_CONTROL, {0x01, 0x0E, 0, 0}}, {"PCD1:", PCD_IOCTL_RESET_CONTROL, {0x0E, 0, 0, 0}},
      {"PCD1:", PCD_IOCTL_POWER_CONTROL, {0x01, 0x0D, 0, 0}}, {"PCD1:", PCD_IOCTL_RESET_CONTROL, {0x0D, 0, 0, 0}},
      {"PCD1:", PCD_IOCTL_POWER_CONTROL, {0x01, 0x0F, 0, 0}}, {"PCD1:", PCD_IOCTL_RESET_CONTROL, {0x0F, 0, 0, 0}},
      {"PWR1:", SET_OS_UPDATE_MODE, {0, 0, 0, 0}},             {"PWR1:", PWR_IOCTL_GET_BOOT_KEY_STATUS, {}},
      {"PWR1:", SET_APP_EXECUTE_FLAG, Le32(FLAG_ON)},
  };
  const std::vector<Event> got = Controls();
  // Has to stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].device, expected[i].device);
    EXPECT_EQ(got[i].code, expected[i].code);
    EXPECT_EQ(got[i].input, expected[i].input);
    EXPECT_TRUE(got[i].ok);
  }
  EXPECT_EQ(StdOut(), (std::vector<std::string>{"device = eh, control = 1h\r\n", "device = dh, control = 1h\r\n",
                                                "device = fh, control = 1h\r\n"}));
  EXPECT_EQ(Count(EventKind::Sleep, 200), 2);
  const auto log = Log();
  ASSERT_FALSE(log.empty());
  // Comparing whole lines with a time in them works because the simulated device's clock reads
  // 07:09:00 here.
  EXPECT_EQ(log.front(), "TeskShell Start 07:09:00 \r\n");
  EXPECT_EQ(CountLine("[TeskShell] BootKeyStat 0 \r\n"), 1);
  EXPECT_EQ(CountLine("Run Application 07:09:00 \r\n"), 1);
  EXPECT_EQ(log.back(), "TeskShell End \r\n");
  EXPECT_EQ(Programs(), std::vector<std::string>{"\\NAND\\APPS\\LumTask.exe"});
  for (const Event& e : dev().journal()) {
    if (e.kind == EventKind::ProgramStart) {
      EXPECT_EQ(e.note, "startupinfo cb=68");
    }
  }
  EXPECT_EQ(dev().power().app_flag, FLAG_ON);
}

struct BootKeyCase {
  const char* label;
  uint8_t key;
  bool functionTest;          // the program file is there
  // Matters only with the program file in place; a missing file is never started, so the fault
  // would hit the main application instead.
  bool functionTestStartFails;
  std::vector<std::string> programs;
  // False only when the function test takes over: the shell then returns without its closing line
  // and without sending the application flag.
  bool endLogged;
  bool appFlagSent;
  std::vector<std::string> lines;     // present
  std::vector<std::string> noLines;   // absent
};

// Only the status 0x10 makes the shell look for the function test; 0x11, which has the same bit
// set, does not, so the whole byte is compared. A missing or failing function test falls back to
// the main application.
TEST_F(StartupTest, TeskShellMain_BootKeyStatus_FunctionTestOrMainApplication) {
  const std::string kCheck = "[TeskShell] Check and Run ProductShell \r\n";
  const std::string kRunFt = "Run ProductShell 07:09:00 \r\n";
  const std::string kFtFail = "Run ProductShell fail \r\n";
  const std::string ft = "\\windows\\R718CFunctionTest.exe";
  const std::string app = "\\NAND\\APPS\\LumTask.exe";
  const std::vector<BootKeyCase> cases = {
      {"0x10, program there: it runs and the shell ends at once", 0x10, true, false, {ft}, false, false,
       {"[TeskShell] BootKeyStat 16 \r\n", kCheck, kRunFt}, {kFtFail}},
      {"0x10, program missing: main application, no message", 0x10, false, false, {app}, true, true,
       {kCheck}, {kRunFt, kFtFail}},
      {"0x10, start fails: logged, then main application", 0x10, true, true, {ft + " (failed)", app}, true,
       true, {kCheck, kRunFt, kFtFail}, {}},
      {"0x11: not looked for", 0x11, true, false, {app}, true, true, {"[TeskShell] BootKeyStat 17 \r\n"},
       {kCheck}},
      {"0: not looked for", 0x00, true, false, {app}, true, true, {}, {kCheck}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root());
    WithConfig([&](sim::DeviceConfig& c) { c.boot_key = tc.key; });
    MakeDir(u"\\flashdisk");
    PlaceMainApp();
    if (tc.functionTest) PlaceFunctionTest();
    // Without the third argument only the first start fails, so the main application started next
    // succeeds and Programs() shows both.
    if (tc.functionTestStartFails) dev().faults().FailNth(sim::Fault::ProgramStart, 1);

    Boot();

    EXPECT_EQ(Programs(), tc.programs);
    EXPECT_EQ(CountLine("TeskShell End \r\n"), tc.endLogged ? 1 : 0);
    EXPECT_EQ(dev().power().app_flag_sent, tc.appFlagSent);
    for (const auto& l : tc.lines) EXPECT_EQ(CountLine(l), 1) << l;
    for (const auto& l : tc.noLines) EXPECT_EQ(CountLine(l), 0) << l;
    // Peripheral 9 is powered once before the function test starts, and never otherwise here.
    const bool ftTried = tc.key == 0x10 && tc.functionTest;
    EXPECT_EQ(CountControl("PCD1:", PCD_IOCTL_POWER_CONTROL, {0x01, 0x09, 0, 0}), ftTried ? 1 : 0);
  }
}

TEST_F(StartupTest, TeskShellMain_MainApplicationNotStarted_FlagZeroAndPeripheralNine) {
  struct Case {
    const char* label;
    bool present;
    // Waits of 100 ms while the file cannot be opened: 20 of them, about two seconds, before the
    // shell gives up.
    int retrySleeps;
    // The Run line is logged before the start is tried, so its presence does not show that the
    // application runs.
    int runLines;
  };
  const std::vector<Case> cases = {
      {"file missing: 20 attempts, no Run line", false, 20, 0},
      {"start fails: Run line, no separate failure line", true, 0, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::filesystem::remove_all(root());
    Reset(DefaultConfig());
    MakeDir(u"\\flashdisk");
    if (tc.present) {
      PlaceMainApp();
      // No function test is placed here, so the first start is that of the main application.
      dev().faults().FailNth(sim::Fault::ProgramStart, 1);
    }

    Boot();

    EXPECT_EQ(Count(EventKind::Sleep, 100), tc.retrySleeps);
    EXPECT_EQ(CountLine("Run Application 07:09:00 \r\n"), tc.runLines);
    // The flag's value alone could not tell a zero that was sent from no flag sent at all, hence
    // both checks.
    EXPECT_TRUE(dev().power().app_flag_sent);
    EXPECT_EQ(dev().power().app_flag, 0u);
    EXPECT_EQ(CountControl("PWR1:", SET_APP_EXECUTE_FLAG, {0, 0, 0, 0}), 1);
    EXPECT_EQ(CountControl("PCD1:", PCD_IOCTL_POWER_CONTROL, {0x01, 0x09, 0, 0}), 1);
    EXPECT_EQ(CountControl("PCD1:", PCD_IOCTL_RESET_CONTROL, {0x09, 0, 0, 0}), 1);
    EXPECT_EQ(Log().back(), "TeskShell End \r\n");
  }
}

// With no update to do, the three failed opens are those for leaving update mode, reading the boot
// key and sending the application flag. The function test is in place to show that the unread
// status, and not a missing file, keeps it from starting.
TEST_F(StartupTest, TeskShellMain_PowerDriverAbsent_LoggedThriceAndMainApplicationStarts) {
  WithConfig([](sim::DeviceConfig& c) {
    c.absent = {"PWR1:"};
    c.boot_key = 0x10;  // never read: the status stays 0
  });
  MakeDir(u"\\flashdisk");
  PlaceMainApp();
  PlaceFunctionTest();

  Boot();

  EXPECT_EQ(CountLine(kPwrFail), 3);
  EXPECT_EQ(CountLine("[TeskShell] BootKeyStat 0 \r\n"), 1);
  EXPECT_EQ(Programs(), std::vector<std::string>{"\\NAND\\APPS\\LumTask.exe"});
  EXPECT_EQ(Log().back(), "TeskShell End \r\n");
}

// ---- program start helpers ---------------------------------------------------------------

TEST_F(StartupTest, LaunchProgram_EachAttempt_ZeroesProcInfoFirst) {
  // Made-up leftovers of an earlier start. The launch below fails because the file is missing, so
  // zeros afterwards can come only from LaunchProgram clearing the structure before it tries.
  g_State.g_ProcInfo = {reinterpret_cast<HANDLE>(0x1234), reinterpret_cast<HANDLE>(0x5678), 7, 8};
  EXPECT_EQ(LaunchProgram(kMainApp, nullptr), 0);
  EXPECT_EQ(g_State.g_ProcInfo.hProcess, nullptr);
  EXPECT_EQ(g_State.g_ProcInfo.hThread, nullptr);
  EXPECT_EQ(g_State.g_ProcInfo.dwProcessId, 0u);
  EXPECT_EQ(g_State.g_ProcInfo.dwThreadId, 0u);

  PlaceMainApp();
  EXPECT_EQ(LaunchProgram(kMainApp, nullptr), 1);
  EXPECT_NE(g_State.g_ProcInfo.hProcess, nullptr);
}

TEST_F(StartupTest, IsFileOpenable_States_OpensOnlyAnExistingUnsharedFile) {
  EXPECT_EQ(IsFileOpenable(kMainApp), 0);
  EXPECT_FALSE(Exists(kMainApp)) << "never created";
  PlaceMainApp();
  EXPECT_EQ(IsFileOpenable(kMainApp), 1);
  // Share mode 0 shuts out any second open while this handle lives, so IsFileOpenable has to
  // answer 0 although the file exists.
  HANDLE hHeld = CreateFile(kMainApp, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
  EXPECT_EQ(IsFileOpenable(kMainApp), 0);
  CloseHandle(hHeld);
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
}

// ---- driver controls ---------------------------------------------------------------------

struct PeripheralCase {
  const char* label;
  std::function<void(sim::Device&)> setup;
  BOOL result;
  // The trailing underscore keeps the name apart from the standard stdout macro.
  std::vector<std::string> stdout_;
  // Codes that reached the driver, a refused one included.
  std::vector<DWORD> codesSent;
};

// The power control goes first and the reset control only after it was accepted, so a refused
// power control leaves one code sent and a refused reset two. The device line is printed before
// the driver is opened, as it appears even when the driver is absent.
TEST_F(StartupTest, PeripheralControl_DriverAnswers_PrintsAndStopsAtFirstFailure) {
  const std::string kDevice = "device = 9h, control = 1h\r\n";
  const std::vector<PeripheralCase> cases = {
      {"both accepted", [](sim::Device&) {}, 1, {kDevice}, {PCD_IOCTL_POWER_CONTROL, PCD_IOCTL_RESET_CONTROL}},
      {"power control refused", [](sim::Device& d) { d.faults().FailIoctl("PCD1:", PCD_IOCTL_POWER_CONTROL); }, 0,
       {kDevice, "deviceio POWER control fail\r\n"}, {PCD_IOCTL_POWER_CONTROL}},
      {"reset control refused", [](sim::Device& d) { d.faults().FailIoctl("PCD1:", PCD_IOCTL_RESET_CONTROL); }, 0,
       {kDevice, "deviceio RESET control fail\r\n"}, {PCD_IOCTL_POWER_CONTROL, PCD_IOCTL_RESET_CONTROL}},
      {"driver absent", [](sim::Device& d) { d.SetAbsent("PCD1:", true); }, 0, {kDevice}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Reset(DefaultConfig());
    tc.setup(dev());

    EXPECT_EQ(PeripheralControl(9, 1), tc.result);

    EXPECT_EQ(StdOut(), tc.stdout_);
    std::vector<DWORD> codes;
    for (const Event& e : Controls()) codes.push_back(e.code);
    EXPECT_EQ(codes, tc.codesSent);
    // An absent driver leaves no control to index.
    if (!tc.codesSent.empty()) {
      EXPECT_EQ(Controls()[0].input, (Bytes{0x01, 0x09, 0, 0}));
    }
    if (tc.codesSent.size() == 2) {
      EXPECT_EQ(Controls()[1].input, (Bytes{0x09, 0, 0, 0}));
    }
    EXPECT_TRUE(Log().empty()) << "narrow output only";
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

// The argument is taken as a yes or no: 1 and 0xFFFFFFFF both send UPDATE_MODE_ON, so the caller's
// number never reaches the driver.
TEST_F(StartupTest, SetOSUpdateMode_Argument_SendsUpdateModeOnOrZero) {
  const std::vector<std::pair<DWORD, DWORD>> cases = {{1, UPDATE_MODE_ON}, {0xFFFFFFFF, UPDATE_MODE_ON}, {0, 0}};
  for (const auto& [arg, sent] : cases) {
    SCOPED_TRACE(arg);
    Reset(DefaultConfig());
    SetOSUpdateMode(arg);
    ASSERT_EQ(Controls().size(), 1u);
    EXPECT_EQ(Controls()[0].input, Le32(sent));
  }
}

struct PowerControlCase {
  const char* label;
  DWORD code;
  std::function<void()> call;
  std::string refusedLine;  // empty: a refusal is silent
  bool absentLogged;
};

// Takes each power function through two failures, each on a new device: the driver refuses the
// control, or it cannot be opened at all. The log is compared as a whole, so a second message
// would fail the test too.
TEST_F(StartupTest, PowerControls_RefusedOrDriverAbsent_LoggedAndClosed) {
  const std::vector<PowerControlCase> cases = {
      {"SetOSUpdateMode", SET_OS_UPDATE_MODE, [] { SetOSUpdateMode(1); },
       "[TESKSHELL] DeviceIoControl PWR SET_OS_UPDATE_MODE fail \r\n", true},
      {"GetBootKeyStatus", PWR_IOCTL_GET_BOOT_KEY_STATUS, [] { GetBootKeyStatus(); },
       "[TESKSHELL] DeviceIoControl PWR PWR_IOCTL_GET_BOOT_KEY_STATUS fail \r\n", true},
      {"SetAppExecuteFlag", SET_APP_EXECUTE_FLAG, [] { SetAppExecuteFlag(FLAG_ON); },
       "[TESKSHELL] DeviceIoControl PWR SET_APP_EXECUTE_FLAG fail \r\n", true},
      {"RequestReboot", PWR_IOCTL_REQUEST_REBOOT, [] { RequestReboot(); }, "", false},
  };
  for (const auto& tc : cases) {
    {
      SCOPED_TRACE(std::string(tc.label) + " refused");
      WithConfig([](sim::DeviceConfig& c) { c.boot_key = 0x10; });
      // Differs from the 0x10 the driver would give and from zero, so both a stored answer and a
      // cleared field would show. It has to be set by hand because g_State is global.
      g_State.g_bBootKeyStat = 0x33;
      dev().faults().FailIoctl("PWR1:", tc.code);
      tc.call();
      EXPECT_EQ(Log(), tc.refusedLine.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{tc.refusedLine});
      EXPECT_EQ(g_State.g_bBootKeyStat, 0x33) << "kept when not read";
      // A refused control comes after a successful open, so this is where a handle left open on
      // the error path would be noticed.
      EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
    }
    {
      SCOPED_TRACE(std::string(tc.label) + " absent");
      WithConfig([](sim::DeviceConfig& c) { c.absent = {"PWR1:"}; });
      g_State.g_bBootKeyStat = 0x33;
      tc.call();
      EXPECT_EQ(Log(), tc.absentLogged ? std::vector<std::string>{kPwrFail} : std::vector<std::string>{});
      EXPECT_EQ(g_State.g_bBootKeyStat, 0x33);
      EXPECT_TRUE(Controls().empty());
    }
  }
}

TEST_F(StartupTest, GetBootKeyStatus_DriverAnswers_StoresTheByte) {
  WithConfig([](sim::DeviceConfig& c) { c.boot_key = 0x10; });
  GetBootKeyStatus();
  EXPECT_EQ(g_State.g_bBootKeyStat, 0x10);
  ASSERT_EQ(Controls().size(), 1u);
  // The status comes back through the output buffer; the request itself carries no bytes.
  EXPECT_TRUE(Controls()[0].input.empty());
}

}  // namespace
