// The version-key choice over random file names: up to eight files in the update folder, any
// names (most of them shaped like image files, some too long for a path), the OS image or the
// boot loader pattern, any enumeration order, through FindLatestImage as the update driver
// calls it. The chosen path must be the one a plain reading gives: among the names the search
// delivers that fit a path, the first with the greatest key.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_device.h"
#include "fuzz_input.h"
#include "osupdate/osupdate.h"

namespace {

using fuzz_support::FuzzDevice;

[[noreturn]] void Wrong(const char* what, const std::vector<std::u16string>& names) {
  std::fprintf(stderr, "fuzz_latest_image: %s; files:\n", what);
  for (const auto& n : names) std::fprintf(stderr, "  %s\n", sim::ToUtf8(n).c_str());
  std::abort();
}

// Up to six units after the first "_"; none without one.
std::u16string Key(const std::u16string& name) {
  const size_t at = name.find(u'_');
  return at == std::u16string::npos ? std::u16string() : name.substr(at + 1, VERSION_KEY_LEN);
}

std::u16string Shaped(const std::u16string& text, bool nk, unsigned caseBits) {
  std::u16string prefix = nk ? u"R7nk_" : u"R7boot_", suffix = nk ? u".bin" : u".nb0";
  if (caseBits & 1) prefix = fuzz_support::Folded(prefix);
  if (caseBits & 2)
    for (auto& c : suffix) c = c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
  return prefix + text + suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader in(data, size);
  const uint8_t setup = in.Byte();
  const bool nk = (setup & 1) == 0;  // else the boot loader pattern
  const auto order = sim::Order((setup >> 1) & 3);
  const uint32_t seed = in.Byte();
  const unsigned count = 1 + in.Below(8);

  std::vector<std::u16string> names;
  names.reserve(count);
  auto taken = [&](const std::u16string& name) {  // the device's names ignore case: one file per spelling
    return std::any_of(names.begin(), names.end(), [&](const std::u16string& n) { return fuzz_support::SameName(n, name); });
  };
  for (unsigned i = 0; i < count && !in.empty(); ++i) {
    const uint8_t shape = in.Byte();
    std::u16string text = fuzz_support::WideFromBytes(in.Text(fuzz_support::kImageTextMax));
    // Long names, of every length around the longest that fits a 260-unit path after the
    // update folder and "\".
    if (shape & 0x10) text.resize(size_t(190 + in.Below(66)), u'7');
    std::u16string name;
    switch (shape & 3) {
      case 0: case 1: name = Shaped(text, nk, shape >> 2); break;  // the pattern searched
      case 2: name = Shaped(text, !nk, shape >> 2); break;         // the other pattern
      default: name = text; break;
    }
    if (!fuzz_support::DeviceName(name) || sim::ToUtf8(name).size() > 255 || taken(name)) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return -1;

  auto& fd = FuzzDevice::Get();
  fd.BeginRun();
  const std::string hostDir = fd.Host(fuzz_support::kUpdateDir);
  std::vector<std::string> hosts;
  hosts.reserve(names.size());
  for (const auto& n : names) {
    hosts.push_back(hostDir + "/" + sim::ToUtf8(n));
    fd.WriteHost(hosts.back(), data, 1);
  }
  fd.dev().SetOrder(order, seed);

  if (!PathSet(g_State.g_szImageDir, fuzz_support::kUpdateDir.c_str()) ||
      !BuildImagePattern(g_State.g_szImagePath, g_State.g_szImageDir, nk ? NK_IMAGE_PATTERN : EBOOT_IMAGE_PATTERN))
    Wrong("the pattern does not fit", names);

  // The order the search delivers, asked of the same search before the shell's.
  std::vector<std::u16string> delivered;
  delivered.reserve(names.size());
  WIN32_FIND_DATA found;
  HANDLE h = FindFirstFile(g_State.g_szImagePath, &found);
  if (h != INVALID_HANDLE_VALUE) {
    do delivered.emplace_back(found.cFileName);
    while (FindNextFile(h, &found));
    FindClose(h);
  }
  std::u16string want;  // empty: nothing usable
  bool chosen = false;
  std::u16string best;
  for (const auto& n : delivered) {
    if (fuzz_support::kUpdateDir.size() + 1 + n.size() >= MAX_PATH) continue;  // no room for the path
    const std::u16string k = Key(n);
    if (!chosen || best < k) {
      best = k;
      want = fuzz_support::kUpdateDir + u"\\" + n;
      chosen = true;
    }
  }

  FindLatestImage(g_State.g_szImagePath, g_State.g_szImageDir);

  const std::u16string got(g_State.g_szImagePath);
  if (got != want) {
    std::fprintf(stderr, "fuzz_latest_image: chose \"%s\", expected \"%s\"\n", sim::ToUtf8(got).c_str(),
                 sim::ToUtf8(want).c_str());
    Wrong("another file was chosen", names);
  }
  for (size_t i = got.size(); i < MAX_PATH; ++i)
    if (g_State.g_szImagePath[i] != 0) Wrong("the path is not zero-filled after its end", names);
  if (std::u16string(g_State.g_szImageDir) != fuzz_support::kUpdateDir) Wrong("the folder path changed", names);

  for (const auto& p : hosts) fd.dev().RemoveHostFile(p);
  fd.dev().SetOrder(sim::Order::AsStored);
  fd.EndRun("FindLatestImage");
  return 0;
}
