// The subcommands of `tesk`. Each command file registers itself with a static Command object,
// so main() needs no list of them.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tesk {

// Thrown by a command for bad input or an unusable device folder: main() prints
// "tesk: <message>" on one line and exits with `status`.
struct Failure {
  std::string message;
  int status = 1;
};

struct Command {
  // `add` creates the subcommand on the app and sets its callback. The callback's return value
  // becomes the exit status (store it in *status).
  using Adder = std::function<void(CLI::App& app, int* status)>;
  Command(int order, Adder add);
};

struct Registered {
  int order;
  Command::Adder add;
};
std::vector<Registered>& Commands();

}  // namespace tesk
