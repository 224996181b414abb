// tesk boot: one boot of the shell on a device folder, reported on the terminal as it happens.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "sim/boot_summary.h"
#include "sim/folder.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "startup/startup.h"
#include "tools/boot_outcome.h"
#include "tools/boot_report.h"
#include "tools/braille.h"
#include "tools/commands.h"
#include "tools/device_files.h"
#include "tools/device_lock.h"
#include "tools/json.h"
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
  std::vector<std::string> fail;  // "KIND:K", added to device.toml's [faults] fail
  uint64_t powerCut = 0;          // overrides [faults] power_cut
  bool journalPageData = false;
  uint64_t killBeforeNandOp = 0;  // hidden, for the test of a stopped boot
  uint64_t pauseBeforeOp = 0;     // hidden: the process stops itself (SIGSTOP) before operation K
  bool wait = false;
  bool json = false;              // the summary as one document, no terminal report
};

// ---- the boot ----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The chip works on nand.img write-through, as fs/ is changed in place: a boot stopped at any
// moment leaves the folder as a power cut at that moment would.
std::unique_ptr<sim::Device> OpenDevice(const BootOptions& o) {
  std::string error;
  std::unique_ptr<sim::Device> device =
      sim::OpenDeviceFolder(o.device, &error, sim::ImageMode::WriteThrough, [&o](sim::DeviceConfig& config) {
        if (o.bootKey) config.boot_key = static_cast<uint8_t>(*o.bootKey);
        if (o.virtualSleep) config.virtual_sleep = true;
        if (o.realSleep) config.virtual_sleep = false;
        for (const std::string& spec : o.fail) {
          std::pair<sim::Fault, uint64_t> f;
          if (sim::ParseFaultSpec(spec, &f, nullptr)) config.fail.push_back(f);  // checked when parsed
        }
        if (o.powerCut != 0) config.power_cut = o.powerCut;
      });
  if (device == nullptr) throw Failure{error};
  return device;
}

// boot.log and journal.jsonl. Events wait in memory until the next operation: whatever stops
// the boot (a kill) stops it in an operation, and by then the files hold every event before it.
// A write that fails (a full disk) ends that file; the boot goes on, since stopping it would
// leave the device half updated, and the failure is reported at the end.
class EventFiles {
 public:
  EventFiles(const fs::path& dir, sim::JournalPages pages)
      : log_(dir / "boot.log"), journal_(dir / "journal.jsonl"), pages_(pages) {
    for (Out* out : {&log_, &journal_}) {
      out->fd = Create(out->path);
      if (out->fd < 0) throw Failure{"cannot write " + out->path.string() + ": " + std::strerror(errno)};
    }
  }
  EventFiles(const EventFiles&) = delete;
  EventFiles& operator=(const EventFiles&) = delete;

  // `text` is the event's text in UTF-8.
  void operator()(const sim::Event& e, std::string_view text) {
    if (e.kind == sim::EventKind::DebugLog) log_.pending += text;
    sim::AppendJson(journal_.pending, e, pages_, text);
    journal_.pending += '\n';
  }

  void Flush() {
    Write(log_);
    Write(journal_);
  }

  // Writes the rest and closes both; Failure when a write failed on the way.
  void Finish() {
    Flush();
    std::string failed;
    for (Out* out : {&log_, &journal_}) {
      if (out->fd >= 0 && ::close(out->fd) != 0 && out->error.empty()) out->error = std::strerror(errno);
      out->fd = -1;
      if (!out->error.empty())
        failed += (failed.empty() ? "cannot write " : "; nor ") + out->path.string() + ": " + out->error;
    }
    if (!failed.empty())
      throw Failure{failed + (log_.error.empty() || journal_.error.empty() ? "; it ends" : "; each ends") +
                    " where the write failed (the boot itself ran to its end)"};
  }

 private:
  struct Out {
    explicit Out(fs::path p) : path(std::move(p)) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    fs::path path;
    int fd = -1;
    std::string pending;  // events not written yet
    std::string error;    // the first failed write; nothing is written after it
    ~Out() {
      if (fd >= 0) ::close(fd);
    }
  };

  // A new file in place of the old one: ext4 writes a file truncated to nothing out to the disk
  // when it is closed, which takes longer than a whole boot.
  static int Create(const fs::path& path) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);  // could not be removed
  }

  static void Write(Out& out) {
    if (out.pending.empty()) return;
    const char* p = out.pending.data();
    size_t n = out.pending.size();
    while (n > 0 && out.fd >= 0 && out.error.empty()) {
      const ssize_t w = ::write(out.fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        out.error = w < 0 ? std::strerror(errno) : "nothing written";
        break;
      }
      p += w;
      n -= size_t(w);
    }
    out.pending.clear();
  }

  Out log_, journal_;
  const sim::JournalPages pages_;
};

