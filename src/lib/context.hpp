#pragma once
// The generated application context and the thread that builds it: the
// program's identity, the pages' security policy, the command authority of
// the windows and the embedded web assets. Built from constants once per
// process, before the event loop.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "platform/shell/assets.hpp"
#include "platform/shell/ipc.hpp"

namespace velto::app_context {

struct Context {
  std::string product_name = "Quibquibquib";
  std::string identifier = "com.velto.app";
  std::string version;  // the package version
  std::string description = "Velto";
  platform::shell::ContentSecurityPolicy security_policy;
  platform::shell::CommandAuthority authority;
  platform::shell::AssetTable assets;
};

inline constexpr const char* kPackageVersion = "0.3.0";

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
