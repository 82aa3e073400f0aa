// A test-only entry that runs the worker as the program's entry does when its
// first argument is "--transcribe-worker".
#include <cstring>

#include "engine_supervisor/worker/worker_main.hpp"
#include "utils/memory.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--transcribe-worker") != 0) return 2;
  velto::utils::tune_allocator_for_sample_blocks();
  return velto::worker::run_worker(argc, argv);
}
