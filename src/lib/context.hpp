#pragma once
// The generated application context and the thread that builds it.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace velto::app_context {

struct Context {
  std::string product_name = "Velto";
  std::string identifier = "com.velto.app";
  std::string version;
};

// Builds the context (configuration compiled into the program).
std::expected<Context, std::string> generate();

}  // namespace velto::app_context

namespace velto::app {

inline constexpr std::size_t kContextThreadStack = 8388608;  // 8 MiB

struct ContextThreadError {
  bool spawn_failed = false;  // the thread itself could not be started
  std::string message;
};

using ContextGenerator = std::function<std::expected<app_context::Context, std::string>()>;

// Runs `generate` on a new thread with a `stack_bytes` stack and waits for it.
std::expected<app_context::Context, ContextThreadError> build_context_on_thread(
    const ContextGenerator& generate, std::size_t stack_bytes = kContextThreadStack);

}  // namespace velto::app
