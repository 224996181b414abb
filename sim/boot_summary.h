// What a boot left behind, printed after it by `tesk boot` and tesk-win32.exe alike.
#pragma once

#include "sim/sim.h"

namespace sim {

// The shell's exit code, restart request, update mode, application flag, a power cut and what
// is still held, one line each after a "---" line on standard output.
void PrintBootSummary(Device& device, int exitCode);

}  // namespace sim
