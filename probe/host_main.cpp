// platform_probe FOLDER: the probe on the simulator, its file system in FOLDER (made when missing),
// searches sorted as Wine gives them.
#include <cstdio>

#include "probe/probe.h"
#include "sim/sim.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: platform_probe FOLDER\n");
    return 2;
  }
  sim::DeviceConfig config;
  config.order = sim::Order::Sorted;
  sim::Device device(config, argv[1]);
  sim::ScopedInstall installed(device);
  RunPlatformProbe([](const char* text) { std::printf("%s\n", text); });
  return 0;
}
