/*
 * Turns the id of a chosen tray item into an action on the running program. Whole ids are compared
 * first; the model and language items come last and carry their value behind a prefix. A model
 * switch runs on a thread of its own, while the other actions run on the caller's thread. Services
 * are looked up in the shared state at the moment of the click, and a missing one ends the action
 * instead of stopping the program.
 */
#include "lib/tray_menu.hpp"

#include <thread>

#include "clipboard/services.hpp"
#include "lib/commands.hpp"
#include "lib/lazy.hpp"
#include "logging/log.hpp"
#include "main_window/main_window.hpp"
#include "managers/history/manager.hpp"
#include "managers/model/selection.hpp"
#include "managers/transcription/manager.hpp"
#include "settings/settings.hpp"
#include "shortcut/settings_commands.hpp"
#include "signal_handle/signal_handle.hpp"
#include "text/text_util.hpp"
#include "tray/tray_state.hpp"

namespace velto::app {
namespace {

constexpr std::string_view kTarget = "velto_app_lib";
// The part of the id behind the prefix is the value: this prefix has 13 characters, so
// "model_select:abc" gives substr(13), which is "abc".
constexpr std::string_view kModelPrefix = "model_select:";
constexpr std::string_view kLanguagePrefix = "language_select:";

void sync_tray(const platform::shell::AppHandle& app) {
  if (auto tray = app.try_state<tray::TrayController>()) tray->sync();
}

// The body of the model-switch thread: selects, stores and loads the model
// as the settings page does (with its refusals and its notice when the load
// fails); the tray then shows the real selection.
void switch_model_from_menu(const platform::shell::AppHandle& app, const std::string& model) {
  if (auto r = models::set_active_model(model_deps(app).selection, model); r) {
    log::info(kTarget, "Model switched to {} via tray.", model);
  } else {
    log::error(kTarget, "Failed to switch model via tray: {}", r.error());
  }
  // Runs after a refused or failed switch as well, so the tray is brought up to date in both
  // cases.
  sync_tray(app);
}

// Unloads only when a model is loaded and no file job is active; each refusal is logged and leaves
// the model alone.
void unload_model(const platform::shell::AppHandle& app) {
  auto tm = app.try_state<transcription::TranscriptionManager>();
  if (!tm || !tm->loaded_model_info()) {
    log::warn(kTarget, "No model is currently loaded.");
    return;
  }
  if (tm->file_jobs_active()) {
    log::warn(kTarget, "The model can't change while a file is transcribing");
    return;
  }
  tm->unload_for_tray();
  log::info(kTarget, "Model unloaded via tray.");
}

}  // namespace

void copy_last_transcript(const platform::shell::AppHandle& app) {
  auto history = app.try_state<history::HistoryManager>();
  if (!history) {
    log::error(kTarget, "Failed to fetch last completed transcription entry: the history is not available");
    return;
  }
  auto entry = history->get_latest_completed_entry();
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a completed entry exists. The outer test must come first, because the value may not be read
  // from a failed result.
  if (!entry) {
    log::error(kTarget, "Failed to fetch last completed transcription entry: {}", entry.error());
    return;
  }
  if (!*entry) {
    log::warn(kTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  // A post-processed text that is present wins even when it is blank; the copy is then skipped,
  // without falling back to the transcription. Trimming serves the test only, and the clipboard
  // gets the text with its outer spaces.
  const std::string& text = (*entry)->post_processed_text ? *(*entry)->post_processed_text : (*entry)->transcription_text;
  if (text_util::trim(text).empty()) {
    log::warn(kTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  auto services = app.try_state<clipboard::DeliveryServices>();
  if (!services || !services->clipboard) {
    log::error(kTarget, "Failed to copy last transcript to clipboard: the clipboard is not available");
    return;
  }
  if (auto w = services->clipboard->write_text(text); !w) {
    log::error(kTarget, "Failed to copy last transcript to clipboard: {}", w.error());
    return;
  }
  log::info(kTarget, "Copied last transcript to clipboard via tray.");
}

void handle_tray_menu_event(const platform::shell::AppHandle& app, std::string_view id) {
  if (id == "quit") {
    app.shell().request_exit(0);
  } else if (id == "notice" || id == "settings" || id == "secure_input_warning") {
    show_main_window(app);
  } else if (id == "cancel") {
    signal_handle::cancel_current_operation(app);
  } else if (id == "copy_last_transcript") {
    copy_last_transcript(app);
  } else if (id == "unload_model") {
    unload_model(app);
    sync_tray(app);
  } else if (id == "check_updates") {
    // Checked again at the click, before the window is shown, so with update checks off the item
    // has no effect.
    if (!settings::get_settings().update_checks_enabled || updater_disabled_by_env()) return;
    show_main_window(app);
    app.emit("check-for-updates", "null");
  } else if (id.starts_with(kModelPrefix)) {
    std::string model(id.substr(kModelPrefix.size()));
    // Choosing the model that is already selected ends here, before a thread is started.
    if (model == settings::get_settings().selected_model) return;
    // The thread owns its copy of the model id, since the id view need not outlive this call. It
    // is detached, so the menu handler does not wait for the model to load.
    std::thread([app, model = std::move(model)] { switch_model_from_menu(app, model); }).detach();
  } else if (id.starts_with(kLanguagePrefix)) {
    const std::string code(id.substr(kLanguagePrefix.size()));
    // A refused language is logged and returns early, so the tray is synced only after a
    // successful change.
    if (auto r = shortcut::change_selected_language_setting(app, code); !r) {
      log::error(kTarget, "Failed to switch language via tray: {}", r.error());
      return;
    }
    log::info(kTarget, "Language switched to {} via tray.", code);
    if (auto tray = app.try_state<tray::TrayController>()) tray->sync_after_menu();
  }
}

}  // namespace velto::app