// The last line of the report: the files written, and whether the chip was.
std::string EndLine(const fs::path& dir, bool logsWritten, bool nandChanged) {
  const std::string img = (dir / "nand.img").string(), files = (dir / "fs").string();
  return (logsWritten ? "wrote " + (dir / "boot.log").string() + " and " + (dir / "journal.jsonl").string()
                      : "boot.log and journal.jsonl end where a write failed (below)") +
         (nandChanged ? "; the boot changed " + img + " and worked on " + files + " in place"
                      : "; the boot wrote nothing to " + img + " and worked on " + files + " in place");
}

// The image's pages the chip touched count as the process's memory, 45 MB more in a full
// update. Mapped shared, they stay in the page cache with what was written to them.
void GiveBack(sim::NandDriver& nand) {
  const std::span<uint8_t> image = nand.raw();
  if (!nand.image_file().empty()) ::madvise(image.data(), image.size(), MADV_DONTNEED);
}

int RunBoot(const BootOptions& o) {
  // Two boots of one device at once would each undo what the other wrote.
  const DeviceLock lock = LockDevice(o.device, LockKind::Exclusive, o.wait);
  RefuseForeignEntries(o.device);  // before the device's files are opened
  std::unique_ptr<sim::Device> device = OpenDevice(o);
  device->nand().KillProcessBeforeOperation(o.killBeforeNandOp);
  device->KeepJournal(false);  // a full update would keep every page in memory; the files have it all
  const fs::path dir = o.device;
  EventFiles files(dir, o.journalPageData ? sim::JournalPages::Bytes : sim::JournalPages::Checksum);
  // The terminal gets its lines with the files, never ahead of them; a pipe or a file gets
  // them a few times a second (a boot with real sleeps still shows as it goes).
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Reporter reporter(terminal);
  BootStory story;
  sim::NandDriver& nand = device->nand();
  uint64_t flashCalls = 0;
  device->SetObserver([&](const sim::Event& e) {
    const std::string text = sim::ToUtf8(e.text);
    files(e, text);
    if (!o.json) reporter(e, text);
    story.See(e, text);
    if (e.kind == sim::EventKind::Ioctl && e.device == "DSK1:" && ++flashCalls % 2048 == 0) GiveBack(nand);
  });
  Clock::time_point shown = Clock::now();
  uint64_t operations = 0;
  device->SetBeforeOperation([&files, &shown, &operations, &o, terminal] {
    files.Flush();
    if (++operations == o.pauseBeforeOp) {
      std::fflush(stdout);
      ::raise(SIGSTOP);
    }
    if (terminal || Clock::now() - shown > std::chrono::milliseconds(200)) {
      std::fflush(stdout);
      shown = Clock::now();
    }
  });
  int exitCode = 0;
  {
    sim::ScopedInstall installed(*device);
    ResetShellState();
    exitCode = TeskShellMain();
  }
  device->SetBeforeOperation(nullptr);
  device->SetObserver(nullptr);
  files.Flush();
  reporter.Finish();
  // Finished before the last line says what they hold.
  std::string logsFailed;
  try {
    files.Finish();
  } catch (const Failure& f) {
    logsFailed = f.message;
  }

  if (o.json) {
    PrintJson(BootJson(*device, story, exitCode, o.device));
  } else {
    sim::PrintBootSummary(*device, exitCode);
    std::printf("%s\n", EndLine(dir, logsFailed.empty(), nand.page_writes() + nand.block_erases() != 0).c_str());
  }
  std::fflush(stdout);
  if (!device->host_failure().empty()) {
    // A host that cannot go on is no state of the device: the boot stopped as at a power cut.
    throw Failure{"the host failed " + device->host_failure() + "; the boot stopped there as at a power cut: " +
                  o.device + " holds what such a cut leaves, and the next boot on a disk with room goes on from it" +
                  (logsFailed.empty() ? "" : "; " + logsFailed)};
  }
  if (!logsFailed.empty()) throw Failure{logsFailed};
  // The process ends here: the kernel drops the image's mapping for less than munmap takes.
  static sim::Device* const left = device.release();
  (void)left;
  return kExitDone;
}

