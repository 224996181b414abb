// Text that comes from a device (log lines, file and image names) on its way to a terminal:
// control characters are shown, never obeyed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toc/toc_types.h"

namespace tesk {

// Control characters but the tab shown as \xNN.
std::string Visible(std::string_view s);
// The same for one line of text: carriage returns and line feeds are left out.
std::string VisibleLine(std::string_view s);
// A line on standard error that shows how far long work is ("init: nand.img, 1200 of 65536
// blocks (1 %)"), redrawn in place at most ten times a second and cleared at the end. Only on a
// terminal, and only when `wanted` (not with --json): elsewhere it shows nothing.
class ProgressLine {
 public:
  ProgressLine(std::string what, std::string unit, bool wanted);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void operator()(uint64_t done, uint64_t all);
  bool shown() const { return on_; }

 private:
  std::string what_, unit_;
  bool on_ = false;
  bool drawn_ = false;
  int64_t last_ = 0;  // when it was last drawn, in ms of the steady clock
};

// A descriptor's 8-bit name, read no further than its field.
std::string ImageName(const ImageDescriptor& id);

}  // namespace tesk
