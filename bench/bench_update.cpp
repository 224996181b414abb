// A full-size OS image update on a 1024-block simulated chip: LoadBinImage against a plain read
// of the same file, and LoadBinImage + WriteNK as the shell's own time per NAND page written.
//
// The shell's time is the whole time less the time spent inside platform calls. This program is
// linked with every platform call of the update wrapped (ld --wrap, see CMakeLists.txt): each
// wrapper adds the time of the call it forwards to a running sum, less the clock's own cost.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/bench_table.h"
#include "common/common.h"
#include "osupdate/osupdate.h"
#include "sim/nand.h"
#include "sim/sim.h"
#include "toc/toc.h"
#include "tools/package.h"

namespace {

using bench::Clock;
using bench::Fmt;

// Time spent inside the simulator since the last Reset.
struct PlatformTime {
  int depth = 0;
  Clock::duration inside{};
  uint64_t calls = 0;
  void Reset() {
    inside = {};
    calls = 0;
  }
};
PlatformTime g_platform;

template <class F>
auto Timed(F f) {
  if (g_platform.depth > 0) return f();  // a call made by another platform call
  ++g_platform.depth;
  const auto a = Clock::now();
  auto r = f();
  g_platform.inside += Clock::now() - a;
  ++g_platform.calls;
  --g_platform.depth;
  return r;
}

// One Clock::now(): each wrapped call costs the shell's side about one of them.
double ClockCost() {
  constexpr int kN = 1 << 20;
  const auto a = Clock::now();
  for (int i = 0; i < kN - 1; ++i) benchmark::DoNotOptimize(Clock::now());
  return bench::Seconds(a, Clock::now()) / kN;
}

}  // namespace

// The wrapped calls, by their linker names (platform.h's declarations, C++ mangled).
extern "C" {
BOOL __real__Z15DeviceIoControlPvjS_jS_jPjS_(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD*, LPVOID);
BOOL __wrap__Z15DeviceIoControlPvjS_jS_jPjS_(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                             DWORD outSize, DWORD* returned, LPVOID ov) {
  return Timed([&] { return __real__Z15DeviceIoControlPvjS_jS_jPjS_(h, code, in, inSize, out, outSize, returned, ov); });
}
BOOL __real__Z8ReadFilePvS_jPjS_(HANDLE, LPVOID, DWORD, DWORD*, LPVOID);
BOOL __wrap__Z8ReadFilePvS_jPjS_(HANDLE h, LPVOID buf, DWORD n, DWORD* got, LPVOID ov) {
  return Timed([&] { return __real__Z8ReadFilePvS_jPjS_(h, buf, n, got, ov); });
}
HANDLE __real__Z10CreateFilePKDsjjPvjjS1_(LPCWSTR, DWORD, DWORD, LPVOID, DWORD, DWORD, HANDLE);
HANDLE __wrap__Z10CreateFilePKDsjjPvjjS1_(LPCWSTR name, DWORD access, DWORD share, LPVOID sa, DWORD disp,
                                          DWORD flags, HANDLE tmpl) {
  return Timed([&] { return __real__Z10CreateFilePKDsjjPvjjS1_(name, access, share, sa, disp, flags, tmpl); });
}
BOOL __real__Z11CloseHandlePv(HANDLE);
BOOL __wrap__Z11CloseHandlePv(HANDLE h) {
  return Timed([&] { return __real__Z11CloseHandlePv(h); });
}
void __real__Z17OutputDebugStringPKDs(LPCWSTR);
void __wrap__Z17OutputDebugStringPKDs(LPCWSTR s) {
  Timed([&] {
    __real__Z17OutputDebugStringPKDs(s);
    return 0;
  });
}
HLOCAL __real__Z10LocalAllocjm(UINT, SIZE_T);
HLOCAL __wrap__Z10LocalAllocjm(UINT flags, SIZE_T n) {
  return Timed([&] { return __real__Z10LocalAllocjm(flags, n); });
}
HLOCAL __real__Z9LocalFreePv(HLOCAL);
HLOCAL __wrap__Z9LocalFreePv(HLOCAL p) {
  return Timed([&] { return __real__Z9LocalFreePv(p); });
}
DWORD __real__Z12GetLastErrorv();
DWORD __wrap__Z12GetLastErrorv() {
  return Timed([&] { return __real__Z12GetLastErrorv(); });
}
}

