#include "engine_supervisor/worker/worker_main.hpp"

namespace velto::worker {
int run_worker(int, char**) { return 1; }
}
