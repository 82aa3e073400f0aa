// The windowed shell with the program's pages, its command router and its
// model registry, but none of the rest of its set-up: for tests and
// benchmarks that look at the pages in WebKitGTK on a private desktop.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/app.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

namespace velto::test {

struct PageShell {
  std::shared_ptr<platform::shell::GtkShell> shell;
  std::shared_ptr<commands::Dispatcher> dispatcher;  // the router holds it weakly
};

// The shell on the current desktop, with the program's embedded pages and
// command router, and an empty model registry in `home` (the main page
// lists the models when it starts); the pages' calls that need another
// manager are answered that it is missing. The program's folders and the web
// views' settings come from the environment (use_private_home).
inline std::expected<PageShell, std::string> make_page_shell(const std::filesystem::path& home) {
  PageShell out;
  out.shell = platform::shell::GtkShell::create({});
  if (!out.shell) return std::unexpected(std::string("no display"));
  auto context = app_context::generate();
  if (!context) return std::unexpected(std::string("no application context"));
  out.shell->set_asset_server(
      std::make_shared<platform::shell::AssetServer>(context->assets, context->security_policy));
  out.dispatcher = app::make_dispatcher();
  out.shell->set_command_router(app::make_command_router(out.shell, out.dispatcher, *context));
  model::ModelManagerConfig models{.host = {.get_selected_model = [] { return std::string(); },
               .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
               .onboarding_completed = [] { return true; },
               .emit = [](std::string_view, const std::string&) {}}};
  models.app_data_dir = home / "data";
  models.hub_cache.hf_home = home / "hf";
  auto registry = model::ModelManager::create(std::move(models));
  if (!registry) return std::unexpected(registry.error());
  out.shell->state().manage(*registry);
  return out;
}

}  // namespace velto::test
