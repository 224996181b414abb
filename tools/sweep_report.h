// The report of a sweep: the tables `tesk sweep` prints from what the runner counted and the
// judge named.
#pragma once

#include <cstddef>
#include <string>

#include "tools/sweep.h"

namespace tesk::sweep {

// The tables `tesk sweep` prints, each miss with its replay command.
// With a width (a terminal's), every line fits it, long ones wrapped at blanks (the replay
// commands among them); without, each stays one line, as a script reads it.
std::string FaultTable(const FaultSweep& sweep, const std::string& device, size_t width = 0);
std::string PowerTable(const PowerSweep& sweep, const std::string& device, size_t width = 0);

}  // namespace tesk::sweep
