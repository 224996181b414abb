// Page 320 of a small chip as any bytes (up to one raw page, the rest erased), then TOC_Read and
// TOC_Print. Beyond the sanitizers: the three checks decide alone whether the page is taken, and
// nothing past the TOC in ShellState changes (a sanitizer cannot see a run inside one object).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/flash.h"
#include "fuzz_device.h"
#include "sim/nand.h"
#include "toc/toc.h"

namespace {

[[noreturn]] void Wrong(const char* what) {
  std::fprintf(stderr, "fuzz_toc: %s\n", what);
  std::abort();
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr char16_t kSentinel[] = u"\\flashdisk\\R718C-Update\\R7nk_sentinel.bin";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > sim::kPageRaw) return -1;  // not added to the corpus
  auto& fd = fuzz_support::FuzzDevice::Get();
  fd.BeginRun();
  uint8_t* page = fd.dev().nand().page(TOC_PAGE);
  if (page == nullptr) Wrong("the chip has no TOC page");
  std::memset(page, 0xFF, sim::kPageRaw);
  if (size > 0) std::memcpy(page, data, size);
  uint8_t raw[sim::kPageRaw];
  std::memcpy(raw, page, sizeof raw);

  if (!PathSet(g_State.g_szImagePath, kSentinel)) Wrong("sentinel does not fit");
  const ShellState before = g_State;

  HANDLE h = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) Wrong("cannot open the flash driver");
  const BOOL ok = TOC_Read(h);
  TOC_Print();
  CloseHandle(h);

  const bool want = Le32(raw) == TOC_SIGNATURE && (raw[PAGE_SIZE + 4] & 0x01) == 0 &&
                    Le32(raw + offsetof(TOC, id) + offsetof(ImageDescriptor, dwVersion)) == TOC_EBOOT_VERSION;
  if ((ok == 1) != want) Wrong(ok ? "took a page that fails a check" : "refused a page that passes every check");
  if (std::memcmp(&g_State.g_TOC, raw, sizeof(TOC)) != 0) Wrong("g_TOC is not the page as read");
  if (std::memcmp(reinterpret_cast<const BYTE*>(&g_State) + sizeof(TOC),
                  reinterpret_cast<const BYTE*>(&before) + sizeof(TOC), offsetof(ShellState, g_pBootCfg) - sizeof(TOC)) != 0)
    Wrong("the paths after g_TOC changed");
  if (ok) {
    if (g_State.g_pBootCfg != &g_State.g_TOC.BootCfg) Wrong("g_pBootCfg does not point at the TOC's BootCfg");
    if (g_State.g_ImageType != g_State.g_TOC.id[NK_SLOT].dwImageType) Wrong("g_ImageType is not slot 3's");
  } else if (g_State.g_pBootCfg != before.g_pBootCfg || g_State.g_ImageType != before.g_ImageType) {
    Wrong("a refused page changed g_pBootCfg or g_ImageType");
  }
  if (std::memcmp(page, raw, sizeof raw) != 0) Wrong("reading the TOC changed the page");

  fd.EndRun("TOC_Read/TOC_Print");
  return 0;
}
