// Whole `tesk boot` processes of a 1024-block device (64 with --tiny), run as a person would:
// a boot without an update against `cat nand.img` (time and peak memory), and a boot that writes
// an OS image filling the update buffer (CPU time per page written, peak memory against the
// buffer's size). Wall and CPU time and peak memory come from wait4(2).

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

// Measures the command-line tool as separate processes, so start-up and exit count too. Both
// benchmarks make a device in a temporary folder and boot it once before measuring. One then
// alternates plain boots with cat of the NAND image; the other puts a packed OS image on the flash
// disk before each boot and divides the CPU time by the page writes found in the device's journal.
// Any failed process turns the result into an error instead of table rows.
const std::string kTool = TESK_TOOL_PATH;

std::string Blocks() { return bench::Size<std::string>("1024", "64"); }

// The boot runs only if init succeeded; false means the device cannot be used.
bool MakeDevice(const fs::path& dev) {
  return Spawn({kTool, "init", dev.string(), "--blocks", Blocks()}).ok &&
         Spawn({kTool, "boot", dev.string(), "--virtual-sleep"}).ok;  // first boot: identity settled
}

void BM_BootNoUpdate(benchmark::State& state) {
  const bench::TempDir temp;
  const fs::path& root = temp.path;
  const fs::path dev = root / "dev";
  // The empty root is tested first, so MakeDevice never works on a bare relative "dev".
  if (root.empty() || !MakeDevice(dev)) return bench::Skip(state, "no device");
  const std::vector<std::string> boot{kTool, "boot", dev.string(), "--virtual-sleep"};
  const std::vector<std::string> cat{"/bin/cat", (dev / "nand.img").string()};
  bool ok = Spawn(cat).ok;  // the image in the page cache, as the goal measures it
  double peak = 0;
  const auto p = bench::Compare(
      state,
      [&] {
        const bench::Process r = Spawn(boot);
        ok &= r.ok;
        peak = std::max(peak, r.peakMB);
      },
      [&] { ok &= Spawn(cat).ok; });
  if (!ok) return bench::Skip(state, "a boot failed");
  const double n = double(state.iterations());
  // Both sums cover the same number of runs, so their ratio is also that of the mean times: 5 ms
  // against 100 ms gives 0.05x.
  const double ratio = p.ours / p.base;
  state.counters["x_cat_time"] = ratio;
  state.counters["peak_MB"] = peak;
  bench::SetRow({"No-update tesk boot --virtual-sleep, " + Blocks() + "-block device", "cat nand.img",
                 Fmt("%.1f vs %.1f ms, peak %.0f MB", p.ours * 1e3 / n, p.base * 1e3 / n, peak),
                 Fmt("%.2fx the time", ratio), "<= 0.1x the time, <= 30 MB peak",
                 bench::Verdict(ratio <= 0.1 && peak <= 30)});
}

// Ioctl events that wrote a page.
uint64_t PagesWritten(const fs::path& journal) {
  std::ifstream in(journal);
  uint64_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("\"kind\":\"Ioctl\"") != std::string::npos &&
        line.find("\"note\":\"IOCTL_FMD_WRITE_SECTOR") != std::string::npos && line.find("\"ok\":true") != std::string::npos)
      ++n;
  return n;
}

void BM_BootFullSizeUpdate(benchmark::State& state) {
  const bench::TempDir temp;
  const fs::path& root = temp.path;
  const fs::path dev = root / "dev", staged = root / "staged";
  if (root.empty() || !MakeDevice(dev)) return bench::Skip(state, "no device");
  const size_t rawBytes = bench::Size<size_t>(IMAGE_BUFFER_SIZE, 1 << 20);
  {
    const auto raw = bench::Random(rawBytes);
    std::ofstream(root / "os.raw", std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
  }
  // The package is built once, outside the device, and copied in before each boot, so every boot
  // finds it whatever the previous one did with its copy.
  fs::create_directories(staged);
  if (!Spawn({kTool, "pack", "os", (root / "os.raw").string(), staged.string(), "--version", "140416"}).ok)
    return bench::Skip(state, "pack os failed");
  const fs::path update = dev / "fs" / "flashdisk" / "R718C-Update";
  const std::vector<std::string> boot{kTool, "boot", dev.string(), "--virtual-sleep"};
  bool ok = true;
  double cpu = 0, wall = 0, peak = 0;
  uint64_t pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::create_directories(update, ec);
    // This call resets ec, but a folder that could not be made still shows, because the copy into
    // it then fails.
    fs::copy_file(staged / "R7nk_140416.bin", update / "R7nk_140416.bin", fs::copy_options::overwrite_existing, ec);
    ok &= !ec;
    state.ResumeTiming();
    const bench::Process r = Spawn(boot);
    ok &= r.ok;
    cpu += r.cpu;
    wall += r.wall;
    peak = std::max(peak, r.peakMB);
    // The benchmark's own time is wall time, while the goal below is judged on CPU time.
    state.SetIterationTime(r.wall);
    state.PauseTiming();
    pages += PagesWritten(dev / "journal.jsonl");
    state.ResumeTiming();
  }
  // Zero pages means the boot installed nothing, even if it succeeded; it would also make the
  // division below meaningless.
  if (!ok || pages == 0) return bench::Skip(state, "the update boot failed");
  const double n = double(state.iterations());
  // Totals over all boots, in microseconds: 0.3 s of CPU for 60000 pages gives 5 us a page.
  const double perPage = cpu * 1e6 / double(pages);
  // The whole buffer counts even with --tiny, where the image itself is only 1 MiB.
  const double bufferMB = double(IMAGE_BUFFER_SIZE) / 1e6;
  state.counters["cpu_us_per_page"] = perPage;
  state.counters["peak_MB"] = peak;
  bench::SetRow({"Full-size update tesk boot --virtual-sleep, whole process", "pages written",
                 Fmt("%.0f ms CPU (%.0f ms wall) for %.0f pages", cpu * 1e3 / n, wall * 1e3 / n, double(pages) / n),
                 Fmt("%.1f us CPU a page", perPage), "<= 10 us CPU a page", bench::Verdict(perPage <= 10)});
  // Judged by what the process needs beyond the buffer: a 60 MB peak with a 40 MB buffer would be
  // 20 MB over and meet the goal.
  bench::SetRow({"Full-size update tesk boot, peak memory", Fmt("the image buffer, %.1f MB", bufferMB),
                 Fmt("peak %.0f MB", peak), Fmt("buffer + %.0f MB", peak - bufferMB), "<= buffer + 32 MB",
                 bench::Verdict(peak - bufferMB <= 32)});
}

void RegisterAll() {
  benchmark::RegisterBenchmark("Boot_NoUpdate_vs_cat", BM_BootNoUpdate)
      ->Iterations(bench::Size(50, 1))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Boot_FullSizeUpdate", BM_BootFullSizeUpdate)
      ->Iterations(bench::Size(3, 1))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

// The exit code is non-zero when a benchmark was skipped, but a MISSED verdict alone does not
// change it.
int main(int argc, char** argv) { return bench::Main(argc, argv, RegisterAll); }
