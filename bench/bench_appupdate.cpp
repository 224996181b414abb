// The content update's tree copy and proof on the simulated device against the host's own tools
// over the same tree in the same run: CopyExeFile against `cp -r`, CheckExeFile against `cmp`
// over every pair. Counter "x_baseline" is our time over the baseline's (below 1: faster).
// Argument: the tree's size in MiB, spread over 200 files in 10 folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "common/common.h"
#include "sim/sim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 20;

// A device root holding flashdisk/src (the tree) and NAND/ (where the copy goes).
struct Tree {
  fs::path root;
  std::vector<std::string> files;  // relative to src, '/' separated
  explicit Tree(size_t bytes) {
    char templ[] = "/tmp/tesk-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return;
    root = templ;
    std::mt19937 rng(1);
    const size_t each = bytes / (kFolders * kFilesPerFolder);
    std::vector<char> data(each);
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = "folder" + std::to_string(d);
      fs::create_directories(root / "flashdisk" / "src" / folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        for (auto& c : data) c = char(rng());
        const std::string rel = folder + "/file" + std::to_string(f) + ".bin";
        std::ofstream(root / "flashdisk" / "src" / rel, std::ios::binary).write(data.data(), std::streamsize(each));
        files.push_back(rel);
      }
    }
    fs::create_directories(root / "NAND");
  }
  ~Tree() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Report(benchmark::State& state, size_t bytes, double ours, double base) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["x_baseline"] = ours / base;
}

void BM_CopyExeFile_vs_cp(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  Tree tree(bytes);
  if (tree.root.empty()) return state.SkipWithError("no temporary folder");
  sim::DeviceConfig config;
  config.nand.blocks = 16;
  sim::Device dev(config, tree.root);
  sim::ScopedInstall installed(dev);
  const std::string cp = "cp -r '" + (tree.root / "flashdisk" / "src").string() + "' '" +
                         (tree.root / "cp-copy").string() + "'";
  double ours = 0, base = 0;
  bool ok = true;
  for (auto _ : state) {
    ResetShellState();
    g_State.g_qwTotalBytes = bytes;
    const auto a = Clock::now();
    ok &= CopyExeFile(u"\\flashdisk\\src\\", u"\\NAND\\") == 1;
    const auto b = Clock::now();
    ok &= std::system(cp.c_str()) == 0;
    const auto c = Clock::now();
    ours += Seconds(a, b);
    base += Seconds(b, c);
    state.SetIterationTime(Seconds(a, b));
    state.PauseTiming();
    dev.ClearJournal();
    fs::remove_all(tree.root / "cp-copy");
    for (int d = 0; d < kFolders; ++d) fs::remove_all(tree.root / "NAND" / ("folder" + std::to_string(d)));
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("a copy failed");
  Report(state, bytes, ours, base);
}
BENCHMARK(BM_CopyExeFile_vs_cp)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CheckExeFile_vs_cmp(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  Tree tree(bytes);
  if (tree.root.empty()) return state.SkipWithError("no temporary folder");
  fs::copy(tree.root / "flashdisk" / "src", tree.root / "NAND", fs::copy_options::recursive);
  sim::DeviceConfig config;
  config.nand.blocks = 16;
  sim::Device dev(config, tree.root);
  sim::ScopedInstall installed(dev);
  std::string cmp = "cd '" + tree.root.string() + "' && for f in";
  for (const auto& f : tree.files) cmp += " " + f;
  cmp += "; do cmp -s flashdisk/src/$f NAND/$f || exit 1; done";
  double ours = 0, base = 0;
  bool ok = true;
  for (auto _ : state) {
    ResetShellState();
    const auto a = Clock::now();
    ok &= CheckExeFile(u"\\flashdisk\\src\\", u"\\NAND\\") == 1;
    const auto b = Clock::now();
    ok &= std::system(cmp.c_str()) == 0;
    const auto c = Clock::now();
    ours += Seconds(a, b);
    base += Seconds(b, c);
    state.SetIterationTime(Seconds(a, b));
    dev.ClearJournal();
  }
  if (!ok) state.SkipWithError("a proof failed");
  Report(state, bytes, ours, base);
}
BENCHMARK(BM_CheckExeFile_vs_cmp)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
