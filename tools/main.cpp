// tesk: host tools of the TeskShell device. Boot a simulated device, make one, build and check
// update packages, inspect the NAND it holds.
#include <algorithm>
#include <cstdio>

#include "tools/commands.h"

namespace tesk {

std::vector<Registered>& Commands() {
  static std::vector<Registered> list;
  return list;
}

Command::Command(int order, Adder add) { Commands().push_back({order, std::move(add)}); }

}  // namespace tesk

int main(int argc, char** argv) {
  CLI::App app{
      "tesk: host tools of the TeskShell device.\n"
      "A device is a folder holding device.toml (the hardware), fs/ (its file system) and\n"
      "nand.img (the raw NAND). Run `tesk COMMAND --help` for each command."};
  app.require_subcommand(1);
  int status = 0;
  auto& list = tesk::Commands();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  for (auto& c : list) c.add(app, &status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  } catch (const tesk::Failure& f) {
    std::fprintf(stderr, "tesk: %s\n", f.message.c_str());
    return f.status;
  }
  return status;
}
