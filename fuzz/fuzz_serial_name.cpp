// The serial digits a system-information file name gives a TOC that has none: any name
// "K3_<text>.sys" in \NAND, a TOC in NAND without serial number, with or without a MAC address,
// through CheckSystemInfo. Besides the sanitizers and the balance, the stored TOC must hold
// exactly the digits a plain reading of the name gives, and the MAC address and the file must
// end as the reconciliation rules say.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flash/flash.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "identity/identity.h"
#include "sim/nand.h"
#include "toc/toc.h"

namespace {

using fuzz_support::FuzzDevice;

constexpr std::array<uint8_t, 6> kTocMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<uint8_t, 6> kOtherMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

[[noreturn]] void Wrong(const char* what, const std::u16string& name) {
  std::fprintf(stderr, "fuzz_serial_name: %s (name %s)\n", what, sim::ToUtf8(name).c_str());
  std::abort();
}

// The TOC page as the device holds it before the run: the defaults, no serial number.
std::array<uint8_t, sim::kPageRaw> BasePage(bool withMac) {
  (void)TOC_Init();
  if (withMac) std::memcpy(g_State.g_TOC.BootCfg.MacAddress, kTocMac.data(), kTocMac.size());
  std::array<uint8_t, sim::kPageRaw> page;
  page.fill(0xFF);
  std::memcpy(page.data(), &g_State.g_TOC, sizeof(TOC));
  page[sim::kPageData + 4] = 0xFE;  // spare bit 0 clear: a TOC lies here
  ResetShellState();
  return page;
}

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

constexpr char16_t kSerialLine[] = u"Serial Number from Sys Info File \r\n";
bool g_serialLogged = false;  // in this run

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader in(data, size);
  const uint8_t flags = in.Byte();
  const bool tocHasMac = (flags & 0x01) != 0;
  const bool sameMac = (flags & 0x02) != 0;    // the file holds the TOC's address
  const bool lowerCase = (flags & 0x04) != 0;  // "k3_" and ".SYS": the pattern ignores case
  const size_t fileBytes = std::min<size_t>((flags >> 3) & 7, 6);
  const std::u16string text = fuzz_support::WideFromBytes(in.Rest());
  if (text.size() > fuzz_support::kSerialTextMax) return -1;  // the digits are the first ten
  const std::u16string name = (lowerCase ? u"k3_" : u"K3_") + text + (lowerCase ? u".SYS" : u".sys");
  if (!fuzz_support::DeviceName(name) || sim::ToUtf8(name).size() > 255) return -1;  // no file can have it
  // "\NAND\" and the name must fit a path to open the file; the serial is still taken.
  const bool pathFits = 6 + name.size() < MAX_PATH;

  static const auto pageWithMac = BasePage(true);
  static const auto pageWithoutMac = BasePage(false);
  auto& fd = FuzzDevice::Get({"NAND"});
  static const bool watching = [&] {
    fd.dev().SetObserver([](const sim::Event& e) { g_serialLogged |= e.text == kSerialLine; }, {sim::EventKind::DebugLog});
    return true;
  }();
  (void)watching;
  g_serialLogged = false;
  fd.BeginRun();
  uint8_t* page = fd.dev().nand().page(TOC_PAGE);
  std::memcpy(page, (tocHasMac ? pageWithMac : pageWithoutMac).data(), sim::kPageRaw);

  const std::array<uint8_t, 6>& fileMac = sameMac ? kTocMac : kOtherMac;
  const std::string host = (fd.root() / "NAND" / sim::ToUtf8(name)).string();
  fd.WriteHost(host, fileMac.data(), fileBytes);

  CheckSystemInfo();

  // A plain reading: the units after the first "_" (that of "K3_"), at most ten, the name's
  // end included; a hex digit sets its byte, anything else leaves it (zero here).
  std::array<uint8_t, 16> serial{};
  const std::u16string after = name.substr(3);
  for (size_t i = 0; i < SERIAL_DIGITS && i < after.size(); ++i)
    if (const int v = DigitValue(after[i]); v >= 0) serial[SERIAL_DIGIT_FIRST + i] = uint8_t(v);
  std::array<uint8_t, 6> mac{};
  if (tocHasMac)
    mac = kTocMac;
  else
    std::memcpy(mac.data(), fileMac.data(), fileBytes);  // the rest stays as it was: zero

  TOC stored;
  std::memcpy(&stored, page, sizeof(TOC));
  if (!g_serialLogged) Wrong("no line for the serial from the name", name);
  if (std::memcmp(g_State.g_TOC.BootCfg.SerialNumber, serial.data(), serial.size()) != 0)
    Wrong("the serial number in g_TOC is not the name's digits", name);
  if (!tocHasMac && !pathFits) {
    // The address cannot be read, so nothing is stored, the serial taken from the name neither.
    if (std::memcmp(page, pageWithoutMac.data(), sim::kPageRaw) != 0)
      Wrong("the TOC was stored without the file's address", name);
  } else {
    if (std::memcmp(stored.BootCfg.SerialNumber, serial.data(), serial.size()) != 0)
      Wrong("the stored serial number is not the name's digits", name);
    if (std::memcmp(stored.BootCfg.MacAddress, mac.data(), mac.size()) != 0) Wrong("the stored MAC address is wrong", name);
    if (stored.BootCfg.SysInfoMarker != (tocHasMac ? 0 : FLAG_ON)) Wrong("SysInfoMarker is wrong", name);
    if (std::memcmp(&g_State.g_TOC, &stored, sizeof(TOC)) != 0) Wrong("g_TOC is not the TOC in NAND", name);
  }

  // The file keeps its name; with a MAC address in the TOC it ends holding that address, when
  // the shell could open it.
  std::string content;
  if (!fd.dev().ReadHostFile(host, &content)) Wrong("the system-information file is gone", name);
  if (tocHasMac && pathFits) {
    if (content.size() != 6 || std::memcmp(content.data(), kTocMac.data(), 6) != 0)
      Wrong("the file does not hold the TOC's address", name);
  } else if (content.size() != fileBytes || std::memcmp(content.data(), fileMac.data(), fileBytes) != 0) {
    Wrong("the file changed, though the shell had no address to write there", name);
  }
  fd.dev().RemoveHostFile(host);
  // Nothing else may have been made there (a file under the TOC's digits, say).
  static const std::string folder = (fd.root() / "NAND").string();
  if (!fd.dev().RemoveHostFolder(folder) || !fd.dev().MakeHostFolder(folder)) Wrong("\\NAND holds another file", name);

  fd.EndRun("CheckSystemInfo");
  return 0;
}
