// A test entry that starts the headless modes as the program does: the worker
// role for "--transcribe-worker", otherwise the options, the log targets, the
// headless shell and the headless set-up inside its event loop.
#include <cstring>
#include <iostream>

#include "cli/cli_args.hpp"
#include "engine_supervisor/worker/worker_main.hpp"
#include "headless/headless.hpp"
#include "logging/log.hpp"
#include "platform/shell/linux/headless_shell.hpp"
#include "portable/portable.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--transcribe-worker") == 0) return velto::worker::run_worker(argc, argv);
  velto::cli::CliArgs args = velto::cli::CliArgs::parse(argc, argv);
  velto::portable::prepare_environment();
  auto shell = std::make_shared<velto::platform::shell::HeadlessShell>();
  velto::platform::shell::AppHandle app(shell);
  velto::log::Config config;
  config.console = true;
  config.console_to_stderr = true;
  config.console_filter = velto::log::EnvFilter::from_env(nullptr);
  if (auto dir = shell->app_log_dir()) config.log_dir = dir->string();
  velto::log::init(std::move(config));
  const int status = shell->run([&] {
    if (auto r = velto::headless::setup(app, args); !r) {
      std::cerr << "error while running velto application: setup failed: " << r.error() << "\n";
      shell->request_exit(1);
    }
  });
  velto::log::shutdown();
  return status;
}
