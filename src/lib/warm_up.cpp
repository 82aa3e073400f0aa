/*
 * Runs the start-up work on a thread whose owner can end it in bounded time. Thread and owner
 * share a small done record: the thread sets its flag after the work, and the owner waits for that
 * flag before joining, because a join by itself has no time limit.
 */
#include "lib/warm_up.hpp"

#include <pthread.h>

#include <system_error>

#include "llm_client/llm_client.hpp"
#include "logging/log.hpp"
#include "managers/transcription/manager.hpp"

namespace velto::app {

namespace {

void warm_up(transcription::TranscriptionManager& manager) {
  llm_client::warm_up_http_client();
  manager.gpu_policy_at_start();
  (void)manager.available_accelerators();
}

}  // namespace

void warm_up_thread_body(const platform::shell::AppHandle& app) {
  warm_up(app.state_of<transcription::TranscriptionManager>());
}

WarmUp::WarmUp(std::shared_ptr<transcription::TranscriptionManager> manager) {
  try {
    // The lambda holds its own reference to the done record, so a thread left running can still
    // signal after the WarmUp object is destroyed.
    thread_ = std::thread([manager = std::move(manager), done = done_] {
      pthread_setname_np(pthread_self(), "warm-up");
      warm_up(*manager);
      {
        std::lock_guard<std::mutex> g(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    log::warn("velto_app_lib", "Failed to start the warm-up thread: {}", e.what());
  }
}

WarmUp::~WarmUp() { finish(kWarmUpExitBound); }

bool WarmUp::finish(std::chrono::milliseconds bound) {
  // Makes a second call harmless: the destructor after an explicit finish finds nothing to join
  // and returns the earlier outcome, which is false for a detached or unstarted thread.
  if (!thread_.joinable()) return finished_;
  bool ended = false;
  {
    std::unique_lock<std::mutex> g(done_->mu);
    ended = done_->cv.wait_for(g, bound, [&] { return done_->done; });
  }
  if (ended) {
    thread_.join();
    finished_ = true;
    return true;
  }
  log::warn("velto_app_lib", "The warm-up thread did not end within {:.1f} s; it is left running",
            std::chrono::duration<double>(bound).count());
  thread_.detach();
  return false;
}

void start_warm_up_thread(platform::shell::AppHandle app) {
  auto manager = app.try_state<transcription::TranscriptionManager>();
  if (!manager) (void)app.state_of<transcription::TranscriptionManager>();  // stops with the set-up fault
  auto owner = std::make_shared<WarmUp>(std::move(manager));
  if (owner->started()) app.state().manage(std::move(owner));
}

void finish_warm_up(const platform::shell::AppHandle& app) {
  if (auto owner = app.try_state<WarmUp>()) owner->finish(kWarmUpExitBound);
}

}  // namespace velto::app
