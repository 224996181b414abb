/*
 * Prints a report in fixed order from the device's power state and balance; it changes nothing in
 * the device, which must still exist when it is called.
 */
#include "sim/boot_summary.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/common.h"

namespace sim {
namespace {

std::string FlagText(uint32_t v) {
  char b[32];
  std::snprintf(b, sizeof b, v == FLAG_ON ? "FLAG_ON (0x%08X)" : "0x%08X", unsigned(v));
  return b;
}

}  // namespace

void PrintBootSummary(Device& device, int exitCode) {
  const PowerState& p = device.power();
  std::printf("---\n");
  std::printf("shell ended with exit code %d\n", exitCode);
  std::printf("restart requested: %s\n", p.restart_requested ? "yes" : "no");
  // A mode that is 0 now but was on before prints "off (entered during the boot, left again)"; one
  // still set prints "ON (left on)".
  std::printf("update mode: %s%s\n", p.update_mode == 0 ? "off" : "ON",
              p.update_mode_ever_on ? (p.update_mode == 0 ? " (entered during the boot, left again)" : " (left on)")
                                    : " (not entered)");
  std::printf("application flag: %s\n", p.app_flag_sent ? FlagText(p.app_flag).c_str() : "not sent");
  if (device.power_is_cut()) std::printf("power: cut during the boot (the next boot starts from here)\n");
  const Balance b = device.balance();
  if (!b.clean()) std::printf("still held after the boot: %s\n", b.Describe().c_str());
}

}  // namespace sim
