// The worker entry for the dictation tests: what the program's entry runs
// when its first argument is "--transcribe-worker".
#include <cstring>

#include "engine_supervisor/worker/worker_main.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--transcribe-worker") != 0) return 2;
  return velto::worker::run_worker(argc, argv);
}
