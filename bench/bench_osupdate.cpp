// The system image update's arithmetic against baselines in the same run: the chained check
// value against zlib's crc32 (one piece in cache, 64 MiB in pieces, and a whole boot loader
// file checked on the simulated device), the record checksum against a byte loop and against
// the speed memory is read at.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_table.h"
#include "common/common.h"
#include "osupdate/osupdate.h"
#include "sim/sim.h"
#include "tools/package.h"

namespace {

using bench::Fmt;

// Chained over the same 32 KiB piece again and again: the tables and the data stay in cache.
void BM_CalcCRC32_Piece(benchmark::State& state) {
  const auto data = bench::Random(CRC_PIECE_SIZE);
  constexpr int kChain = 256;
  DWORD ours = 0;
  uLong theirs = 0;
  const auto p = bench::Compare(
      state,
      [&] {
        for (int i = 0; i < kChain; ++i) ours = CalcCRC32(data.data(), CRC_PIECE_SIZE, ours);
        benchmark::DoNotOptimize(ours);
      },
      [&] {
        for (int i = 0; i < kChain; ++i) theirs = crc32(theirs, data.data(), CRC_PIECE_SIZE);
        benchmark::DoNotOptimize(theirs);
      });
  bench::SpeedRow(state, "CalcCRC32, one 32 KiB piece", "zlib crc32, same bytes", p, size_t(kChain) * CRC_PIECE_SIZE,
                  1.0);
}

// A large file's worth of bytes in memory, chained piece by piece as the boot loader check does.
void BM_CalcCRC32_Large(benchmark::State& state) {
  const size_t bytes = bench::Size<size_t>(64 << 20, 1 << 20);
  const auto data = bench::Random(bytes);
  DWORD ours = 0;
  uLong theirs = 0;
  const auto p = bench::Compare(
      state,
      [&] {
        for (size_t o = 0; o < bytes; o += CRC_PIECE_SIZE) ours = CalcCRC32(data.data() + o, CRC_PIECE_SIZE, ours);
        benchmark::DoNotOptimize(ours);
      },
      [&] {
        for (size_t o = 0; o < bytes; o += CRC_PIECE_SIZE) theirs = crc32(theirs, data.data() + o, CRC_PIECE_SIZE);
        benchmark::DoNotOptimize(theirs);
      });
  bench::SpeedRow(state, Fmt("CalcCRC32, %zu MiB in 32 KiB pieces", bytes >> 20), "zlib crc32, same pieces", p,
                  bytes, 1.0);
}

// CheckCRCFile on a boot loader file of the simulated flash disk, against reading the same
// file in the same pieces with read(2) and zlib's crc32 (both from the page cache).
void BM_CheckCRCFile(benchmark::State& state) {
  const size_t bytes = bench::Size<size_t>(64 << 20, 1 << 20);
  const bench::TempDir temp;
  if (temp.path.empty()) return bench::Skip(state, "no temporary folder");
  const std::filesystem::path& root = temp.path;
  const auto dir = root / "flashdisk" / "R718C-Update";
  std::filesystem::create_directories(dir);
  const auto data = bench::Random(bytes, 3);
  const auto crc = tesk::BuildCrcCompanion(data.data(), data.size());
  std::ofstream(dir / "R7boot_1.nb0", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(bytes));
  std::ofstream(dir / "R7boot_1.nb0.crc", std::ios::binary).write(reinterpret_cast<const char*>(crc.data()), 4);
  const std::string host = (dir / "R7boot_1.nb0").string(), hostCrc = host + ".crc";
  sim::DeviceConfig config;
  config.nand.blocks = 16;
  sim::Device dev(config, root);
  sim::ScopedInstall installed(dev);
  bool ok = true;
  std::vector<uint8_t> piece(CRC_PIECE_SIZE);
  const auto p = bench::Compare(
      state,
      [&] {
        ok &= CheckCRCFile(u"\\flashdisk\\R718C-Update\\R7boot_1.nb0") == 1;
        dev.ClearJournal();
      },
      [&] {
        const int fd = ::open(host.c_str(), O_RDONLY);
        uLong v = 0;
        for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) v = crc32(v, piece.data(), uInt(n));
        ::close(fd);
        const int fc = ::open(hostCrc.c_str(), O_RDONLY);
        uint8_t stored[4] = {};
        ok &= ::read(fc, stored, 4) == 4;
        ::close(fc);
        benchmark::DoNotOptimize(v);
      });
  if (!ok) return bench::Skip(state, "the check failed");
  bench::SpeedRow(state, Fmt("CheckCRCFile, %zu MiB boot loader file", bytes >> 20),
                  "read(2) in 32 KiB pieces + zlib crc32", p, bytes, 1.0);
}

// The checksum as the format describes it, one byte after the other.
__attribute__((optimize("no-tree-vectorize"))) DWORD ByteLoopSum(const BYTE* p, DWORD n) {
  DWORD s = 0;
  for (DWORD i = 0; i < n; ++i) s += p[i];
  return s;
}

// One record of the loader's size, as it lies in cache straight after its read.
void BM_RecordChecksum_Record(benchmark::State& state) {
  const auto data = bench::Random(64 << 10);
  constexpr int kReps = 64;
  const auto p = bench::Compare(
      state,
      [&] {
        for (int i = 0; i < kReps; ++i) benchmark::DoNotOptimize(RecordChecksum(data.data(), DWORD(data.size())));
      },
      [&] {
        for (int i = 0; i < kReps; ++i) benchmark::DoNotOptimize(ByteLoopSum(data.data(), DWORD(data.size())));
      });
  bench::SpeedRow(state, "RecordChecksum, one 64 KiB record", "byte loop (not vectorised)", p, kReps * data.size(),
                  1.0);
}

// Far more than the caches hold: the sum should go at the speed memory is read, which memchr for
// a byte that is not there shows.
void BM_RecordChecksum_Memory(benchmark::State& state) {
  const size_t bytes = bench::Size<size_t>(64 << 20, 1 << 20);
  auto data = bench::Random(bytes);
  for (auto& b : data)
    if (b == 0) b = 1;
  const auto p = bench::Compare(
      state, [&] { benchmark::DoNotOptimize(RecordChecksum(data.data(), DWORD(bytes))); },
      [&] { benchmark::DoNotOptimize(std::memchr(data.data(), 0, bytes)); });
  bench::SpeedRow(state, Fmt("RecordChecksum, %zu MiB", bytes >> 20), "memchr over the same bytes (memory speed)", p,
                  bytes, 0.9);
}

void RegisterAll() {
  using benchmark::RegisterBenchmark;
  const int many = bench::Size(200, 1), few = bench::Size(10, 1);
  RegisterBenchmark("CalcCRC32_Piece_vs_zlib", BM_CalcCRC32_Piece)->Iterations(many)->UseManualTime();
  RegisterBenchmark("CalcCRC32_Large_vs_zlib", BM_CalcCRC32_Large)->Iterations(few)->UseManualTime();
  RegisterBenchmark("CheckCRCFile_vs_read_zlib", BM_CheckCRCFile)->Iterations(few)->UseManualTime();
  RegisterBenchmark("RecordChecksum_Record_vs_ByteLoop", BM_RecordChecksum_Record)->Iterations(many)->UseManualTime();
  RegisterBenchmark("RecordChecksum_Memory_vs_memchr", BM_RecordChecksum_Memory)->Iterations(few)->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, RegisterAll); }
