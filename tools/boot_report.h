// What a boot reports as it goes, one line an event: the log, the narrow output, sounds, the
// braille line, the program started, power cuts, faults and flash errors. `tesk boot` and the
// Win32 boot (tesk-win32.exe) print the same lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/appupdate.h"
#include "sim/sim.h"
#include "tools/braille.h"
#include "tools/terminal.h"

namespace tesk {

// The simulator names drivers in upper case, as the shell opens them.
// (An ASCII name, narrowed a character at a time: WCHAR is char16_t here and wchar_t on Win32.)
inline bool IsDisplay(const std::string& device) {
  std::string name;
  for (const WCHAR* c = BRAILLE_DEVICE_NAME; *c != 0; ++c) name += char(*c);
  return device == name;
}

// Prints journal events as they happen, one line each. The debug log comes in pieces that need
// not end a line, so a piece waits for the rest of its line (or for the next other event).
// On a terminal the braille line is a status line at the bottom, redrawn in place: every other
// line clears it, is printed, and draws it again below. When the display is closed or the boot
// ends, its last state stays as an ordinary line. Elsewhere each change is a line of its own.
class Reporter {
 public:
  explicit Reporter(bool terminal) : terminal_(terminal) {}

  // `text` is the event's text in UTF-8. The output waits in stdout's buffer: the boot writes
  // it out with the files, before each operation.
  void operator()(const sim::Event& e, std::string_view text) {
    switch (e.kind) {
      case sim::EventKind::DebugLog: Log(text); break;
      case sim::EventKind::StdOut: Line("stdout   ", Trimmed(text)); break;
      case sim::EventKind::Sound:
        Line("sound    ", std::string(text) + (e.ok ? "" : "  (file missing, nothing heard)"));
        break;
      case sim::EventKind::Display: {
        const std::span<const uint8_t> cells = e.bytes();
        if (!std::equal(cells.begin(), cells.end(), lastCells_.begin(), lastCells_.end())) {
          lastCells_.assign(cells.begin(), cells.end());
          ShowDisplay("braille  " + DisplayLineText(lastCells_));
        }
        break;
      }
      case sim::EventKind::DriverClose:
        if (IsDisplay(e.device)) EndDisplay();
        break;
      case sim::EventKind::ProgramStart:
        Line("program  ", std::string(text) + (e.ok ? " started" : " could not be started"));
        break;
      case sim::EventKind::PowerCut: Line("power    ", "cut (" + e.note + ")"); break;
      case sim::EventKind::Fault: Line("fault    ", e.note); break;
      case sim::EventKind::FlashError: Line("flash    ", e.note); break;
      default: break;
    }
  }

  void Finish() {
    FlushLog();
    EndDisplay();
    std::fflush(stdout);
  }

 private:
  static std::string Trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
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

  void Log(std::string_view piece) {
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

}  // namespace tesk
