// The windowed shell with the program's pages, its command router and its
// model registry, but none of the rest of its set-up: for tests and
// benchmarks that look at the pages in WebKitGTK on a private desktop.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lib/app.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

namespace velto::test {

// HOME and the XDG folders in `home`, and the web views' settings for a
// desktop without GPU nor accessibility bus.
inline void use_page_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

struct PageShell {
  std::shared_ptr<platform::shell::GtkShell> shell;
  std::shared_ptr<commands::Dispatcher> dispatcher;  // the router holds it weakly
};

// The shell on the current desktop, with the program's embedded pages and
// command router, and an empty model registry in `home` (the main page
// lists the models when it starts). `before_router` may add commands to
// the dispatcher first.
inline std::expected<PageShell, std::string> make_page_shell(
    const std::filesystem::path& home, const std::function<void(commands::Dispatcher&)>& before_router = {}) {
  PageShell out;
  out.shell = platform::shell::GtkShell::create({});
  if (!out.shell) return std::unexpected(std::string("no display"));
  auto context = app_context::generate();
  if (!context) return std::unexpected(std::string("no application context"));
  out.shell->set_asset_server(
      std::make_shared<platform::shell::AssetServer>(context->assets, context->security_policy));
  out.dispatcher = app::make_dispatcher();
  if (before_router) before_router(*out.dispatcher);
  out.shell->set_command_router(app::make_command_router(out.shell, out.dispatcher, *context));
  model::ModelManagerConfig models;
  models.app_data_dir = home / "data";
  models.hub_cache.hf_home = home / "hf";
  models.host.get_selected_model = [] { return std::string(); };
  models.host.set_selected_model = [](const std::string&) {};
  models.host.onboarding_completed = [] { return true; };
  models.host.emit = [](std::string_view, const std::string&) {};
  auto registry = model::ModelManager::create(std::move(models));
  if (!registry) return std::unexpected(registry.error());
  out.shell->state().manage(*registry);
  return out;
}

}  // namespace velto::test
