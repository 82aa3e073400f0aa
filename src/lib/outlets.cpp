/*
 * Carries a dictation's results to the rest of the program and shows its progress. AppOutlets does
 * the work on the text and the recording, while AppSurface drives what the user sees and hears.
 * The overlay, the tray, the notice store and auto-learn are looked up in the shared state at the
 * moment of use, so a call made while one of them is absent does less or nothing instead of
 * failing. Notices are filed under a source, and that source decides which later event takes them
 * away again.
 */
#include "lib/outlets.hpp"

#include "actions/post_process.hpp"
#include "actions/wiring/manager_adapter.hpp"
#include "actions/wiring/forwarding.hpp"
#include "audio_feedback/audio_feedback.hpp"
#include "auto_learn/auto_learn.hpp"
#include "lib/improvement_wiring.hpp"
#include "clipboard/clipboard.hpp"
#include "ipc/events/shell_events.hpp"
#include "json/wire_enums.hpp"
#include "notices/notice_store.hpp"
#include "overlay/overlay.hpp"
#include "shortcut/shortcut.hpp"
#include "tray/tray_state.hpp"
#include "logging/log.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/tidy.hpp"
#include "quib_sync/stats.hpp"

namespace velto::app {

namespace {
constexpr std::string_view kTarget = "velto_app_lib::actions";

// A dictation's notice as the notice store and the overlay keep it.
std::optional<notices::Notice> dictation_notice(const actions::Notice& n) {
  // The two notice enums are matched by wire name, not by number, so their values may differ. A
  // name the store's enum does not know gives no notice, and the callers then skip the overlay or
  // the store.
  auto code = json::from_wire_name<NoticeCode>(actions::notice_code_name(n.code));
  if (!code) return std::nullopt;
  return notices::make_notice(*code, NoticeSource::Dictation, n.detail);
}
}

void AppOutlets::record_dictation(std::uint64_t samples, const std::string& text, bool ai_used) {
  quib_stats::record_dictation(app_, samples, text, ai_used);
}

void raise_dictation_model_notice(const platform::shell::AppHandle& app, const std::string& message) {
  const auto n = notices::make_notice(NoticeCode::ModelLoadFailed, NoticeSource::Dictation, message);
  // While a recording is on screen the overlay is left alone, and the message then reaches the
  // user through the store only.
  if (auto o = app.try_state<overlay::Overlay>(); o && !o->recording_overlay_active()) o->show_notice(n);
  if (auto store = app.try_state<notices::NoticeStore>()) store->raise(n);
}

void raise_model_switch_notice(const platform::shell::AppHandle& app, const std::string& message) {
  // The Model source keeps this notice apart from a dictation's own: notices_dismiss_dictation()
  // names only the Dictation source, so this one waits for dismiss_model_notices().
  if (auto store = app.try_state<notices::NoticeStore>())
    store->raise(notices::make_notice(NoticeCode::ModelLoadFailed, NoticeSource::Model, message));
}

void dismiss_model_notices(const platform::shell::AppHandle& app) {
  auto store = app.try_state<notices::NoticeStore>();
  if (!store) return;
  // Four dismissals, two codes under each of two sources. A dictation's notices with other codes
  // are not touched, since a loaded model does not settle them.
  for (auto source : {NoticeSource::Dictation, NoticeSource::Model})
    for (auto code : {NoticeCode::ModelLoadFailed, NoticeCode::NoModelSelected}) store->dismiss(source, code);
}

std::filesystem::path AppOutlets::recordings_dir() {
  auto dir = portable::app_data_dir(app_);
  // With no data folder the path is relative and so depends on the working directory of the
  // process.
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
    // The lambda holds its own copy of the learner's handle and reads the corrections when
    // post-processing asks for them, not here. Without auto-learn the member stays unset.
    deps.known_corrections = [learner] { return learner->load_known_corrections(); };
  }
  deps.cloud_tidy = quib_cloud::cloud_tidy();
  return actions::post_process_timeout(deps, text, requested, app);
}

void AppOutlets::capture_improvement_sample(const actions::ImprovementSample& sample,
                                            const actions::FocusedApp& app) {
  // The `app::` prefix is needed: inside this method the bare name finds the member itself, which
  // hides the free function. The parameter `app` does not get in the way, because a name before
  // `::` is looked up only among namespaces and types.
  app::capture_improvement_sample(app_, sample, app);
}

