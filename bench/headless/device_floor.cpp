// The least a device listing can cost beyond starting the program: a fresh
// engine worker (the built `velto` in its worker role) started and asked for
// its compute devices, as the engine supervisor does, N times; prints the
// median and the fastest, in ms.
// Usage: velto_device_floor VELTO [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_supervisor/supervisor/supervisor.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velto_device_floor VELTO [N]\n");
    return 2;
  }
  const int n = argc > 2 ? std::stoi(argv[2]) : 11;
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    velto::engine_supervisor::SupervisorConfig config;
    config.worker.executable = argv[1];
    const auto t0 = std::chrono::steady_clock::now();
    auto supervisor = velto::engine_supervisor::EngineSupervisor::spawn_engine_thread(config);
    const auto devices = supervisor->list_devices();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!devices) {
      std::fprintf(stderr, "the worker listed no devices\n");
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("worker_start_and_device_list_ms median %.1f min %.1f runs %d\n", ms[ms.size() / 2], ms.front(), n);
  return 0;
}
