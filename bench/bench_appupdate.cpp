// The content update's tree copy and proof on the simulated device against the host's own tools
// over the same tree in the same run: CopyExeFile against `cp -r`, CheckExeFile against `cmp`
// over every pair. The tree: 100 MiB (1 MiB with --tiny) spread over 200 files in 10 folders.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "bench/bench_table.h"
#include "common/common.h"
#include "sim/sim.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;

// Times the shell's tree copy and its proof over a generated tree in a temporary folder, which
// also serves as the simulated device's root. Each benchmark builds its own Tree, installs a
// device over it, then in every iteration runs the shell function and the host command back to
// back. A failure on either side clears a flag that later passes cannot set again, and the
// benchmark then reports an error instead of a row.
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
    // Exactly 524288 bytes a file for 100 MiB; with --tiny, 1048576 / 200 rounds down to 5242.
    const size_t each = bytes / (kFolders * kFilesPerFolder);
    std::vector<uint8_t> data(each);
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = "folder" + std::to_string(d);
      fs::create_directories(root / "flashdisk" / "src" / folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        // Each file has its own seed, 1 to 200 (folder 3, file 4 gets 65), so the files differ
        // from one another.
        bench::FillRandom(data.data(), each, uint64_t(d * kFilesPerFolder + f + 1));
        const std::string rel = folder + "/file" + std::to_string(f) + ".bin";
        std::ofstream(root / "flashdisk" / "src" / rel, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(each));
        files.push_back(rel);
      }
    }
    fs::create_directories(root / "NAND");
  }
  // The error_code form keeps a failed removal from throwing out of the destructor. An empty root
  // means mkdtemp failed and there is nothing to remove.
  ~Tree() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

size_t TreeBytes() { return bench::Size<size_t>(100 << 20, 1 << 20); }

void BM_CopyExeFile_vs_cp(benchmark::State& state) {
  const size_t bytes = TreeBytes();
  // Declared before the device, so the folder is removed only after the device is uninstalled and
  // destroyed.
  Tree tree(bytes);
  if (tree.root.empty()) return bench::Skip(state, "no temporary folder");
  sim::DeviceConfig config;
  config.nand.blocks = 16;
  sim::Device dev(config, tree.root);
  sim::ScopedInstall installed(dev);
  // cp -r turns cp-copy into the copy of src only while cp-copy does not exist; otherwise the tree
  // would land in cp-copy/src. Hence its removal after each pass.
  const std::string cp = "cp -r '" + (tree.root / "flashdisk" / "src").string() + "' '" +
                         (tree.root / "cp-copy").string() + "'";
  bench::Runs runs;
  bool ok = true;
  for (auto _ : state) {
    ResetShellState();
    g_State.g_qwTotalBytes = bytes;
    const auto a = Clock::now();
    ok &= CopyExeFile(u"\\flashdisk\\src\\", u"\\NAND\\") == 1;
    const auto b = Clock::now();
    ok &= std::system(cp.c_str()) == 0;
    const auto c = Clock::now();
    runs.Add(Seconds(a, b), Seconds(b, c));
    state.SetIterationTime(Seconds(a, b));
    state.PauseTiming();
    dev.ClearJournal();
    fs::remove_all(tree.root / "cp-copy");
    // Only the ten copied folders go, so the next pass again creates every file inside an existing
    // NAND.
    for (int d = 0; d < kFolders; ++d) fs::remove_all(tree.root / "NAND" / ("folder" + std::to_string(d)));
    state.ResumeTiming();
  }
  if (!ok) return bench::Skip(state, "a copy failed");
  // The ratio is cp's median time over ours: 95 ms against our 100 ms gives 0.95x, which meets
  // 0.9.
  bench::SpeedRow(state, bench::Fmt("CopyExeFile, %zu MiB tree of 200 files", bytes >> 20),
                  "cp -r of the same tree (median of both)", runs.AsPair(), bytes, 0.9);
}

void BM_CheckExeFile_vs_cmp(benchmark::State& state) {
  const size_t bytes = TreeBytes();
  Tree tree(bytes);
  if (tree.root.empty()) return bench::Skip(state, "no temporary folder");
  // NAND already exists, so the contents of src land directly in it, where the cmp loop looks for
  // them.
  fs::copy(tree.root / "flashdisk" / "src", tree.root / "NAND", fs::copy_options::recursive);
  sim::DeviceConfig config;
  config.nand.blocks = 16;
  sim::Device dev(config, tree.root);
  sim::ScopedInstall installed(dev);
  // One shell starts cmp once per pair and exits with 1 at the first difference. The generated
  // names hold no spaces, so they need no quotes.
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
  if (!ok) return bench::Skip(state, "a proof failed");
  bench::SpeedRow(state, bench::Fmt("CheckExeFile, the same %zu MiB pair of trees", bytes >> 20),
                  "cmp over the same 200 pairs", {ours, base}, bytes, 0.9);
}

void RegisterAll() {
  // Size depends on --tiny, which Main has read by the time it calls this function.
  const int iterations = bench::Size(10, 1);
  benchmark::RegisterBenchmark("CopyExeFile_vs_cp", BM_CopyExeFile_vs_cp)
      ->Iterations(bench::Size(15, 1))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CheckExeFile_vs_cmp", BM_CheckExeFile_vs_cmp)
      ->Iterations(iterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, RegisterAll); }