namespace {

constexpr char16_t kImagePath[] = u"\\flashdisk\\R718C-Update\\R7nk_140416.bin";

// A device whose update folder holds an OS image that fills the update buffer.
struct FullSizeDevice {
  bench::TempDir temp;
  std::filesystem::path root, hostFile;
  size_t rawBytes = 0;
  explicit FullSizeDevice(const sim::DeviceConfig& config) {
    if (temp.path.empty()) return;
    root = temp.path;
    rawBytes = bench::Size<size_t>(IMAGE_BUFFER_SIZE, 1 << 20);
    const auto file = tesk::BuildOsImageFile(bench::Random(rawBytes), {}, tesk::BuildTags("140416"));
    const auto dir = root / "flashdisk" / "R718C-Update";
    std::filesystem::create_directories(dir);
    hostFile = dir / "R7nk_140416.bin";
    std::ofstream(hostFile, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    sim::Device maker(config, root);  // makes the rest of the device's folders
  }
};

sim::DeviceConfig ChipConfig() {
  sim::DeviceConfig config;
  config.nand.blocks = bench::Size(1024u, 64u);
  return config;
}

// The whole file into a buffer with read(2), at most `piece` bytes a call, as a program that
// only wanted the bytes would.
bool PlainRead(const std::string& path, std::vector<uint8_t>& into, size_t piece) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  size_t got = 0;
  for (ssize_t n; got < into.size() && (n = ::read(fd, into.data() + got, std::min(piece, into.size() - got))) > 0;)
    got += size_t(n);
  ::close(fd);
  return got == into.size();
}

// Ours against a read in pieces no larger than the shell may ask for; both buffers were touched
// before, as the update's buffer is by the time LoadBinImage runs. One read(2) of the whole file
// is timed as well and shown beside them.
void BM_LoadBinImage(benchmark::State& state) {
  const sim::DeviceConfig config = ChipConfig();
  FullSizeDevice files(config);
  if (files.root.empty()) return bench::Skip(state, "no temporary folder");
  std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]());
  std::vector<uint8_t> plain(std::filesystem::file_size(files.hostFile));
  std::memset(plain.data(), 0, plain.size());
  const std::string host = files.hostFile.string();
  sim::Device dev(config, files.root);
  sim::ScopedInstall installed(dev);
  const double clock = ClockCost();
  auto load = [&] {
    ResetShellState();
    return PathSet(g_State.g_szImagePath, kImagePath) && LoadBinImage(buffer.get()) == 1;
  };
  bool ok = load() && PlainRead(host, plain, BIN_READ_PIECE);  // the file in the page cache for both
  bench::Runs runs;
  std::vector<double> whole, shell, simulator;
  for (auto _ : state) {
    g_platform.Reset();
    const auto a = Clock::now();
    ok &= load();
    const auto b = Clock::now();
    ok &= PlainRead(host, plain, BIN_READ_PIECE);
    const auto c = Clock::now();
    ok &= PlainRead(host, plain, plain.size());
    const auto d = Clock::now();
    // A wrapped call reads the clock twice: one reading falls inside the call's time, one outside.
    const double instrument = double(g_platform.calls) * clock;
    const double inside = std::chrono::duration<double>(g_platform.inside).count() - instrument;
    const double ours = bench::Seconds(a, b) - 2 * instrument;
    runs.Add(ours, bench::Seconds(b, c));
    whole.push_back(bench::Seconds(c, d));
    shell.push_back(ours - inside);
    simulator.push_back(inside);
    state.SetIterationTime(ours);
    dev.ClearJournal();
  }
  if (!ok) return bench::Skip(state, "the load failed");
  const bench::Pair p = runs.AsPair();
  const double mb = double(plain.size()) / 1e6;
  state.counters["speed_x"] = p.Speed();
  bench::SetRow({Fmt("LoadBinImage, 0x%zX-byte image", files.rawBytes),
                 "read(2) of the file into a buffer, 128 KiB a call (the shell's largest read)",
                 Fmt("%.0f vs %.0f MB/s (median); ours: shell %.1f ms + simulator %.1f ms; one read(2) of the whole "
                     "file %.0f MB/s",
                     mb / bench::Runs::Median(runs.ours), mb / bench::Runs::Median(runs.base),
                     bench::Runs::Median(shell) * 1e3, bench::Runs::Median(simulator) * 1e3,
                     mb / bench::Runs::Median(whole)),
                 Fmt("%.2fx", p.Speed()), ">= 0.8x", bench::Verdict(p.Speed() >= 0.8)});
}

