/*
 * Lays out the counts of a finished sweep as one block of text. FaultTable and PowerTable each
 * build their whole report first, with padded columns and no thought of line length, and only then
 * send it through Wrapped. Hazards and missed runs go through the same two helpers in both
 * reports, with a phrase or a second command added for the power sweep. No state is kept between
 * calls, so the text depends only on the arguments, Aspects() and Hazards().
 */
#include "tools/sweep_report.h"

#include <algorithm>
#include <cstdio>

namespace tesk::sweep {
namespace {

// A text already at or past the width comes back whole, so a long class name pushes its count to
// the right rather than losing letters.
std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

std::string Right(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Each line of text no wider than width (0: as it is), broken at blanks; a continuation starts
// four columns past its line's indent. A word longer than the room is left whole.
std::string Wrapped(const std::string& text, size_t width) {
  if (width == 0) return text;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // An indent of 4 gives a hang of 8. A line of blanks alone has no first letter and
    // find_first_not_of returns npos, which the limit of 40 turns into a hang of 44.
    const std::string hang(std::min(line.find_first_not_of(' '), size_t(40)) + 4, ' ');
    while (line.size() > width) {
      size_t cut = line.rfind(' ', width);
      // A blank inside the hang is no use as a break: the rest would get the hang back and be no
      // shorter, and the loop would not end. The break then moves to the first blank at or past
      // the width, so that line stays too long.
      if (cut == std::string::npos || cut < hang.size()) cut = line.find(' ', width);
      if (cut == std::string::npos) break;
      out += line.substr(0, cut) + "\n";
      const size_t rest = line.find_first_not_of(' ', cut);
      // When only blanks follow the break nothing is carried over, and the empty line ends the
      // loop.
      line = rest == std::string::npos ? std::string() : hang + line.substr(rest);
    }
    out += line;
    if (end < text.size()) out += "\n";
    start = end + 1;
  }
  return out;
}

std::string HazardLines(const std::map<std::string, uint64_t>& hazards, const std::string& when = "") {
  std::string out;
  if (hazards.empty()) return "hazards of the design" + when + ": none met\n";
  out += "hazards of the design met" + when + " (runs):\n";
  for (const auto& [name, n] : hazards) {
    // The key reads "aspect: class", and Hazards() is keyed by the class alone. at() throws for a
    // class without an entry there, so a new hazard needs its explanation as well.
    const std::string cls = name.substr(name.find(": ") + 2);
    out += "  " + Pad(name, 78) + Right(std::to_string(n), 6) + "\n";
    out += "      " + Hazards().at(cls) + "\n";
  }
  return out;
}

// `then` is added to each replay command: empty for a fault, the second boot for a power cut.
std::string MissLines(const std::vector<Miss>& misses, const std::string& device, const std::string& then) {
  if (misses.empty()) return "no run missed\n";
  std::string out = std::to_string(misses.size()) + " run" + (misses.size() == 1 ? "" : "s") +
                    " missed (replay each on a copy of the device: a boot changes it):\n";
  for (const Miss& m : misses) {
    out += "  " + m.run + ": " + m.why + "\n";
    out += "    replay: tesk boot " + device + " " + m.replay + then + "\n";
  }
  return out;
}

}  // namespace

std::string FaultTable(const FaultSweep& s, const std::string& device, size_t width) {
  std::string out = "fault sweep of " + device + ": for each kind of call, one run for each call of a clean boot, " +
                    "that call failing, and one run past the last\n\n";
  out += Pad("kind", 18) + Right("calls", 7) + Right("runs", 7) + Right("survived", 10) + "  first run that missed\n";
  uint64_t calls = 0, runs = 0, survived = 0;
  for (const FaultRow& r : s.rows) {
    // A firstMiss of 0 means that no run missed, which works because calls are counted from 1.
    out += Pad(sim::FaultName(r.kind), 18) + Right(std::to_string(r.count), 7) + Right(std::to_string(r.runs), 7) +
           Right(std::to_string(r.survived), 10) + "  " +
           (r.firstMiss == 0 ? std::string("-") : sim::FaultSpecText(r.kind, r.firstMiss)) + "\n";
    calls += r.count;
    runs += r.runs;
    survived += r.survived;
  }
  out += Pad("all", 18) + Right(std::to_string(calls), 7) + Right(std::to_string(runs), 7) +
         Right(std::to_string(survived), 10) + "\n\n";
  out += "end states (runs):\n";
  // Going by Aspects() instead of the map gives the tables' order. An aspect that Aspects() does
  // not list would be left out without notice.
  for (const char* aspect : Aspects()) {
    auto it = s.ends.find(aspect);
    if (it == s.ends.end()) continue;
    out += "  " + std::string(aspect) + "\n";
    for (const auto& [cls, n] : it->second) out += "    " + Pad(cls, 76) + Right(std::to_string(n), 6) + "\n";
  }
  out += "\n" + HazardLines(s.hazards) + "\n" + MissLines(s.misses, device, "");
  char took[64];
  std::snprintf(took, sizeof took, "%llu runs in %.0f s\n", static_cast<unsigned long long>(s.runs), s.seconds);
  return Wrapped(out + took, width);
}

std::string PowerTable(const PowerSweep& s, const std::string& device, size_t width) {
  std::string out = "power-cut sweep of " + device + ": the power goes off before operation K of a boot, for each K of " +
                    "its " + std::to_string(s.operations) + " operations, and once past the last; then the next " +
                    "boot runs from what the cut left\n\n";
  const size_t names = width != 0 ? 62 : 70;  // on a terminal the counts stay beside the names
  out += Pad("end state", names) + Right("after the cut", 14) + Right("after the next boot", 21) + "\n";
  for (const char* aspect : Aspects()) {
    // Joins the two counts by class. A class met at only one of the two moments gets 0 in the
    // other column, since a new pair starts as zeros.
    std::map<std::string, std::pair<uint64_t, uint64_t>> rows;
    if (auto it = s.afterCut.find(aspect); it != s.afterCut.end())
      for (const auto& [cls, n] : it->second) rows[cls].first = n;
    if (auto it = s.afterBoot.find(aspect); it != s.afterBoot.end())
      for (const auto& [cls, n] : it->second) rows[cls].second = n;
    if (rows.empty()) continue;
    out += std::string(aspect) + "\n";
    // The indent of two is taken off the name's width, so the counts stand under the header: 2 +
    // 60 + 14 + 21 = 97 columns with a width given, 105 without.
    for (const auto& [cls, n] : rows)
      out += "  " + Pad(cls, names - 2) + Right(std::to_string(n.first), 14) + Right(std::to_string(n.second), 21) + "\n";
  }
  out += "\n" + HazardLines(s.hazardsAfterCut, " right after the cut") + "\n" +
         HazardLines(s.hazards, " after the next boot") + "\n" + MissLines(s.misses, device, ", then tesk boot " + device);
  char took[64];
  std::snprintf(took, sizeof took, "%llu runs in %.0f s\n", static_cast<unsigned long long>(s.runs), s.seconds);
  return Wrapped(out + took, width);
}

}  // namespace tesk::sweep
