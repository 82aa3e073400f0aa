#pragma once
// The generated application context and the thread that builds it: the
// program's identity, the pages' security policy, the command authority of
// the windows and the embedded web assets. Built from constants once per
// process, before the event loop.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/assets.hpp"
#include "platform/shell/ipc.hpp"
#include "platform/shell/shell.hpp"
#include "plugins/scope.hpp"
#include "updater/updater.hpp"

namespace velto::app_context {

// The default window icon: 32 x 32 RGBA pixels, drawn at build time.
inline constexpr int kWindowIconSize = 32;
extern const std::uint8_t kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];

// The product's name: the title of its windows and message boxes, its
// autostart entry's name and the app plugin's name.
inline constexpr std::string_view kProductName = "Quibquibquib";

struct Context {
  std::string product_name{kProductName};
  std::string identifier{platform::shell::kAppIdentifier};
  std::string version;  // the package version
  std::string description = "Velto";
  platform::shell::ContentSecurityPolicy security_policy;
  platform::shell::CommandAuthority authority;
  // The plugins' global scopes (file system, opener).
  plugins::GlobalScopes plugin_scopes;
  // The updater's settings: its endpoint and the key update signatures are
  // checked against.
  updater::Config updater;
  // The icon of every window.
  platform::shell::WindowIcon window_icon;
  platform::shell::AssetTable assets;
};

inline constexpr const char* kPackageVersion = "0.3.0";

// Where updates are looked for, and the minisign public key (Base64 of the
// key text) their manifests and packages must be signed with.
inline constexpr const char* kUpdateEndpoint = "https://updates.velto.invalid/latest.json";
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjlGNTk4MkVGQzlGNjYzMgpSV1F5WnAvOExwajErUXZqR0xCN2hV"
    "Q1EyOFdETWFxZ08wVi9jd2tlRHFiaEwvT2oyT0pNRE8zNwo=";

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