void BM_FullSizeUpdate(benchmark::State& state) {
  const sim::DeviceConfig config = ChipConfig();
  FullSizeDevice files(config);
  if (files.root.empty()) return bench::Skip(state, "no temporary folder");
  std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]());
  BYTE sectorInfo[BLOCK_SECTORINFO_SIZE];
  sim::Device dev(config, files.root);
  sim::ScopedInstall installed(dev);
  HANDLE flash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const double clock = ClockCost();
  auto update = [&] {
    ResetShellState();
    (void)TOC_Init();
    return PathSet(g_State.g_szImagePath, kImagePath) && LoadBinImage(buffer.get()) == 1 &&
           WriteNK(flash, buffer.get(), sectorInfo, g_State.g_dwImageStart, g_State.g_dwImageLen,
                   g_State.g_dwLaunchAddr) == 1;
  };
  // Once untimed: the file in the page cache, the chip's memory taken.
  bool ok = flash != INVALID_HANDLE_VALUE && update();
  dev.ClearJournal();
  double total = 0, inside = 0;
  uint64_t calls = 0, pages = 0;
  for (auto _ : state) {
    const uint64_t writesBefore = dev.nand().page_writes();
    g_platform.Reset();
    const auto a = Clock::now();
    ok &= update();
    const auto b = Clock::now();
    total += bench::Seconds(a, b);
    inside += std::chrono::duration<double>(g_platform.inside).count();
    calls += g_platform.calls;
    pages += dev.nand().page_writes() - writesBefore;
    state.SetIterationTime(bench::Seconds(a, b));
    state.PauseTiming();
    dev.ClearJournal();
    state.ResumeTiming();
  }
  if (flash != INVALID_HANDLE_VALUE) CloseHandle(flash);
  if (!ok || pages == 0) return bench::Skip(state, "the update failed");
  const double n = double(pages);
  const double shellUs = (total - inside - double(calls) * clock) * 1e6 / n;
  const double simUs = inside * 1e6 / n;
  state.counters["shell_us_per_page"] = shellUs;
  state.counters["sim_us_per_page"] = simUs;
  bench::SetRow({"Full-size update on the simulated chip (LoadBinImage + WriteNK)", "200 us to program a page on a real chip",
                 Fmt("shell %.2f us + simulator %.2f us a page, %llu pages", shellUs, simUs,
                     static_cast<unsigned long long>(pages / state.iterations())),
                 Fmt("shell %.2f%% of 200 us", shellUs / 200.0 * 100.0), "shell <= 2 us a page (1%)",
                 bench::Verdict(shellUs <= 2.0)});
}

void RegisterAll() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("LoadBinImage_vs_read", BM_LoadBinImage)
      ->Iterations(bench::Size(20, 1))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("FullSizeUpdate_ShellTimePerPage", BM_FullSizeUpdate)
      ->Iterations(bench::Size(5, 1))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, RegisterAll); }
