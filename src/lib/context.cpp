/*
 * Assembles the application context from compiled-in constants and tables, and runs such a
 * generator on a thread whose stack size the caller picks. The caller blocks until that thread
 * ends, so the two threads can share one job on the caller's stack without a lock. Failures come
 * back in two kinds: the thread did not start, or the generator failed or threw.
 */
#include "lib/context.hpp"

#include <pthread.h>

#include <cstring>
#include <iterator>

#include "lib/security.hpp"
#include "web_assets/web_assets.hpp"

namespace velto::app_context {

std::expected<Context, std::string> generate() {
  Context c;
  c.version = kPackageVersion;
  c.security_policy = app::content_security_policy();
  c.authority = app::command_authority();
  c.plugin_scopes = app::plugin_scopes();
  c.updater.endpoints = {kUpdateEndpoint};
  c.updater.pubkey = kUpdatePublicKey;
  c.window_icon = {kWindowIconSize, kWindowIconSize,
                   std::vector<std::uint8_t>(std::begin(kWindowIconRgba), std::end(kWindowIconRgba))};
  c.assets = web_assets::asset_table();
  return c;
}

}  // namespace velto::app_context

namespace velto::app {

namespace {
struct Job {
  const ContextGenerator* generate;
  std::expected<app_context::Context, std::string> result = std::unexpected(std::string("not run"));
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // An exception leaving a pthread start routine would end the process, so each one becomes an
  // error result here.
  try {
    job->result = (*job->generate)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}
}  // namespace

std::expected<app_context::Context, ContextThreadError> build_context_on_thread(
    const ContextGenerator& generate, std::size_t stack_bytes) {
  Job job{&generate};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The pthread calls return the error number instead of setting errno, so rc carries the first
  // failure and can go straight to strerror.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(ContextThreadError{true, std::strerror(rc)});
  pthread_setname_np(thread, "velto-context");
  // The context build is the program's own code with no waits of its own;
  // the thread always ends.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextThreadError{false, job.result.error()});
  return std::move(*job.result);
}

}  // namespace velto::app
