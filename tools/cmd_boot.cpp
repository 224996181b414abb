// tesk boot: one boot of the shell on a device folder, reported on the terminal as it happens.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "startup/startup.h"
#include "tools/braille.h"
#include "tools/commands.h"
#include "tools/package.h"
#include "tools/terminal.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

struct BootOptions {
  std::string device;
  std::optional<unsigned> bootKey;
  bool virtualSleep = false;
  bool realSleep = false;
};

// ---- terminal rendering ------------------------------------------------------------------

// The simulator names drivers in upper case, as the shell opens them.
bool IsDisplay(const std::string& device) { return device == sim::ToUtf8(BRAILLE_DEVICE_NAME); }

// Prints journal events as they happen, one line each. The debug log comes in pieces that need
// not end a line, so a piece waits for the rest of its line (or for the next other event).
// On a terminal the braille line is a status line at the bottom, redrawn in place: every other
// line clears it, is printed, and draws it again below. When the display is closed or the boot
// ends, its last state stays as an ordinary line. Elsewhere each change is a line of its own.
class Reporter {
 public:
  explicit Reporter(bool terminal) : terminal_(terminal) {}

  void operator()(const sim::Event& e) {
    switch (e.kind) {
      case sim::EventKind::DebugLog: Log(sim::ToUtf8(e.text)); break;
      case sim::EventKind::StdOut: Line("stdout   ", Trimmed(sim::ToUtf8(e.text))); break;
      case sim::EventKind::Sound:
        Line("sound    ", sim::ToUtf8(e.text) + (e.ok ? "" : "  (file missing, nothing heard)"));
        break;
      case sim::EventKind::Display:
        if (e.input != lastCells_) {
          lastCells_ = e.input;
          ShowDisplay("braille  " + DisplayLineText(e.input));
        }
        break;
      case sim::EventKind::DriverClose:
        if (IsDisplay(e.device)) EndDisplay();
        break;
      case sim::EventKind::ProgramStart:
        Line("program  ", sim::ToUtf8(e.text) + (e.ok ? " started" : " could not be started"));
        break;
      case sim::EventKind::PowerCut: Line("power    ", "cut (" + e.note + ")"); break;
      case sim::EventKind::FlashError: Line("flash    ", e.note); break;
      default: break;
    }
    std::fflush(stdout);
  }

  void Finish() {
    FlushLog();
    EndDisplay();
    std::fflush(stdout);
  }

 private:
  static std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  void Line(const char* tag, const std::string& text) {
    FlushLog();
    Print(tag + Visible(text));
  }

  // One whole line, above the status line when there is one.
  void Print(const std::string& line) {
    if (statusShown_) std::fputs(kClearLine, stdout);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    if (statusShown_) std::fputs(status_.c_str(), stdout);
  }

  void ShowDisplay(const std::string& line) {
    FlushLog();
    if (!terminal_) {
      Print(line);
      return;
    }
    std::fputs(kClearLine, stdout);
    std::fputs(line.c_str(), stdout);  // the cursor stays on it
    status_ = line;
    statusShown_ = true;
  }

  // The display's last state stays; a display opened again shows its first line even when
  // it is the same.
  void EndDisplay() {
    if (statusShown_) std::fputc('\n', stdout);
    statusShown_ = false;
    status_.clear();
    lastCells_.clear();
  }

  void Log(const std::string& piece) {
    for (const char c : piece) {
      if (c == '\r') continue;  // boot.log keeps the line ends as logged
      if (c == '\n') {
        Print("log      " + Visible(pendingLog_));
        pendingLog_.clear();
      } else {
        pendingLog_ += c;
      }
    }
  }

  void FlushLog() {
    if (pendingLog_.empty()) return;
    Print("log      " + Visible(pendingLog_));
    pendingLog_.clear();
  }

  static constexpr const char* kClearLine = "\r\033[K";
  const bool terminal_;
  std::string pendingLog_;  // the log line begun but not ended yet
  std::string status_;      // the braille line drawn at the bottom of the terminal
  bool statusShown_ = false;
  std::vector<uint8_t> lastCells_;
};

// ---- the boot ----------------------------------------------------------------------------

std::unique_ptr<sim::Device> OpenDevice(const BootOptions& o) {
  std::string error;
  std::unique_ptr<sim::Device> device = sim::OpenDeviceFolder(o.device, &error);
  if (device == nullptr) throw Failure{error};
  if (!o.bootKey && !o.virtualSleep && !o.realSleep) return device;

  // The configuration is fixed when a device is made: make it again with the overrides.
  sim::DeviceConfig config = device->config();
  if (o.bootKey) config.boot_key = static_cast<uint8_t>(*o.bootKey);
  if (o.virtualSleep) config.virtual_sleep = true;
  if (o.realSleep) config.virtual_sleep = false;
  const fs::path root = device->fs_root();
  device.reset();
  device = std::make_unique<sim::Device>(std::move(config), root);
  const fs::path image = fs::path(o.device) / "nand.img";
  if (!device->nand().Load(image, &error)) throw Failure{image.string() + ": " + error};
  return device;
}

