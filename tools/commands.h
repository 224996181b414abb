// The subcommands of `tesk`. Each command file registers itself with a static Command object,
// so main() needs no list of them.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tesk {

// One set of exit statuses for every command; the help and the README show this table.
constexpr int kExitDone = 0;          // done; for `check`: the device would write or install
constexpr int kExitWouldRefuse = 1;   // the device would refuse (check, toc), a sweep missed
constexpr int kExitBadUsage = 2;      // unknown command, bad option or value, input pack refuses
constexpr int kExitCannotAccess = 3;  // a file or device folder cannot be read or written

// The table as the help shows it at the end of every command's help.
inline constexpr char kExitStatusHelp[] =
    "Exit status (the same for every command):\n"
    "  0  done (check: the device would write or install what it finds)\n"
    "  1  the device would refuse (check, toc) or a sweep run missed\n"
    "  2  bad usage: an unknown command, a bad option or value, an input pack does not build from, "
    "an output file that exists without --force\n"
    "  3  a file or device folder cannot be read or written, an output that exists and is no regular "
    "file, a device folder in use by another tesk command (without --wait)";

// Raised with every change to what a command accepts or prints.
inline constexpr char kToolVersion[] = "1.1";

// Thrown by a command for bad input or an unusable device folder: main() prints
// "tesk: <message>" on one line and exits with `status`.
struct Failure {
  std::string message;
  int status = kExitCannotAccess;
};

// A whole number from `low` to `high`, in decimal digits or 0x hex (no sign, no blanks): otherwise
// the message says what the number is and which values it takes, e.g. "\"-5\" is not a number of
// blocks: give 7 to 65536".
CLI::Validator WholeNumber(const std::string& what, uint64_t low, uint64_t high);

// A path argument that is not empty: otherwise "an empty path names no <kind>; <give>", `give`
// saying what to give instead.
CLI::Validator NonEmptyPath(const std::string& kind, const std::string& give);

// "1 file", "2 files": the count with the noun in its number (`many` when not one + "s").
std::string Count(uint64_t n, const std::string& one, const std::string& many = "");

// A 32-bit check value as the device's log shows one, "0x%08X".
std::string CheckValueText(uint32_t v);

// "tesk: warning: <message>" on stderr.
void Warn(const std::string& message);

struct Command {
  // `add` creates the subcommand on the app and sets its callback. The callback's return value
  // becomes the exit status (store it in *status).
  using Adder = std::function<void(CLI::App& app, int* status)>;
  Command(int order, Adder add);
  // With its name, main() builds this command alone when the command line begins with it.
  Command(int order, const char* name, Adder add);
};

struct Registered {
  int order;
  Command::Adder add;
  const char* name = nullptr;
};
std::vector<Registered>& Commands();

}  // namespace tesk
