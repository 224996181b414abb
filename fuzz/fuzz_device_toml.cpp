// device.toml text through ParseDeviceToml. A refusal must say why; an accepted text, written
// again by DeviceTomlText, must read back to the same configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/folder.h"
#include "sim/sim.h"

namespace {

bool Same(const sim::LocalTime& a, const sim::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

// The time needs both halves of its test: has_value() must agree first, so that when a.time is
// set, b.time is set too and *b.time may be read. Only the fields listed here count; a difference
// in another, such as files_in_memory, goes unnoticed.
bool Same(const sim::DeviceConfig& a, const sim::DeviceConfig& b) {
  return a.nand.blocks == b.nand.blocks && a.nand.bad == b.nand.bad && a.nand.reserved == b.nand.reserved &&
         a.nand.status == b.nand.status && a.nand.eboot_update == b.nand.eboot_update &&
         a.nand.strict_flags == b.nand.strict_flags && a.copy_chunk == b.copy_chunk &&
         a.copy_reports_start == b.copy_reports_start &&
         a.boot_key == b.boot_key && a.partition_name == b.partition_name && a.file_system == b.file_system &&
         a.sectors == b.sectors && a.time.has_value() == b.time.has_value() &&
         (!a.time || Same(*a.time, *b.time)) && a.virtual_sleep == b.virtual_sleep && a.absent == b.absent &&
         a.order == b.order && a.order_seed == b.order_seed && a.fail == b.fail && a.power_cut == b.power_cut;
}

// Aborting is how the fuzzer learns of a failure, since a normal return counts as a pass. The text
// prints only up to its first zero byte.
[[noreturn]] void Wrong(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "fuzz_device_toml: %s\n--- text ---\n%s\n------------\n", what.c_str(), text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with its length, so zero bytes inside the input reach the parser too.
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::DeviceConfig config;
  std::string error;
  if (!sim::ParseDeviceToml(text, &config, &error)) {
    if (error.empty()) Wrong("refused without a message", text);
    return 0;
  }
  // Configurations are compared, not texts, so the rewritten text may differ from the input.
  const std::string again = sim::DeviceTomlText(config);
  sim::DeviceConfig back;
  std::string why;
  // From here a failure shows the rewritten text, not the fuzzer's input.
  if (!sim::ParseDeviceToml(again, &back, &why)) Wrong("its own text is refused: " + why, again);
  if (!Same(config, back)) Wrong("its own text reads back different", again);
  return 0;
}
