// The stack the shell needs, measured: each run on a thread whose stack was filled with a
// pattern beforehand; the high-water mark is where the pattern first gives way, from the low
// end. The figures include the simulator's calls under the shell and the thread's own start.
//   - the four tree walks over the deepest tree the paths allow against the same walks over a
//     tree one level deep: the walks' frames must not grow with the depth;
//   - a whole boot installing the deepest package the paths allow against a device thread's
//     64 KiB.
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>

#include "appupdate/appupdate.h"
#include "bench/bench_table.h"
#include "common/common.h"
#include "sim/sim.h"
#include "startup/startup.h"

namespace {

constexpr size_t kMeasuredStack = 1 << 20;
constexpr size_t kDeviceStack = 64 * 1024;
constexpr uint8_t kFill = 0x5A;

// Bytes of stack f used, the thread's own start included.
size_t StackUsed(const std::function<void()>& f) {
  void* mem = mmap(nullptr, kMeasuredStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 0;
  std::memset(mem, kFill, kMeasuredStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kMeasuredStack);
  pthread_t t;
  void* (*run)(void*) = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  size_t used = 0;
  if (pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)) == 0) {
    pthread_join(t, nullptr);
    const auto* p = static_cast<const uint8_t*>(mem);
    size_t untouched = 0;
    while (untouched < kMeasuredStack && p[untouched] == kFill) ++untouched;
    used = kMeasuredStack - untouched;
  }
  pthread_attr_destroy(&attr);
  munmap(mem, kMeasuredStack);
  return used;
}

// A device whose file system lies in memory, installed while it lives.
struct MemoryDevice {
  sim::Device dev;
  sim::ScopedInstall installed{dev};
  MemoryDevice() : dev(Config(), "/tesk-bench-stack") { dev.KeepJournal(false); }
  static sim::DeviceConfig Config() {
    sim::DeviceConfig c;
    c.nand.blocks = 64;
    c.files_in_memory = true;
    c.time = sim::LocalTime{};
    return c;
  }
  std::string Host(const std::u16string& p) { return sim::HostPath(dev, p).string(); }
  void Put(const std::u16string& path, const std::string& text) {
    dev.MakeHostFolder(sim::HostPath(dev, path).parent_path().string());
    dev.WriteHostFile(Host(path), {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
};

// One-letter folders under `top` down to where the search of the last one just fits, or
// `levels` of them.
std::u16string Deepest(std::u16string top, size_t levels = MAX_PATH) {
  for (size_t i = 0; i < levels && top.size() + 2 + 3 <= MAX_PATH - 1; ++i) top += u"a\\";
  return top;
}

size_t WalksStack(size_t levels) {
  MemoryDevice d;
  d.Put(Deepest(u"\\flashdisk\\src\\", levels) + u"f", "deep");
  d.dev.MakeHostFolder(d.Host(u"\\NAND\\dst"));
  ResetShellState();
  return StackUsed([] {
    GetTreeSize(u"\\flashdisk\\src\\");
    CopyExeFile(u"\\flashdisk\\src\\", u"\\NAND\\dst\\");
    CheckExeFile(u"\\flashdisk\\src\\", u"\\NAND\\dst\\");
    DeleteAllFile(u"\\NAND\\dst");
    DeleteAllFile(u"\\flashdisk\\src");
  });
}

void BM_WalksStack_DeepestVsFlat(benchmark::State& state) {
  size_t deep = 0, flat = 0;
  for (auto _ : state) {
    deep = WalksStack(MAX_PATH);
    flat = WalksStack(1);
  }
  if (deep == 0 || flat == 0) return bench::Skip(state, "no thread with a measured stack");
  const double ratio = double(deep) / double(flat);
  state.counters["deep_bytes"] = double(deep);
  bench::SetRow({"Stack of the four tree walks, the deepest tree (120 folders)", "the same walks, one folder deep",
                 bench::Fmt("%.1f vs %.1f KiB", double(deep) / 1024.0, double(flat) / 1024.0), bench::Fmt("%.2fx", ratio),
                 "<= 1.10x", bench::Verdict(ratio <= 1.10)});
}

void BM_BootStack_DeepestPackage(benchmark::State& state) {
  size_t used = 0;
  for (auto _ : state) {
    MemoryDevice d;
    d.Put(u"\\NAND\\APPS\\LumTask.exe", "old");
    d.Put(u"\\windows\\success.wav", "");
    d.Put(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe", "new");
    d.Put(Deepest(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\") + u"f", "deep");
    ResetShellState();
    used = StackUsed([] { TeskShellMain(); });
  }
  if (used == 0) return bench::Skip(state, "no thread with a measured stack");
  const double share = double(used) / double(kDeviceStack);
  state.counters["used_bytes"] = double(used);
  bench::SetRow({"Stack of a whole boot installing the deepest package (109 folders)", "a device thread's 64 KiB",
                 bench::Fmt("%.1f of 64 KiB", double(used) / 1024.0), bench::Fmt("%.2fx", share), "<= 0.75x",
                 bench::Verdict(share <= 0.75)});
}

void RegisterAll() {
  benchmark::RegisterBenchmark("BM_WalksStack_DeepestVsFlat", BM_WalksStack_DeepestVsFlat)->Iterations(1);
  benchmark::RegisterBenchmark("BM_BootStack_DeepestPackage", BM_BootStack_DeepestPackage)->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, RegisterAll); }