std::optional<actions::NoticeCode> AppOutlets::take_pending_ai_notice() { return quib_cloud::take_pending_notice(); }

void AppOutlets::emit_dictation_result(const std::string& raw, const std::string& final_text, bool ai_used,
                                       bool ai_failed) {
  const ipc::TypedEmitter emit = ipc::app_emitter(app_);
  // The method returns nothing, so a failed emission is logged and the dictation goes on without
  // the pages hearing of it.
  if (auto r = emit(ipc::QuibDictationResult{raw, final_text, ai_used, ai_failed}); !r)
    log::warn("velto_app_lib::quib_events", "Failed to emit dictation result: {}", r.error());
}

void AppOutlets::start_auto_learn(const std::string& delivered_text) {
  if (auto learner = app_.try_state<auto_learn::AutoLearn>()) learner->start_monitor(delivered_text);
}

void AppOutlets::advance_auto_learn_watch() {
  if (auto learner = app_.try_state<auto_learn::AutoLearn>()) learner->advance_watch();
}

actions::PasteResult AppOutlets::paste(const std::string& text) {
  // A delivery placed in the shared state (tests) takes the text instead.
  if (auto delivery = app_.try_state<TextDelivery>(); delivery && delivery->deliver) return delivery->deliver(text);
  // Also reached when a TextDelivery is present but its function is empty, since calling an empty
  // std::function throws.
  return clipboard::paste(text, app_);
}

// The order matters: `app_` is copied from the parameter before the parameter is moved into the
// event surface. The class declares `app_` before `events_`, and members are initialized in that
// order, so swapping the declarations would copy from a moved-from handle.
AppSurface::AppSurface(platform::shell::AppHandle app)
    : app_(app), events_(std::make_shared<actions::wiring::ShellEventSurface>(std::move(app))) {}

// ---- The recording overlay ----

void AppSurface::overlay_show_recording(std::string_view state) {
  events_->overlay_show_recording(state);
  if (auto o = app_.try_state<overlay::Overlay>()) o->show_recording(state);
}

void AppSurface::overlay_show_notice(const actions::Notice& n) {
  // The event surface gets every notice as it came. The overlay gets only those that
  // dictation_notice() can translate.
  events_->overlay_show_notice(n);
  auto o = app_.try_state<overlay::Overlay>();
  auto notice = dictation_notice(n);
  if (o && notice) o->show_notice(*notice);
}

void AppSurface::overlay_signal_ready() {
  if (auto o = app_.try_state<overlay::Overlay>()) o->signal_recording_ready();
}

void AppSurface::overlay_hide() {
  if (auto o = app_.try_state<overlay::Overlay>()) o->hide();
}

bool AppSurface::overlay_showing_dictation() {
  auto o = app_.try_state<overlay::Overlay>();
  return o && o->recording_overlay_active();
}

// ----

void AppSurface::tray_sync(actions::TrayState state) {
  auto tray = app_.try_state<tray::TrayController>();
  if (!tray) return;
  // There is no default case, so a compiler with switch warnings on points out a TrayState value
  // added later.
  switch (state) {
    case actions::TrayState::Idle: tray->sync_after_action(tray::TrayActivity::Idle); break;
    case actions::TrayState::Recording: tray->sync_after_action(tray::TrayActivity::Recording); break;
    case actions::TrayState::Transcribing: tray->sync_after_action(tray::TrayActivity::Transcribing); break;
  }
}

void AppSurface::notice_raise(const actions::Notice& n) {
  events_->notice_raise(n);
  auto store = app_.try_state<notices::NoticeStore>();
  auto notice = dictation_notice(n);
  if (store && notice) store->raise(*notice);
}

void AppSurface::notices_dismiss_dictation() {
  if (auto store = app_.try_state<notices::NoticeStore>()) store->dismiss(NoticeSource::Dictation);
}

void AppSurface::play_sound(actions::Sound sound, bool blocking) {
  // Any sound other than Start plays as Stop, so a new kind of sound needs its own case here.
  const auto type = sound == actions::Sound::Start ? audio_feedback::SoundType::Start : audio_feedback::SoundType::Stop;
  if (blocking) {
    audio_feedback::play_feedback_sound_blocking(app_, type);
  } else {
    audio_feedback::play_feedback_sound(app_, type);
  }
}

void AppSurface::set_cancel_shortcut_wanted(bool wanted) { shortcut::set_cancel_shortcut_wanted(app_, wanted); }

}  // namespace velto::app
