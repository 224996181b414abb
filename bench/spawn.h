// A whole command run as a person would, for the benchmarks that time processes: its wall and
// CPU time and peak memory, from wait4(2).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_table.h"

namespace bench {

struct Process {
  bool ok = false;           // it ran and exited 0
  double wall = 0, cpu = 0;  // seconds
  double peakMB = 0;         // resident set, 10^6 bytes
};

// Runs argv[0] with its output thrown away.
inline Process Spawn(const std::vector<std::string>& args) {
  Process r;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawn, not fork: the copy of this process's page tables is the harness's cost, which
  // would land on both sides and hide the small one.
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const auto a = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage use{};
  if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid) return r;
  r.wall = Seconds(a, Clock::now());
  r.cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
  r.peakMB = double(use.ru_maxrss) * 1024.0 / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace bench
