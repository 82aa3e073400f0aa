// A stand-in application: starts an engine supervisor, loads a model (which
// starts a worker), says so on standard output and then waits to be killed.
//   supervisor-app-helper WORKER_EXECUTABLE MODEL_PATH
#include <unistd.h>

#include <cstdio>

#include "engine_supervisor/supervisor/supervisor.hpp"

int main(int argc, char** argv) {
  using namespace velto::engine_supervisor;
  if (argc != 3) return 2;
  SupervisorConfig c;
  c.worker.executable = argv[1];
  auto sup = EngineSupervisor::spawn_engine_thread(c);
  ModelRequest r;
  r.path = argv[2];
  auto loaded = sup->request_load(r);
  std::printf("%s\n", loaded ? "loaded" : loaded.error().text.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
