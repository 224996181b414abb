// What a boot did, read from its events: each stage's outcome as the shell's own
// log lines and sounds tell it, the sounds, the program started, the restart request. `tesk boot
// --json` prints it; `tesk check` names the identity stage's course with the same words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim.h"
#include "tools/json.h"

namespace tesk {

constexpr char kBootFormat[] = "tesk-boot/1";

// The shape of `tesk boot --json`, for its help.
extern const char kBootJsonShape[];

// The identity stage's course as its log tells it: "skipped" (the flash driver did not open),
// "create" (the system-information file is made from the TOC), "compare" (the TOC and the file
// both there: the file's MAC address is checked, and corrected), "restore" (what the TOC lacks
// is taken from the file), "nothing_to_restore" (the TOC lacks something and there is no file);
// "" when the log shows none of them (the stage stopped before it decided).
std::string IdentityAction(const std::string& logText);

// What the summary needs of a boot's events, taken as they happen: a boot keeps no journal.
struct BootStory {
  // `text` is the event's text in UTF-8.
  void See(const sim::Event& e, std::string_view text);

  struct Sound {
    std::string path;
    bool played;
  };
  std::string log;  // the debug log, UTF-8
  std::vector<Sound> sounds;
  std::optional<Sound> program;  // the last program the shell tried to start; played = started
  // Whether the content update installed, as the sound after CopyAPPFiles tells it; null when
  // the boot did not get that far.
  Json contentInstalled;

 private:
  bool contentStarted_ = false;
  bool contentDecided_ = false;
};

// The boot's summary: exitCode is the shell's, dir the device folder whose boot.log and
// journal.jsonl hold the log and the events.
Json BootJson(sim::Device& device, const BootStory& story, int exitCode, const std::string& dir);

}  // namespace tesk
