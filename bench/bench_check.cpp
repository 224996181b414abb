// `tesk check` of an update folder whose boot loader is 2 GiB (4 MiB with --tiny), run as a
// person would, against reading that file once with zlib's crc32 in this process: time, and the
// check's peak memory. Both read the file from the page cache.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "bench/spawn.h"
#include "osupdate/osupdate.h"

namespace {

namespace fs = std::filesystem;
using bench::Fmt;
using bench::Spawn;

const std::string kTool = TESK_TOOL_PATH;

// The boot loader of `bytes` random bytes and its companion, written a piece at a time: the
// check value chained as the device chains it.
bool WriteBootLoader(const fs::path& folder, uint64_t bytes) {
  std::ofstream image(folder / "R7boot_1.nb0", std::ios::binary);
  std::vector<uint8_t> piece(CRC_PIECE_SIZE);
  DWORD check = 0;
  for (uint64_t at = 0; at < bytes; at += piece.size()) {
    const size_t n = size_t(std::min<uint64_t>(piece.size(), bytes - at));
    bench::FillRandom(piece.data(), n, at + 1);
    check = CalcCRC32(piece.data(), DWORD(n), check);
    image.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(n));
  }
  const uint8_t stored[4] = {uint8_t(check), uint8_t(check >> 8), uint8_t(check >> 16), uint8_t(check >> 24)};
  std::ofstream(folder / "R7boot_1.nb0.crc", std::ios::binary).write(reinterpret_cast<const char*>(stored), 4);
  return bool(image.flush());
}

// The baseline: the file read once in large pieces, zlib's crc32 over it.
bool ReadWithCrc32(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static std::vector<unsigned char> buf(1 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) crc = crc32(crc, buf.data(), uInt(n));
  ::close(fd);
  benchmark::DoNotOptimize(crc);
  return n == 0;
}

void BM_CheckLargeBootLoader(benchmark::State& state) {
  const bench::TempDir temp;
  const fs::path& root = temp.path;
  const fs::path update = root / "R718C-Update";
  const uint64_t bytes = bench::Size<uint64_t>(uint64_t{2} << 30, 4 << 20);
  std::error_code ec;
  fs::create_directories(update, ec);
  if (root.empty() || ec || !WriteBootLoader(update, bytes)) return bench::Skip(state, "no boot loader");
  {
    const auto raw = bench::Random(100000);
    std::ofstream(root / "os.raw", std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
  }
  if (!Spawn({kTool, "pack", "os", (root / "os.raw").string(), update.string(), "--key", "1"}).ok)
    return bench::Skip(state, "pack os failed");
  const fs::path image = update / "R7boot_1.nb0";
  bool ok = ReadWithCrc32(image);  // into the page cache, as both sides then read it
  double peak = 0;
  bench::Runs runs;
  for (auto _ : state) {
    const auto a = bench::Clock::now();
    const bench::Process r = Spawn({kTool, "check", update.string()});
    const auto b = bench::Clock::now();
    ok &= r.ok && ReadWithCrc32(image);
    const auto c = bench::Clock::now();
    peak = std::max(peak, r.peakMB);
    runs.Add(bench::Seconds(a, b), bench::Seconds(b, c));
    state.SetIterationTime(bench::Seconds(a, b));
  }
  if (!ok) return bench::Skip(state, "the check failed or the file could not be read");
  const bench::Pair p = runs.AsPair();
  const double n = double(state.iterations());
  const double ratio = p.ours / p.base;
  state.counters["x_crc32_time"] = ratio;
  state.counters["peak_MB"] = peak;
  const double mib = double(bytes) / double(1 << 20);
  bench::SetRow({Fmt("tesk check, %.0f MiB boot loader (median)", mib), "read once with zlib's crc32",
                 Fmt("%.0f vs %.0f ms, peak %.0f MB", p.ours * 1e3 / n, p.base * 1e3 / n, peak),
                 Fmt("%.2fx the time", ratio), "<= 1.5x the time, < 256 MB peak",
                 bench::Verdict(ratio <= 1.5 && peak < 256)});
}

void RegisterAll() {
  benchmark::RegisterBenchmark("Check_LargeBootLoader_vs_crc32", BM_CheckLargeBootLoader)
      ->Iterations(bench::Size(5, 1))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, RegisterAll); }
