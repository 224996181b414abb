/*
 * Escapes control bytes in text bound for a terminal and draws a progress line on stderr.
 * VisibleLine and ImageName trim their input, then leave the escaping to Visible. A ProgressLine
 * settles at construction whether it may draw; its destructor wipes what its calls drew.
 */
#include "tools/terminal.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tesk {

std::string Visible(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the < 0x20 test and be
    // escaped; unsigned, UTF-8 text passes through.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && ch != '\t') || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string VisibleLine(std::string_view s) {
  std::string kept;
  for (const char ch : s)
    if (ch != '\r' && ch != '\n') kept += ch;
  return Visible(kept);
}

ProgressLine::ProgressLine(std::string what, std::string unit, bool wanted)
    : what_(std::move(what)), unit_(std::move(unit)), on_(wanted && ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
  if (drawn_) std::fputs("\r\033[K", stderr);
}

void ProgressLine::operator()(uint64_t done, uint64_t all) {
  if (!on_) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The first call and done == all skip the 100 ms wait, so the final count is shown.
  if (drawn_ && done != all && now - last_ < 100) return;
  last_ = now;
  drawn_ = true;
  // No work counts as finished, which also avoids dividing by zero; 1200 of 65536 truncates to 1.
  const unsigned percent = all == 0 ? 100 : unsigned(done * 100 / all);
  std::fprintf(stderr, "\r\033[K%s: %llu of %llu %s (%u %%)", what_.c_str(), static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(all), unit_.c_str(), percent);
  std::fflush(stderr);
}

std::string ImageName(const ImageDescriptor& id) {
  const auto* text = reinterpret_cast<const char*>(id.String);
  // A name that fills the field may have no terminator.
  return Visible(std::string_view(text, strnlen(text, IMAGE_STRING_LEN)));
}

}  // namespace tesk
