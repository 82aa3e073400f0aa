#pragma once
// Where a finished dictation goes: the WAV copy in the recordings folder,
// post-processing through the language-model provider or the cloud tidy
// (whose failure leaves its notice kind in the cloud client), auto-learn's watch of
// the field the text went into, and the hand-over of the text to delivery.
// Dictations are saved into the history; delivery wraps these outlets
// (DeliveringOutlets); statistics go to the usage statistics file; improvement samples go to
// the improvement programme; the
// dictation result goes to the pages as a typed event.
//
// Delivery: the text goes into the focused application by the paste method
// of the settings (clipboard::paste); a TextDelivery placed in the shared
// state takes it instead.
//
// Also here: the notices of the model path, and the upload of the custom
// words, which the setting command starts.

#include <functional>
#include <memory>

#include "actions/ports.hpp"
#include "actions/post_process.hpp"
#include "managers/history/manager.hpp"
#include "platform/shell/shell.hpp"
#include "utils/inputs.hpp"

namespace velto::app {

// A model a dictation needed did not load (the dictation's notice): the
// overlay shows it unless a recording is on screen there, then it is raised.
void raise_dictation_model_notice(const platform::shell::AppHandle& app, const std::string& message);
// A dictation's entry was finally not stored after it waited for the
// history database (the dictation's NotSaved notice, with the reason).
void raise_not_saved_notice(const platform::shell::AppHandle& app, const std::string& why);
// The model the user chose (settings page or tray) did not load.
void raise_model_switch_notice(const platform::shell::AppHandle& app, const std::string& message);
// A model loaded: the load-failure and no-model notices of the dictation and
// the model sources go, in that order.
void dismiss_model_notices(const platform::shell::AppHandle& app);

// The post-processing of the running program, for dictations and file
// jobs alike: the corrections auto-learn has learned and the cloud tidy.
actions::PostProcessDeps post_process_deps(const platform::shell::AppHandle& app);

struct TextDelivery {
  std::function<actions::PasteResult(const std::string& text)> deliver;
};

class AppOutlets final : public actions::Outlets {
 public:
  // Dictations are saved into `history`, with the display names of the
  // applications they were spoken into.
  AppOutlets(platform::shell::AppHandle app, utils::Required<std::shared_ptr<history::HistoryManager>> history);

  std::filesystem::path recordings_dir() override;
  std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> samples) override;
  std::expected<void, std::string> verify_wav(const std::filesystem::path& path,
                                              std::uint64_t expected_samples) override;
  std::expected<void, std::string> save_dictation(const actions::HistoryRecord& record) override;
  actions::PostProcessOutput post_process(const std::string& text, bool post_process,
                                          const actions::FocusedApp& app) override;
  actions::PasteResult paste(const std::string& text) override;
  void record_dictation(std::uint64_t samples, const std::string& text, bool ai_used) override;
  void capture_improvement_sample(const actions::ImprovementSample& sample, const actions::FocusedApp& app) override;
  void emit_dictation_result(const std::string& raw, const std::string& final_text, bool ai_used,
                             bool ai_failed) override;
  void start_auto_learn(const std::string& delivered_text) override;
  void advance_auto_learn_watch() override;
  std::optional<actions::NoticeCode> take_pending_ai_notice() override;

 private:
  platform::shell::AppHandle app_;
  std::shared_ptr<history::HistoryManager> history_;
};

// What a dictation shows: the recording overlay (the Overlay in the shared
// state), events through the shell, the tray's activity, the notice store,
// feedback sounds and the cancel shortcut.
class AppSurface final : public actions::Surface {
 public:
  explicit AppSurface(platform::shell::AppHandle app);
  // ---- The recording overlay ----
  void overlay_show_recording(std::string_view state) override;
  void overlay_show_notice(const actions::Notice& notice) override;
  void overlay_signal_ready() override;
  void overlay_hide() override;
  bool overlay_showing_dictation() override;
  // ----
  void tray_sync(actions::TrayState state) override;
  void notice_raise(const actions::Notice& notice) override;
  void notices_dismiss_dictation() override;
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override {
    return events_->emit(event, payload);
  }
  std::expected<void, std::string> emit_event(const actions::DictationEvent& event) override {
    return events_->emit_event(event);
  }
  void play_sound(actions::Sound sound, bool blocking) override;
  void set_cancel_shortcut_wanted(bool wanted) override;

 private:
  platform::shell::AppHandle app_;
  std::shared_ptr<actions::Surface> events_;
};

}  // namespace velto::app
