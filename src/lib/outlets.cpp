#include "lib/outlets.hpp"

#include "actions/post_process.hpp"
#include "actions/wiring/manager_adapter.hpp"
#include "auto_learn/auto_learn.hpp"
#include "logging/log.hpp"
#include "portable/portable.hpp"

namespace velto::app {

namespace {
constexpr std::string_view kTarget = "velto_app_lib::actions";
}

std::filesystem::path AppOutlets::recordings_dir() {
  auto dir = portable::app_data_dir(app_);
  return dir ? *dir / "recordings" : std::filesystem::path("recordings");
}

std::expected<void, std::string> AppOutlets::write_wav(const std::filesystem::path& path,
                                                       std::span<const float> samples) {
  return actions::wiring::write_recording_wav(path, samples);
}

std::expected<void, std::string> AppOutlets::verify_wav(const std::filesystem::path& path,
                                                        std::uint64_t expected_samples) {
  return actions::wiring::verify_recording_wav(path, expected_samples);
}

std::expected<void, std::string> AppOutlets::save_dictation(const actions::HistoryRecord& record) {
  log::debug(kTarget, "History is not part of this build; {} not recorded", record.file_name);
  return {};
}

actions::PostProcessOutput AppOutlets::post_process(const std::string& text, bool requested,
                                                    const actions::FocusedApp& app) {
  actions::PostProcessDeps deps;
  if (auto learner = app_.try_state<auto_learn::AutoLearn>()) {
    deps.known_corrections = [learner] { return learner->load_known_corrections(); };
  }
  return actions::post_process_timeout(deps, text, requested, app);
}

void AppOutlets::start_auto_learn(const std::string& delivered_text) {
  if (auto learner = app_.try_state<auto_learn::AutoLearn>()) learner->start_monitor(delivered_text);
}

void AppOutlets::advance_auto_learn_watch() {
  if (auto learner = app_.try_state<auto_learn::AutoLearn>()) learner->advance_watch();
}

actions::PasteResult AppOutlets::paste(const std::string& text) {
  if (auto delivery = app_.try_state<TextDelivery>(); delivery && delivery->deliver) return delivery->deliver(text);
  log::info(kTarget, "Transcript handed to delivery ({} bytes); no delivery backend in this build", text.size());
  return false;
}

}  // namespace velto::app
