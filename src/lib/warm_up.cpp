#include "lib/warm_up.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "llm_client/llm_client.hpp"
#include "logging/log.hpp"
#include "managers/transcription/manager.hpp"

namespace velto::app {

void warm_up_thread_body(const platform::shell::AppHandle& app) {
  llm_client::warm_up_http_client();
  auto& manager = app.state_of<transcription::TranscriptionManager>();
  manager.gpu_policy_at_start();
  (void)manager.available_accelerators();
}

void start_warm_up_thread(platform::shell::AppHandle app) {
  try {
    std::thread([app = std::move(app)] {
      pthread_setname_np(pthread_self(), "warm-up");
      warm_up_thread_body(app);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("velto_app_lib", "Failed to start the warm-up thread: {}", e.what());
  }
}

}  // namespace velto::app
