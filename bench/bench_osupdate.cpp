// The system image update against baselines in the same run: the check value against zlib's
// crc32, the record checksum against a byte loop, and a full-size BIN load and OS image write on
// the simulated device against reading the same file. Each counter is a ratio; for the first two
// "speedup" > 1 means ours is faster, for the last "x_file_read" is how many times a plain read.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "common/common.h"
#include "osupdate/osupdate.h"
#include "toc/toc.h"
#include "sim/sim.h"
#include "tools/package.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Random(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Times ours and the baseline alternately in every iteration, so both see the same machine.
template <class Ours, class Base>
void Compare(benchmark::State& state, size_t bytes, Ours ours, Base base, const char* counter) {
  double tOurs = 0, tBase = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    ours();
    const auto b = Clock::now();
    base();
    const auto c = Clock::now();
    tOurs += std::chrono::duration<double>(b - a).count();
    tBase += std::chrono::duration<double>(c - b).count();
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters[counter] = tBase / tOurs;
}

void BM_CalcCRC32_vs_zlib(benchmark::State& state) {
  const auto data = Random(size_t(state.range(0)));
  DWORD ours = 0;
  uLong theirs = 0;
  Compare(
      state, data.size(), [&] { benchmark::DoNotOptimize(ours = CalcCRC32(data.data(), DWORD(data.size()), ours)); },
      [&] { benchmark::DoNotOptimize(theirs = crc32(theirs, data.data(), uInt(data.size()))); }, "speedup");
}
BENCHMARK(BM_CalcCRC32_vs_zlib)->Arg(32 << 10)->Arg(1 << 20)->UseManualTime();

// The checksum as the format describes it, one byte after the other.
__attribute__((optimize("no-tree-vectorize"))) DWORD ByteLoopSum(const BYTE* p, DWORD n) {
  DWORD s = 0;
  for (DWORD i = 0; i < n; ++i) s += p[i];
  return s;
}
// The same loop left to the compiler's vectoriser at this build's optimisation level.
DWORD PlainLoopSum(const BYTE* p, DWORD n) {
  DWORD s = 0;
  for (DWORD i = 0; i < n; ++i) s += p[i];
  return s;
}

void BM_RecordChecksum_vs_ByteLoop(benchmark::State& state) {
  const auto data = Random(size_t(state.range(0)));
  Compare(
      state, data.size(), [&] { benchmark::DoNotOptimize(RecordChecksum(data.data(), DWORD(data.size()))); },
      [&] { benchmark::DoNotOptimize(ByteLoopSum(data.data(), DWORD(data.size()))); }, "speedup");
}
BENCHMARK(BM_RecordChecksum_vs_ByteLoop)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime();

void BM_RecordChecksum_vs_PlainLoop(benchmark::State& state) {
  const auto data = Random(size_t(state.range(0)));
  Compare(
      state, data.size(), [&] { benchmark::DoNotOptimize(RecordChecksum(data.data(), DWORD(data.size()))); },
      [&] { benchmark::DoNotOptimize(PlainLoopSum(data.data(), DWORD(data.size()))); }, "speedup");
}
BENCHMARK(BM_RecordChecksum_vs_PlainLoop)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime();

// An OS image that fills the update buffer, loaded and written on a 1024-block simulated chip.
void BM_FullSizeLoadAndWriteNK(benchmark::State& state) {
  char templ[] = "/tmp/tesk-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root = templ;
  sim::DeviceConfig config;
  config.nand.blocks = 1024;
  {
    sim::Device maker(config, root);
    const auto raw = Random(IMAGE_BUFFER_SIZE);
    const auto file = tesk::BuildOsImageFile(raw, {}, tesk::BuildTags("140416"));
    const auto host = root / "flashdisk" / "R718C-Update";
    std::filesystem::create_directories(host);
    std::ofstream(host / "R7nk_140416.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  const auto hostFile = root / "flashdisk" / "R718C-Update" / "R7nk_140416.bin";
  std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]());
  std::vector<char> plain(std::filesystem::file_size(hostFile));
  BYTE sectorInfo[BLOCK_SECTORINFO_SIZE];
  BOOL ok = 1;

  sim::Device dev(config, root);
  sim::Install(&dev);
  HANDLE flash = CreateFile(FLASH_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Compare(
      state, IMAGE_BUFFER_SIZE,
      [&] {
        ResetShellState();
        (void)TOC_Init();
        if (!PathSet(g_State.g_szImagePath, u"\\flashdisk\\R718C-Update\\R7nk_140416.bin")) ok = 0;
        ok &= LoadBinImage(buffer.get());
        ok &= WriteNK(flash, buffer.get(), sectorInfo, g_State.g_dwImageStart, g_State.g_dwImageLen,
                      g_State.g_dwLaunchAddr);
        dev.ClearJournal();
      },
      [&] { std::ifstream(hostFile, std::ios::binary).read(plain.data(), std::streamsize(plain.size())); },
      "x_file_read");
  state.counters["x_file_read"] = 1.0 / state.counters["x_file_read"];
  if (!ok) state.SkipWithError("the update failed");
  CloseHandle(flash);
  sim::Install(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_FullSizeLoadAndWriteNK)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
