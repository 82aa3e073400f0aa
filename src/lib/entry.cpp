/*
 * Picks the process's role: the Vulkan layer variable is set first so that both roles see it, then
 * a worker launch gets its raw arguments and any other is parsed and run.
 */
#include <string>
#include <vector>

#include "engine_supervisor/worker/worker_main.hpp"
#include "lib/app.hpp"

namespace velto::app {

int main(int argc, char** argv) {
  apply_vulkan_layer_policy();
  std::vector<std::string> args(argv, argv + argc);
  if (is_transcribe_worker_mode(args)) return worker::run_worker(argc, argv);
  cli::CliArgs parsed = cli::CliArgs::parse(argc, argv);
  run(std::move(parsed), std::move(args));
}

int process_entry(int argc, char** argv) { return app::main(argc, argv); }

}  // namespace velto::app