// Beside the old file and renamed over it: a failed write keeps the last boot's file whole.
void WriteText(const fs::path& file, const std::string& text) {
  std::string error;
  if (!WriteHostFile(file, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error)) throw Failure{error};
}

std::string FlagText(uint32_t v) {
  if (v == FLAG_ON) {
    char b[32];
    std::snprintf(b, sizeof b, "FLAG_ON (0x%08X)", v);
    return b;
  }
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

void Summarize(sim::Device& device, int exitCode) {
  const sim::PowerState& p = device.power();
  std::printf("---\n");
  std::printf("shell ended with exit code %d\n", exitCode);
  std::printf("restart requested: %s\n", p.restart_requested ? "yes" : "no");
  std::printf("update mode: %s%s\n", p.update_mode == 0 ? "off" : "ON",
              p.update_mode_ever_on ? (p.update_mode == 0 ? " (entered during the boot, left again)" : " (left on)")
                                    : " (not entered)");
  std::printf("application flag: %s\n", p.app_flag_sent ? FlagText(p.app_flag).c_str() : "not sent");
  if (device.power_is_cut()) std::printf("power: cut during the boot (the next boot starts from here)\n");
  const sim::Balance b = device.balance();
  if (!b.clean()) std::printf("still held after the boot: %s\n", b.Describe().c_str());
}

int RunBoot(const BootOptions& o) {
  std::unique_ptr<sim::Device> device = OpenDevice(o);
  Reporter reporter(::isatty(STDOUT_FILENO) == 1);
  device->SetObserver([&reporter](const sim::Event& e) { reporter(e); });
  int exitCode = 0;
  {
    sim::ScopedInstall installed(*device);
    ResetShellState();
    exitCode = TeskShellMain();
  }
  reporter.Finish();
  device->SetObserver(nullptr);

  // The NAND first: fs/ already holds what the boot did, and the two belong together.
  const fs::path dir = o.device;
  std::string error;
  if (!sim::SaveDeviceFolder(*device, dir, &error)) throw Failure{error};
  WriteText(dir / "boot.log", device->LogText());
  std::string journal;
  for (const sim::Event& e : device->journal()) journal += sim::ToJson(e) + "\n";
  WriteText(dir / "journal.jsonl", journal);

  Summarize(*device, exitCode);
  std::printf("wrote %s, %s, %s and the changes in %s\n", (dir / "boot.log").string().c_str(),
              (dir / "journal.jsonl").string().c_str(), (dir / "nand.img").string().c_str(),
              (dir / "fs").string().c_str());
  return kExitDone;
}

const Command kBoot(60, [](CLI::App& app, int* status) {
  auto opts = std::make_shared<BootOptions>();
  CLI::App* cmd = app.add_subcommand("boot", "Boot the shell once on a device folder and show what it did.");
  cmd->footer(
      "The debug log, the narrow output, each sound, the braille line when it changes and the program "
      "started are shown as they happen; at the end, whether a restart was requested, the update mode "
      "and the application flag. The braille line is shown as Unicode braille (dots 7 and 8 included) "
      "followed by the percentage a progress line reads, or \"(not a progress line)\". On a terminal it "
      "is a status line redrawn in place below the other output, kept as a line of its own when the "
      "display is closed or the boot ends; otherwise each change is a line \"braille  <cells>  <p> %\".\n"
      "The debug log is written to DEVICE/boot.log (UTF-8, line ends as logged), every event to "
      "DEVICE/journal.jsonl (one JSON object a line), and what the boot changed stays in DEVICE/fs and "
      "DEVICE/nand.img. The exit status is 0 when the boot ran, whatever its stages reported; a device "
      "folder that cannot be used (no nand.img, a broken device.toml) gives 3.");
  cmd->add_option("DEVICE", opts->device, "device folder (made by `tesk init`)")->required();
  cmd->add_option("--boot-key", opts->bootKey,
                  "boot key status the power driver reports, 0 to 255 (0x10 asks for the function test "
                  "program); overrides [power] boot_key")
      ->check(CLI::Range(0u, 255u));
  auto* virt = cmd->add_flag("--virtual-sleep", opts->virtualSleep,
                             "sleeps advance the device clock at once; overrides [clock] virtual_sleep");
  auto* real = cmd->add_flag("--real-sleep", opts->realSleep,
                             "sleeps really wait; overrides [clock] virtual_sleep");
  virt->excludes(real);
  cmd->callback([opts, status] { *status = RunBoot(*opts); });
});

}  // namespace
}  // namespace tesk
