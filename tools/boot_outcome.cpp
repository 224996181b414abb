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
  const size_t at = log.rfind(marker);
  if (at == std::string::npos) return nullptr;
  const size_t digit = at + marker.size();
  if (digit >= log.size() || log[digit] < '0' || log[digit] > '9') return nullptr;
  return log[digit] - '0';
}

// The content update failed when the device sounds updatefail.wav for it: the next sound after
// CopyAPPFiles starts, before the identity stage opens the flash driver.
Json ContentInstalled(const std::vector<sim::Event>& journal) {
  bool started = false;
  for (const sim::Event& e : journal) {
    if (!started) {
      started = e.kind == sim::EventKind::DebugLog && sim::ToUtf8(e.text).find("CopyAPPFiles ++") != std::string::npos;
      continue;
    }
    if (e.kind == sim::EventKind::Sound) return !EndsWith(sim::ToUtf8(e.text), "updatefail.wav");
    if (e.kind == sim::EventKind::DriverOpen && IsDsk1(e)) return true;
    if (e.kind == sim::EventKind::PowerCut) return nullptr;
  }
  return nullptr;
}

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
  if (Has(log, "Serial Number is exist in TOC") && Has(log, "MAC is exist in TOC")) return "compare";
  return {};
}

Json BootJson(sim::Device& device, int exitCode, const std::string& dir) {
  const std::string log = device.LogText();
  const std::vector<sim::Event>& journal = device.journal();
  const sim::PowerState& power = device.power();

  Json doc = JsonDocument(kBootFormat);
  doc["device"] = dir;
  doc["exit_code"] = exitCode;

  const bool systemRan = Has(log, "[TeskShell]UpdateSystemImage ++");
  const Json bootLoader = ResultAfter(log, "WriteEBootImage -- return ");
  const bool contentRan = Has(log, "TeskShell: CopyAPPFiles ++");
  const std::string action = IdentityAction(log);
  Json stages;
  stages["system_image"] = {
      {"ran", systemRan},
      {"result", systemRan ? ResultAfter(log, "[TeskShell]UpdateSystemImage -- ") : Json()},
      {"boot_loader_written", bootLoader.is_null() ? Json() : Json(bootLoader.get<int>() == 1)},
  };
  stages["content"] = {{"ran", contentRan}, {"installed", contentRan ? ContentInstalled(journal) : Json()}};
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
  Json program = nullptr;
  for (const sim::Event& e : journal) {
    if (e.kind == sim::EventKind::Sound) sounds.push_back({{"path", sim::ToUtf8(e.text)}, {"played", e.ok}});
    if (e.kind == sim::EventKind::ProgramStart) program = {{"path", sim::ToUtf8(e.text)}, {"started", e.ok}};
  }
  doc["sounds"] = sounds;
  doc["restart_requested"] = power.restart_requested;
  doc["program_started"] = program;
  doc["update_mode"] = {{"entered", power.update_mode_ever_on}, {"left_on", power.update_mode != 0}};
  doc["app_flag"] = power.app_flag_sent ? Json(power.app_flag) : Json();
  doc["power_cut"] = device.power_is_cut();
  const std::filesystem::path folder = dir;
  doc["log"] = (folder / "boot.log").string();
  doc["journal"] = (folder / "journal.jsonl").string();
  return doc;
}

}  // namespace tesk
