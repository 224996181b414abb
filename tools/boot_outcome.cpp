/*
 * Turns a boot's events into one JSON summary of what the boot did. While the boot runs,
 * BootStory::See gathers the log text, the sounds and the last program, and settles whether the
 * content update worked from what follows its start. Afterwards BootJson searches the gathered log
 * for the shell's own lines and adds the device's power state and whether the update folder is
 * still there. The searches depend on the exact wording of those lines.
 */
#include "tools/boot_outcome.h"

#include <filesystem>

#include "flash/flash.h"

namespace tesk {

const char kBootJsonShape[] =
    "With --json, the terminal report is left out and one document is printed at the end; numbers are "
    "JSON numbers, a value the boot did not reach is null:\n"
    "  format          \"tesk-boot/1\"\n"
    "  device          the DEVICE argument\n"
    "  exit_code       the shell's exit code\n"
    "  stages          what each stage did, as the shell's log and sounds tell it:\n"
    "    system_image   {ran: an OS image was found and the update started; result: UpdateSystemImage's "
    "0 or 1, null when it did not run; boot_loader_written: WriteEBootImage's result as a bool, null when "
    "it did not run}\n"
    "    content        {ran: an APP_DATA package was found; installed: CopyAPPFiles succeeded (the device "
    "played no updatefail.wav for it), null when it did not run}\n"
    "    update_folder  {remains: \\flashdisk\\R718C-Update is still on the flash disk after the boot}\n"
    "    identity       {action: \"skipped\", \"create\", \"compare\", \"restore\", \"nothing_to_restore\" or "
    "null; mac_file: a \\flashdisk\\K3_SysInfo\\K3MacAddr was found; file_corrected: the system-information "
    "file's MAC address was rewritten}\n"
    "    binfs          {result: \"ok\", \"wrong_size\", \"other_partition\", \"no_partition\" or null (no "
    "store)}\n"
    "  sounds          [{path, played: the file was there}] in order\n"
    "  restart_requested  bool\n"
    "  program_started    {path, started: bool} of the last program the shell tried to start, or null\n"
    "  update_mode     {entered: bool, left_on: bool}\n"
    "  app_flag        the application flag sent to the power driver, or null\n"
    "  power_cut       bool: the power went off during the boot\n"
    "  log, journal    the paths of boot.log and journal.jsonl\n"
    "Keys are only ever added; a change of meaning gets a new format.";

namespace {

bool Has(const std::string& text, const char* line) { return text.find(line) != std::string::npos; }

bool IsDsk1(const sim::Event& e) { return e.device == sim::ToUtf8(FLASH_DEVICE_NAME); }

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "-- N" at the end of the stage's exit line.
Json ResultAfter(const std::string& log, const std::string& marker) {
  // The last match counts. A missing marker, a log that ends right after it, or anything but a
  // digit there gives null.
  const size_t at = log.rfind(marker);
  if (at == std::string::npos) return nullptr;
  const size_t digit = at + marker.size();
  if (digit >= log.size() || log[digit] < '0' || log[digit] > '9') return nullptr;
  // Subtracting '0' gives an int, so the JSON value is a number: the character '1' becomes 1. One
  // digit is read, which is enough for results of 0 and 1.
  return log[digit] - '0';
}

// The first match in this order wins, so a partition-name line counts when none of the three
// CheckBINFS lines is in the log.
Json Binfs(const std::string& log) {
  if (Has(log, "CheckBINFS: FindFirstPartition fail")) return "no_partition";
  if (Has(log, "CheckBINFS: BINFS size is wrong size")) return "wrong_size";
  if (Has(log, "CheckBINFS: BINFS is exist")) return "ok";
  if (Has(log, "PartitionName\t==")) return "other_partition";
  return nullptr;
}

}  // namespace

std::string IdentityAction(const std::string& log) {
  if (Has(log, "CheckSystemInfo: CreateFile DSK1 fail")) return "skipped";
  if (Has(log, "Sys info is not exist. But SN and MAC is exist in TOC")) return "create";
  if (Has(log, "SN or MAC is not exist in TOC. But sys info is exist")) return "restore";
  if (Has(log, "SN or MAC is not exist in TOC. And sys info is not exist either")) return "nothing_to_restore";
  // Both lines are needed; a log with the serial number's line alone falls through to the empty
  // string, which BootJson turns into null.
  if (Has(log, "Serial Number is exist in TOC") && Has(log, "MAC is exist in TOC")) return "compare";
  return {};
}

// The content update failed when the device sounds updatefail.wav for it: the next sound after
// CopyAPPFiles starts, before the identity stage opens the flash driver.
void BootStory::See(const sim::Event& e, std::string_view text) {
  switch (e.kind) {
    case sim::EventKind::DebugLog:
      log += text;
      if (!contentStarted_) contentStarted_ = text.find("CopyAPPFiles ++") != std::string_view::npos;
      return;
    case sim::EventKind::Sound:
      sounds.push_back({std::string(text), e.ok});
      // Only the first sound after the start decides, so sounds from later stages cannot overturn
      // it. A path ending in updatefail.wav gives false, another one true.
      if (contentStarted_ && !contentDecided_) {
        contentInstalled = !EndsWith(sounds.back().path, "updatefail.wav");
        contentDecided_ = true;
      }
      return;
    case sim::EventKind::ProgramStart: program = Sound{std::string(text), e.ok}; return;
    case sim::EventKind::DriverOpen:
      // The flash driver opening with no sound before it means the content stage ended without its
      // failure sound, so it counts as installed.
      if (contentStarted_ && !contentDecided_ && IsDsk1(e)) {
        contentInstalled = true;
        contentDecided_ = true;
      }
      return;
    case sim::EventKind::PowerCut:
      // Closing the question here keeps a later sound or driver open from being taken for the
      // result; a result already reached is kept.
      if (contentStarted_) contentDecided_ = true;  // undecided: stays null
      return;
    default: return;
  }
}

// Call it once the boot is over: power state, update folder and log are read as they stand at that
// moment.
Json BootJson(sim::Device& device, const BootStory& story, int exitCode, const std::string& dir) {
  const std::string& log = story.log;
  const sim::PowerState& power = device.power();

  Json doc = JsonDocument(kBootFormat);
  doc["device"] = dir;
  doc["exit_code"] = exitCode;

  const bool systemRan = Has(log, "[TeskShell]UpdateSystemImage ++");
  const Json bootLoader = ResultAfter(log, "WriteEBootImage -- return ");
  const bool contentRan = Has(log, "TeskShell: CopyAPPFiles ++");
  const std::string action = IdentityAction(log);
  Json stages;
  // The null test comes before get<int>(), which is thus asked of a number alone: 1 gives true, 0
  // gives false.
  stages["system_image"] = {
      {"ran", systemRan},
      {"result", systemRan ? ResultAfter(log, "[TeskShell]UpdateSystemImage -- ") : Json()},
      {"boot_loader_written", bootLoader.is_null() ? Json() : Json(bootLoader.get<int>() == 1)},
  };
  stages["content"] = {{"ran", contentRan}, {"installed", contentRan ? story.contentInstalled : Json()}};
  // An empty host path counts as not remaining, and the error_code form of exists gives false on a
  // failure instead of throwing.
  const std::filesystem::path update = sim::HostPath(device, u"\\flashdisk\\R718C-Update");
  std::error_code ec;
  stages["update_folder"] = {{"remains", !update.empty() && std::filesystem::exists(update, ec)}};
  stages["identity"] = {
      {"action", action.empty() ? Json() : Json(action)},
      {"mac_file", Has(log, "There is New Mac Address File")},
      {"file_corrected", Has(log, "MAC address is not match!!!")},
  };
  stages["binfs"] = {{"result", Binfs(log)}};
  doc["stages"] = stages;

  Json sounds = Json::array();
  for (const BootStory::Sound& s : story.sounds) sounds.push_back({{"path", s.path}, {"played", s.played}});
  doc["sounds"] = sounds;
  doc["restart_requested"] = power.restart_requested;
  doc["program_started"] =
      story.program ? Json{{"path", story.program->path}, {"started", story.program->played}} : Json();
  doc["update_mode"] = {{"entered", power.update_mode_ever_on}, {"left_on", power.update_mode != 0}};
  // null tells a flag that was not sent from a flag sent as 0.
  doc["app_flag"] = power.app_flag_sent ? Json(power.app_flag) : Json();
  doc["power_cut"] = device.power_is_cut();
  const std::filesystem::path folder = dir;
  // Both paths are put together from dir; whether the files exist is not checked here.
  doc["log"] = (folder / "boot.log").string();
  doc["journal"] = (folder / "journal.jsonl").string();
  return doc;
}

}  // namespace tesk
