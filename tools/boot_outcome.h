// What a boot did, read back from the device's journal: each stage's outcome as the shell's own
// log lines and sounds tell it, the sounds, the program started, the restart request. `tesk boot
// --json` prints it; `tesk check` names the identity stage's course with the same words.
#pragma once

#include <string>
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

// The boot's summary: exitCode is the shell's, dir the device folder whose boot.log and
// journal.jsonl hold the log and the events.
Json BootJson(sim::Device& device, int exitCode, const std::string& dir);

}  // namespace tesk
