// tesk: host tools of the TeskShell device. Boot a simulated device, make one, build and check
// update packages, inspect the NAND it holds.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "teskshell_config.h"
#include "tools/commands.h"
#include "tools/help.h"
#include "tools/interrupt.h"

namespace tesk {

std::vector<Registered>& Commands() {
  static std::vector<Registered> list;
  return list;
}

Command::Command(int order, Adder add) { Commands().push_back({order, std::move(add)}); }
Command::Command(int order, const char* name, Adder add) { Commands().push_back({order, std::move(add), name}); }

CLI::Validator WholeNumber(const std::string& what, uint64_t low, uint64_t high) {
  return CLI::Validator(
      [what, low, high](std::string& text) -> std::string {
        const std::string range = "give " + std::to_string(low) + " to " + std::to_string(high);
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char* first = text.data() + (hex ? 2 : 0);
        const char* last = text.data() + text.size();
        uint64_t v = 0;
        const auto r = std::from_chars(first, last, v, hex ? 16 : 10);
        const bool digits = first != last && std::all_of(first, last, [hex](char c) {
          return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        });
        if (!digits) return "\"" + text + "\" is not " + what + ": " + range;
        if (r.ec == std::errc::result_out_of_range) return "\"" + text + "\" is out of range: " + range;
        if (v < low || v > high) return text + " is out of range: " + range;
        text = std::to_string(v);  // the parser reads a leading 0 as octal
        return {};
      },
      "");
}

CLI::Validator NonEmptyPath(const std::string& kind, const std::string& give) {
  return CLI::Validator(
      [kind, give](std::string& text) -> std::string {
        return text.empty() ? "an empty path names no " + kind + "; " + give : "";
      },
      "");
}

std::string Count(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

std::string CheckValueText(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

void Warn(const std::string& message) { std::fprintf(stderr, "tesk: warning: %s\n", message.c_str()); }

namespace {

std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}

std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_name().empty()) out.push_back(sub);
  return out;
}

std::string Names(const std::vector<const CLI::App*>& subs) {
  std::string s;
  for (const CLI::App* sub : subs) s += (s.empty() ? "" : ", ") + sub->get_name();
  return s;
}

// CLI11 takes a word that names no command for a stray argument and then reports that a command
// is missing; name the word instead. Only the top level and `pack` take commands, and they take
// no option with a value, so the first word that is not an option is the command.
bool UnknownCommand(const CLI::App& app, int argc, char** argv, std::string* message) {
  const CLI::App* level = &app;
  std::string path = "tesk";
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word == "-h" || word == "--help" || word == "--version") help = true;
    if (word.empty() || word[0] == '-') continue;
    const auto subs = Subcommands(*level);
    const auto it = std::find_if(subs.begin(), subs.end(), [&](const CLI::App* s) { return s->check_name(word); });
    if (it == subs.end()) {
      *message = "unknown command \"" + (level == &app ? "" : path.substr(5) + " ") + word + "\": " + path +
                 " takes " + Names(subs) + " (`" + path + " --help` explains them)";
      return true;
    }
    level = *it;
    path += " " + level->get_name();
    if (level->get_subcommands({}).empty()) return false;
  }
  if (help || Subcommands(*level).empty()) return false;
  *message = "missing command: " + path + " takes " + Names(Subcommands(*level)) + " (`" + path +
             " --help` explains them)";
  return true;
}

// "tesk pack os": the commands the parse got to.
std::string CommandPath(const CLI::App& app) {
  std::string path = "tesk";
  for (const CLI::App* a = &app; !a->get_subcommands().empty();) {
    a = a->get_subcommands().front();
    path += " " + a->get_name();
  }
  return path;
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The parser's message, on one line; an option given twice (perhaps under two of its names) is
// said so.
std::string ParseMessage(const CLI::App& app, const CLI::ParseError& e) {
  const std::string text = OneLine(e.what());
  const std::string marker = ": At Most 1 required but received ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  const std::string name = text.substr(0, at), times = text.substr(at + marker.size());
  const CLI::App* level = &app;
  while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
  std::string names;
  for (const CLI::Option* opt : level->get_options())
    if (opt->check_name(name))
      for (const std::string& n : opt->get_lnames()) names += (names.empty() ? "--" : " and --") + n;
  const bool aliases = names.find(" and ") != std::string::npos;
  return name + " is given " + times + " times" + (aliases ? " (" + names + " are one option)" : "") +
         "; give it once";
}

// Every command's help ends with the exit-status table.
void AddExitStatusFooters(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands({})) {
    const std::string own = sub->get_footer();
    sub->footer(own.empty() ? kExitStatusHelp : own + "\n\n" + kExitStatusHelp);
    AddExitStatusFooters(*sub);
  }
}

}  // namespace
}  // namespace tesk

int main(int argc, char** argv) {
  CLI::App app{
      "tesk: host tools of the TeskShell device. A device is a folder holding device.toml (the hardware), fs/ "
      "(its file system) and nand.img (the raw NAND); `tesk init` makes one.",
      "tesk"};  // named so, not by the path it was started by
  app.formatter(std::make_shared<tesk::WrappingFormatter>());
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tesk ") + tesk::kToolVersion + ", for OS images tagged company " +
                                        tesk::Narrow(TESK_COMPANY_TAG) + ", product " +
                                        tesk::Narrow(TESK_PRODUCT_TAG));
  tesk::RemoveTemporariesOnSignal();
  int status = tesk::kExitDone;
  auto& list = tesk::Commands();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  // A boot is a process of its own, often one of many: it builds no other command's parser.
  bool alone = false;
  for (auto& c : list)
    if (c.name != nullptr && argc > 1 && std::strcmp(argv[1], c.name) == 0) {
      c.add(app, &status);
      alone = true;
    }
  if (!alone)
    for (auto& c : list) c.add(app, &status);
  tesk::AddExitStatusFooters(app);
  app.footer(std::string("Run `tesk COMMAND --help` for each command.\n\n") + tesk::kExitStatusHelp);

  std::string unknown;
  if (tesk::UnknownCommand(app, argc, argv, &unknown)) {
    std::fprintf(stderr, "tesk: %s\n", unknown.c_str());
    return tesk::kExitBadUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "tesk: %s (`%s --help` explains the command)\n", tesk::ParseMessage(app, e).c_str(),
                 tesk::CommandPath(app).c_str());
    return tesk::kExitBadUsage;
  } catch (const tesk::Failure& f) {
    std::fprintf(stderr, "tesk: %s\n", f.message.c_str());
    return f.status;
  } catch (const std::exception& e) {
    // A host file operation that failed where no message was planned: still one line.
    std::fprintf(stderr, "tesk: %s\n", e.what());
    return tesk::kExitCannotAccess;
  }
  return status;
}
