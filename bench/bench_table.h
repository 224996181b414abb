// What the benchmark programs share: the size switch, fast test data, timing against a baseline
// in the same run, and the rows of bench/run.sh's table.
//
// Every program takes, besides Google Benchmark's own flags:
//   --tiny          small inputs and one iteration, so CI can run it in seconds
//   --table=FILE    appends its rows to FILE (else prints them after the benchmarks)
// A row is one line: TABLE <tab> row <tab> baseline <tab> measured <tab> ratio <tab> goal <tab> verdict
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline bool& TinyFlag() {
  static bool tiny = false;
  return tiny;
}
inline bool Tiny() { return TinyFlag(); }
// The full figure, or the small one with --tiny.
template <class T>
T Size(T full, T tiny) {
  return Tiny() ? tiny : full;
}

// Bytes that no compressor or branch predictor can guess, made at memory speed.
inline void FillRandom(uint8_t* p, size_t n, uint64_t seed = 1) {
  uint64_t s = seed;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(p, &z, 8);
  }
  for (; n > 0; --n) *p++ = uint8_t(s >> (8 * n));
}
inline std::vector<uint8_t> Random(size_t n, uint64_t seed = 1) {
  std::vector<uint8_t> b(n);
  FillRandom(b.data(), n, seed);
  return b;
}

// A fresh folder under /tmp, removed with everything in it at the end of the scope; empty
// path when none could be made.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char templ[] = "/tmp/tesk-bench-XXXXXX";
    if (::mkdtemp(templ) != nullptr) path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char* f, ...) {
  char b[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

struct Row {
  std::string name;      // what is measured
  std::string baseline;  // against what
  std::string measured;  // our figure and the baseline's
  std::string ratio;     // the comparison the goal is about
  std::string goal;
  const char* verdict;   // "met", "MISSED", or "pending"
};

inline std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}
// A benchmark that runs again replaces its row.
inline void SetRow(Row r) {
  for (auto& old : Rows())
    if (old.name == r.name) {
      old = std::move(r);
      return;
    }
  Rows().push_back(std::move(r));
}
inline const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// A benchmark that could not measure: the program then exits non-zero.
inline bool& Failed() {
  static bool failed = false;
  return failed;
}
inline void Skip(benchmark::State& state, const char* why) {
  Failed() = true;
  state.SkipWithError(why);
}

// Ours and the baseline alternately in every iteration, so both see the same machine. Returns
// the summed seconds of each; the iteration time Google Benchmark shows is ours.
struct Pair {
  double ours = 0, base = 0;
  double Speed() const { return ours > 0 ? base / ours : 0; }  // > 1: ours is faster
};
template <class Ours, class Base>
Pair Compare(benchmark::State& state, Ours ours, Base base) {
  Pair p;
  for (auto _ : state) {
    const auto a = Clock::now();
    ours();
    const auto b = Clock::now();
    base();
    const auto c = Clock::now();
    p.ours += Seconds(a, b);
    p.base += Seconds(b, c);
    state.SetIterationTime(Seconds(a, b));
  }
  return p;
}

// Each side's time of every iteration, for rows that take the median: on a shared machine an
// iteration that another process slowed then moves neither side's figure.
struct Runs {
  std::vector<double> ours, base;
  void Add(double o, double b) {
    ours.push_back(o);
    base.push_back(b);
  }
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  // As if every iteration had taken the median time, so SpeedRow's figures read the same.
  Pair AsPair() const {
    const double n = double(ours.size());
    return {Median(ours) * n, Median(base) * n};
  }
};

// Speed row: ratio = baseline time / our time, goal "≥ g×".
inline void SpeedRow(benchmark::State& state, const std::string& name, const std::string& baseline,
                     const Pair& p, size_t bytes, double goal) {
  const double n = double(state.iterations());
  const double mbOurs = double(bytes) * n / p.ours / 1e6, mbBase = double(bytes) * n / p.base / 1e6;
  state.counters["speed_x"] = p.Speed();
  SetRow({name, baseline,
          bytes != 0 ? Fmt("%.0f vs %.0f MB/s", mbOurs, mbBase)
                     : Fmt("%.1f vs %.1f ms", p.ours * 1e3 / n, p.base * 1e3 / n),
          Fmt("%.2fx", p.Speed()), Fmt(">= %.1fx", goal), Verdict(p.Speed() >= goal)});
}

// Strips our own flags, registers the benchmarks, runs them, and writes the rows.
inline int Main(int argc, char** argv, void (*registerAll)()) {
  std::string table;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiny") == 0) TinyFlag() = true;
    else if (std::strncmp(argv[i], "--table=", 8) == 0) table = argv[i] + 8;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FILE* out = table.empty() ? stdout : std::fopen(table.c_str(), "a");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", table.c_str());
    return 1;
  }
  for (const Row& r : Rows())
    std::fprintf(out, "TABLE\t%s\t%s\t%s\t%s\t%s\t%s\n", r.name.c_str(), r.baseline.c_str(), r.measured.c_str(),
                 r.ratio.c_str(), r.goal.c_str(), r.verdict);
  if (out != stdout) std::fclose(out);
  return Failed() ? 1 : 0;
}

}  // namespace bench