const Command kBoot(60, "boot", [](CLI::App& app, int* status) {
  auto opts = std::make_shared<BootOptions>();
  CLI::App* cmd = app.add_subcommand("boot", "Boot the shell once on a device folder and show what it did.");
  cmd->footer(
      "The debug log, the narrow output, each sound, the braille line when it changes and the program "
      "started are shown as they happen; at the end, whether a restart was requested, the update mode "
      "and the application flag. The braille line is shown as Unicode braille (dots 7 and 8 included) "
      "followed by the percentage a progress line reads, or \"(not a progress line)\". On a terminal it "
      "is a status line redrawn in place below the other output, kept as a line of its own when the "
      "display is closed or the boot ends; otherwise each change is a line \"braille  <cells>  <p> %\".\n"
      "The debug log is written to DEVICE/boot.log (UTF-8, line ends as logged) and every event to "
      "DEVICE/journal.jsonl (one JSON object a line) as they happen; a page written to the NAND appears "
      "there as \"page_data_crc32\" (CRC-32 of its 2048 data bytes) and \"page_spare\" (its 8 spare bytes "
      "in hex) unless --journal-page-data is given. DEVICE/fs and DEVICE/nand.img are changed in place "
      "as the shell goes, so a boot stopped at any moment (Ctrl-C, a kill) leaves the folder as a power "
      "cut at that moment would, and the next boot starts from there. The exit status is 0 when the "
      "boot ran, whatever its stages reported; a device folder that cannot be used (no nand.img, a "
      "broken device.toml, an fs/ holding a link or a special file, as `tesk verify` tells) gives 3 "
      "before anything is written, and so does a boot.log or journal.jsonl that could not be written "
      "to the end (the boot runs on without them). A change to DEVICE/fs that the host cannot make for a "
      "reason of its own (its disk full, over quota, an I/O error, a read-only host, a permission the host user lacks, no file handles left) is no state of the "
      "device: the boot stops there as at a power cut, says so with the host's reason, and gives 3; the "
      "next boot on a disk with room goes on from what the cut left (nand.img needs no room of its own).");
  cmd->add_option("DEVICE", opts->device, "device folder (made by `tesk init`)")
      ->required()
      ->check(NonEmptyPath("folder", "give the device folder"));
  cmd->add_option("--boot-key", opts->bootKey,
                  "boot key status the power driver reports, 0 to 255 (0x10 asks for the function test "
                  "program); overrides [power] boot_key")
      ->check(CLI::Range(0u, 255u));
  auto* virt = cmd->add_flag("--virtual-sleep", opts->virtualSleep,
                             "sleeps advance the device clock at once; overrides [clock] virtual_sleep");
  auto* real = cmd->add_flag("--real-sleep", opts->realSleep,
                             "sleeps really wait; overrides [clock] virtual_sleep");
  virt->excludes(real);
  cmd->add_flag("--journal-page-data", opts->journalPageData,
                "write the 2056 bytes of every page written to the NAND into journal.jsonl (\"input\", in hex) "
                "instead of their checksum");
  cmd->add_option("--fail", opts->fail,
                  "KIND:K: the K-th call of that kind fails (nand-write:17, delete:2; `tesk sweep faults` "
                  "lists the kinds); repeatable, added to device.toml's [faults] fail")
      ->check(CLI::Validator(
          [](std::string& spec) {
            std::pair<sim::Fault, uint64_t> f;
            std::string why;
            return sim::ParseFaultSpec(spec, &f, &why) ? std::string() : why;
          },
          ""))
      ->type_name("KIND:K");
  cmd->add_option("--power-cut", opts->powerCut,
                  "the power goes off before operation K of any kind (the count of `tesk sweep power`): "
                  "the boot drains with every call failing, and the folder stays as the cut left it; "
                  "overrides [faults] power_cut")
      ->check(WholeNumber("an operation number", 1, uint64_t{INT64_MAX}))
      ->type_name("K");
  // Hidden: the test of a stopped host process kills the boot at a chosen point.
  cmd->add_option("--kill-before-nand-op", opts->killBeforeNandOp)->group("");
  cmd->add_option("--pause-before-op", opts->pauseBeforeOp)->group("");
  cmd->add_flag("--wait", opts->wait, kWaitHelp);
  AddJsonFlag(cmd, &opts->json, "shape below");
  cmd->footer(cmd->get_footer() + "\n\n" + kBootJsonShape);
  cmd->callback([opts, status] { *status = RunBoot(*opts); });
});

}  // namespace
}  // namespace tesk
