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
#include "managers/transcription/manager.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

namespace velto::test {

// No speech engine: loads fail, no compute devices are listed. The pages
// ask the transcription manager for the accelerators on their own.
class NoSpeechEngine final : public transcription::EnginePort {
 public:
  std::expected<engine::LoadedInfo, transcription::EngineFailure> request_load(engine_supervisor::ModelRequest) override {
    return std::unexpected(transcription::EngineFailure::failed("no speech engine in this shell"));
  }
  std::optional<std::future<void>> request_unload() override { return std::nullopt; }
  std::expected<engine::Transcript, transcription::EngineFailure> request_transcribe(std::uint64_t, std::vector<float>,
                                                                                     engine::RunOptions) override {
    return std::unexpected(transcription::EngineFailure::failed("no speech engine in this shell"));
  }
  std::uint64_t cancel_epoch() const override { return 0; }
  std::optional<engine::LoadedInfo> loaded_info() const override { return std::nullopt; }
  std::optional<std::vector<engine::DeviceInfo>> list_devices() override { return std::vector<engine::DeviceInfo>{}; }
};

struct PageShell {
  std::shared_ptr<platform::shell::GtkShell> shell;
  std::shared_ptr<commands::Dispatcher> dispatcher;  // the router holds it weakly
};

// The shell on the current desktop, with the program's embedded pages and
// command router, an empty model registry in `home` (the main page
// lists the models when it starts) and a transcription manager without a
// speech engine. The program's folders and the web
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
  transcription::TranscriptionDeps speech;
  speech.engine = std::make_shared<NoSpeechEngine>();
  speech.models = *registry;
  speech.emit = [](std::string_view, const std::string&) {};
  out.shell->state().manage(transcription::TranscriptionManager::create(std::move(speech)));
  return out;
}

}  // namespace velto::test
