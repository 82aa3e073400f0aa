/*
 * Carries out the commands that change stored settings. A typical command checks or converts its
 * input, saves through settings::update, and after a successful save tells the rest of the app
 * through optional hooks or an event. An unknown enumeration name becomes a default with a
 * warning, while a text or list over its limit is refused before anything is written. Changes that
 * depend on the current record, such as those to providers and prompts, go through checked_update,
 * which tries them on a copy first.
 */
#include "shortcut/settings_commands.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "shortcut/shortcut.hpp"
#include "text/text_util.hpp"
#include "utils/quote.hpp"

namespace velto::shortcut {
namespace {

using settings::AppSettings;

// Loads, checks and changes a copy first; writes only when `change` accepts
// it (and applies it again to the record loaded under the settings mutex).
CommandResult checked_update(const std::function<CommandResult(AppSettings&)>& change) {
  // A refusal on this copy returns before settings::update is called, so a rejected command causes
  // no write.
  AppSettings probe = settings::get_settings();
  if (auto r = change(probe); !r) return r;
  CommandResult result;
  // `change` runs a second time here, so it must be repeatable: it may copy from its captures but
  // not move out of them. The record can differ from the probe if another command saved in
  // between.
  if (auto saved = settings::update([&](AppSettings& s) { result = change(s); }); !saved)
    return std::unexpected(saved.error());
  // The second run's verdict. If a provider vanished after the probe, the caller gets that refusal
  // even though the save itself succeeded.
  return result;
}

// Turns a wire name into its enumerator and never refuses. A theme of "blue", if no enumerator has
// that wire name, is logged and stored as the fallback, and the command still reports success.
template <json::WireEnum E>
E enum_or_default(std::string_view text, E fallback, std::string_view what) {
  if (auto e = json::from_wire_name<E>(text)) return *e;
  log::warn(kLogTarget, "Invalid {} '{}', defaulting to {}", what, utils::quote_bounded(text),
            json::wire_name(fallback));
  return fallback;
}

// `body` has to write one complete JSON value, since the writer's text is emitted as it stands.
// The settings events write an object, the theme event a bare string.
void emit_json(const AppHandle& app, std::string_view event, const std::function<void(json::Writer&)>& body) {
  json::Writer w;
  body(w);
  app.emit(event, w.str());
}

void emit_setting(const AppHandle& app, std::string_view key, bool value) {
  emit_json(app, "settings-changed", [&](json::Writer& w) {
    w.begin_object();
    w.key("setting");
    w.write_string(key);
    w.key("value");
    w.write_bool(value);
    w.end_object();
  });
}

// Pass a std::string or std::string_view as the value. A string literal would select the bool
// overload, because pointer to bool is a standard conversion and ranks above the one to
// string_view, and the event would then carry true.
void emit_setting(const AppHandle& app, std::string_view key, std::string_view value) {
  emit_json(app, "settings-changed", [&](json::Writer& w) {
    w.begin_object();
    w.key("setting");
    w.write_string(key);
    w.key("value");
    w.write_string(value);
    w.end_object();
  });
}

// Hooks may be unset, and calling an empty std::function throws std::bad_function_call.
void call(const std::function<void()>& f) {
  if (f) f();
}

// Called after a save that affects how transcription runs. The engine settings are marked as
// changed in either case; the log line appears only when the second hook reports that it cleared a
// GPU mark.
void speech_engine_notice(const AppHandle& app, std::string_view reason) {
  auto& h = hooks(app);
  call(h.mark_engine_settings_changed);
  if (h.clear_gpu_unavailable && h.clear_gpu_unavailable())
    log::info("velto_app_lib::engine_supervisor::supervisor", "Transcription GPU no longer marked unavailable: {}",
              reason);
}

// The pointer refers into the vector of the record passed in. It is good only while that record
// lives and its provider list is not resized, so each closure looks the provider up again in the
// record it is given.
std::expected<settings::PostProcessProvider*, std::string> find_provider(AppSettings& s, std::string_view id) {
  for (auto& p : s.post_process_providers)
    if (p.id == id) return &p;
  return std::unexpected(fmt::format("Provider '{}' not found", utils::quote_bounded(id)));
}

// Keeps the base when it is free, otherwise counts up from 2. With "prompt_5" and "prompt_5_2"
// taken, the loop tries n = 2, finds it taken, and returns "prompt_5_3".
std::string unique_prompt_id(const std::vector<settings::LLMPrompt>& prompts, std::string base) {
  auto taken = [&](const std::string& id) {
    return std::any_of(prompts.begin(), prompts.end(), [&](const auto& p) { return p.id == id; });
  };
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = base + "_" + std::to_string(n);
  return id;
}

std::string prompt_not_found(std::string_view id) {
  return fmt::format("Prompt with id '{}' not found", utils::quote_bounded(id));
}

// `refusal` when the list has more than `max_items` entries; each entry
// goes through `check_item`.
template <class Check>
CommandResult check_list(const std::vector<std::string>& list, std::size_t max_items, std::string_view refusal,
                         Check check_item) {
  // A list of exactly `max_items` entries passes, and so does an empty one. The size is tested
  // first, so an oversized list is refused without looking at its entries.
  if (list.size() > max_items) return std::unexpected(std::string(refusal));
  for (const auto& item : list)
    if (auto ok = check_item(item); !ok) return ok;
  return {};
}

// The name is checked before the prompt text, so when both are too long the caller hears about the
// name.
CommandResult check_prompt(std::string_view name, std::string_view prompt) {
  if (auto ok = settings::check_text(name, settings::kMaxPromptNameChars, settings::kPromptNameTooLong); !ok) return ok;
  return settings::check_text(prompt, settings::kMaxPromptChars, settings::kPromptTooLong);
}

}  // namespace

// ---- Enumerations ---------------------------------------------------------------------

void apply_window_theme(const AppHandle& app, Theme theme) {
  // The task may run after this call has returned, so the hook is copied and the shell is held
  // weakly. A queued task then does not keep the shell alive.
  auto set_theme = hooks(app).set_window_theme;
  std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
  app.shell().post([weak, set_theme, theme] {
    auto shell = weak.lock();
    // Shell, main window and hook are looked at when the task runs, not when it is posted. If one
    // is absent the theme is still stored, just not applied to a window.
    if (!shell || !shell->has_window("main") || !set_theme) return;
    if (auto r = set_theme("main", theme); !r) log::warn(kLogTarget, "Failed to apply window theme: {}", r.error());
  });
}

// The event carries the wire name of the theme that was stored, not the caller's text, so
// listeners see the default after an unknown name. Applying it to the window is posted, and a
// failure there does not change the result.
CommandResult change_theme_setting(const AppHandle& app, std::string_view theme) {
  const Theme t = enum_or_default(theme, Theme::System, "theme");
  if (auto saved = settings::update([&](AppSettings& s) { s.theme = t; }); !saved) return std::unexpected(saved.error());
  apply_window_theme(app, t);
  emit_json(app, "theme-changed", [&](json::Writer& w) { w.write_string(json::wire_name(t)); });
  return {};
}

CommandResult change_sound_theme_setting(const AppHandle&, std::string_view theme) {
  const SoundTheme t = enum_or_default(theme, SoundTheme::Marimba, "sound theme");
  if (auto saved = settings::update([&](AppSettings& s) { s.sound_theme = t; }); !saved) return std::unexpected(saved.error());
  return {};
}

CommandResult change_typing_tool_setting(const AppHandle&, std::string_view tool) {
  const TypingTool t = enum_or_default(tool, TypingTool::Auto, "typing tool");
  if (auto saved = settings::update([&](AppSettings& s) { s.typing_tool = t; }); !saved) return std::unexpected(saved.error());
  return {};
}

// Offers automatic choice alone, although change_typing_tool_setting accepts every wire name of
// TypingTool.
std::vector<std::string> get_available_typing_tools() { return {"auto"}; }

CommandResult change_paste_method_setting(const AppHandle&, std::string_view method) {
  const PasteMethod m = enum_or_default(method, PasteMethod::CtrlV, "paste method");
  if (auto saved = settings::update([&](AppSettings& s) { s.paste_method = m; }); !saved) return std::unexpected(saved.error());
  return {};
}

CommandResult change_overlay_style_setting(const AppHandle& app, std::string_view style) {
  const OverlayStyle o = enum_or_default(style, OverlayStyle::Minimal, "overlay style");
  if (auto saved = settings::update([&](AppSettings& s) { s.overlay_style = o; }); !saved) return std::unexpected(saved.error());
  auto& h = hooks(app);
  // The overlay is switched on or off before the refresh, so the refresh already runs with the new
  // state. A style of None turns it off, and other styles turn it on.
  if (h.set_overlay_enabled) h.set_overlay_enabled(o != OverlayStyle::None);
  call(h.overlay_refresh);
  return {};
}

// The old name is mapped before enum_or_default sees it, so it brings no warning. Other unknown
// names also end at Bottom, but with one.
CommandResult change_overlay_position_setting(const AppHandle& app, std::string_view position) {
  // "none" is the name of an older release for the bottom position.
  const OverlayPosition p =
      position == "none" ? OverlayPosition::Bottom : enum_or_default(position, OverlayPosition::Bottom, "overlay position");
  if (auto saved = settings::update([&](AppSettings& s) { s.overlay_position = p; }); !saved) return std::unexpected(saved.error());
  call(hooks(app).overlay_refresh);
  return {};
}

CommandResult change_auto_submit_key_setting(const AppHandle&, std::string_view key) {
  const AutoSubmitKey k = enum_or_default(key, AutoSubmitKey::Enter, "auto submit key");
  if (auto saved = settings::update([&](AppSettings& s) { s.auto_submit_key = k; }); !saved) return std::unexpected(saved.error());
  return {};
}

CommandResult change_clipboard_handling_setting(const AppHandle&, std::string_view handling) {
  const ClipboardHandling c = enum_or_default(handling, ClipboardHandling::DontModify, "clipboard handling");
  if (auto saved = settings::update([&](AppSettings& s) { s.clipboard_handling = c; }); !saved) return std::unexpected(saved.error());
  return {};
}

// ---- Flags and texts -----------------------------------------------------------------------

CommandResult change_autostart_setting(const AppHandle& app, bool enabled) {
  if (auto saved = settings::update([&](AppSettings& s) { s.autostart_enabled = enabled; }); !saved) return std::unexpected(saved.error());
  // Runs after the save, and a failure is only logged. The stored flag and the event therefore
  // tell what was asked for, which can differ from what the system has in effect.
  if (auto& autostart = hooks(app).autostart) {
    if (auto r = autostart(enabled); !r)
      log::warn("velto_app_lib::autostart", "Failed to apply autostart setting (enabled={}): {}", enabled, r.error());
  }
  emit_setting(app, "autostart_enabled", enabled);
  return {};
}

CommandResult change_debug_mode_setting(const AppHandle& app, bool enabled) {
  if (auto saved = settings::update([&](AppSettings& s) { s.debug_mode = enabled; }); !saved) return std::unexpected(saved.error());
  if (auto& set = hooks(app).set_debug_mode) set(enabled);
  emit_setting(app, "debug_mode", enabled);
  return {};
}

CommandResult change_start_hidden_setting(const AppHandle& app, bool enabled) {
  if (auto saved = settings::update([&](AppSettings& s) { s.start_hidden = enabled; }); !saved) return std::unexpected(saved.error());
  emit_setting(app, "start_hidden", enabled);
  return {};
}

CommandResult change_update_checks_setting(const AppHandle& app, bool enabled) {
  // Tested before the save, so a refused request leaves the stored flag alone and emits no event.
  // An unset hook counts as not disabled.
  if (auto& disabled = hooks(app).updater_disabled; disabled && disabled())
    return std::unexpected("Update checks are disabled by system configuration (VELTO_DISABLE_UPDATER)");
  if (auto saved = settings::update([&](AppSettings& s) { s.update_checks_enabled = enabled; }); !saved) return std::unexpected(saved.error());
  emit_setting(app, "update_checks_enabled", enabled);
  return {};
}

CommandResult change_show_whats_new_on_update_setting(const AppHandle& app, bool enabled) {
  if (auto saved = settings::update([&](AppSettings& s) { s.show_whats_new_on_update = enabled; }); !saved) return std::unexpected(saved.error());
  emit_setting(app, "show_whats_new_on_update", enabled);
  return {};
}

CommandResult change_whats_new_last_seen_version_setting(const AppHandle& app, std::string_view version) {
  // Trimmed before the length check, so surrounding white space does not count towards the limit.
  // The same trimmed text is then stored and emitted.
  const std::string trimmed(text_util::trim(version));
  if (auto ok = settings::check_text(trimmed, settings::kMaxVersionChars, settings::kVersionTooLong); !ok) return ok;
  if (auto saved = settings::update([&](AppSettings& s) { s.whats_new_last_seen_version = trimmed; }); !saved) return std::unexpected(saved.error());
  emit_setting(app, "whats_new_last_seen_version", trimmed);
  return {};
}

CommandResult change_app_language_setting(const AppHandle& app, std::string_view language) {
  if (auto ok = settings::check_language_code(language); !ok) return ok;
  if (auto saved = settings::update([&](AppSettings& s) { s.app_language = std::string(language); }); !saved) return std::unexpected(saved.error());
  // The tray is synced after the save, so a hook that reads the settings finds the new language.
  call(hooks(app).tray_sync);
  return {};
}

CommandResult change_selected_language_setting(const AppHandle& app, std::string_view language) {
  if (auto ok = settings::check_language_code(language); !ok) return ok;
  if (auto saved = settings::update([&](AppSettings& s) { s.selected_language = std::string(language); }); !saved) return std::unexpected(saved.error());
  call(hooks(app).tray_sync);
  // Emitted here but not by change_app_language_setting, which leaves it at the tray sync.
  emit_setting(app, "selected_language", language);
  return {};
}

CommandResult change_spoken_languages_setting(const AppHandle& app, std::vector<std::string> languages) {
  if (auto ok = check_list(languages, settings::kMaxSpokenLanguages, settings::kTooManySpokenLanguages,
                           [](const std::string& code) { return settings::check_language_code(code); });
      !ok)
    return ok;
  // The list is moved out of the capture, which is fine for one run of the closure. Under
  // checked_update the trial run would take the contents and the second would store an emptied
  // list; that is why the check is made up front.
  if (auto saved = settings::update([&](AppSettings& s) { s.spoken_languages = std::move(languages); }); !saved) return std::unexpected(saved.error());
  call(hooks(app).tray_sync);
  return {};
}

// Each word has its own length limit besides the limit on their number. The first word that fails
// refuses the whole list, so no partial list is stored.
CommandResult update_custom_words(const AppHandle& app, std::vector<std::string> words) {
  if (auto ok = check_list(words, settings::kMaxCustomWords, settings::kTooManyCustomWords,
                           [](const std::string& word) {
                             return settings::check_text(word, settings::kMaxCustomWordChars,
                                                         settings::kCustomWordTooLong);
                           });
      !ok)
    return ok;
  if (auto saved = settings::update([&](AppSettings& s) { s.custom_words = std::move(words); }); !saved) return std::unexpected(saved.error());
  // Reached after a successful save only, so a failed write does not trigger an upload.
  call(hooks(app).words_upload);
  return {};
}

CommandResult change_external_script_path_setting(const AppHandle&, std::optional<std::string> path) {
  // No path skips the check and is stored as it is, which clears an earlier one. An empty string
  // is a different value: it goes through check_text.
  if (path) {
    if (auto ok = settings::check_text(*path, settings::kMaxScriptPathChars, settings::kScriptPathTooLong); !ok)
      return ok;
  }
  if (auto saved = settings::update([&](AppSettings& s) { s.external_script_path = std::move(path); }); !saved) return std::unexpected(saved.error());
  return {};
}

CommandResult change_transcribe_gpu_device(const AppHandle& app, std::optional<std::string> device) {
  // As with the script path, an absent device is a valid choice and replaces a stored name.
  if (device) {
    if (auto ok = settings::check_text(*device, settings::kMaxDeviceNameChars, settings::kDeviceNameTooLong); !ok)
      return ok;
  }
  if (auto saved = settings::update([&](AppSettings& s) { s.transcribe_gpu_device = std::move(device); }); !saved) return std::unexpected(saved.error());
  speech_engine_notice(app, "the transcribe GPU device setting changed");
  return {};
}

CommandResult change_transcribe_accelerator_setting(const AppHandle& app, TranscribeAcceleratorSetting accelerator) {
  if (auto saved = settings::update([&](AppSettings& s) { s.transcribe_accelerator = accelerator; }); !saved) return std::unexpected(saved.error());
  speech_engine_notice(app, "the transcribe accelerator setting changed");
  return {};
}

CommandResult change_post_process_enabled_setting(const AppHandle& app, bool enabled) {
  auto saved = settings::update([&](AppSettings& rec) { rec.post_process_enabled = enabled; });
  if (!saved) return std::unexpected(saved.error());
  // The record handed back by the update, so the binding used below comes from the same state that
  // was just saved.
  const AppSettings& s = *saved;
  // A record without this binding is no error: the flag is stored and no key is touched. With it,
  // the key is registered or removed at once, and resume_all_shortcuts later goes by the same
  // flag.
  if (auto it = s.bindings.find("transcribe_with_post_process"); it != s.bindings.end()) {
    // The outcome is not the command's: the key may already be registered.
    if (enabled)
      (void)register_shortcut(app, it->second);
    else
      (void)unregister_shortcut(app, it->second);
  }
  return {};
}

// ---- Providers ------------------------------------------------------------------------------

CommandResult set_post_process_provider(const AppHandle&, std::string_view provider_id) {
  // The id is looked up in the record about to be saved, so the selected provider is in the list
  // at the time of the write.
  return checked_update([&](AppSettings& s) -> CommandResult {
    auto p = find_provider(s, provider_id);
    if (!p) return std::unexpected(p.error());
    s.post_process_provider_id = std::string(provider_id);
    return {};
  });
}

CommandResult change_post_process_model_setting(const AppHandle&, std::string_view provider_id, std::string_view model) {
  if (auto ok = settings::check_text(model, settings::kMaxModelNameChars, settings::kModelNameTooLong); !ok) return ok;
  return checked_update([&](AppSettings& s) -> CommandResult {
    auto p = find_provider(s, provider_id);
    if (!p) return std::unexpected(p.error());
    // Models are kept per provider id, so a change for one provider leaves the others' models
    // alone, and the provider need not be the selected one.
    s.post_process_models[std::string(provider_id)] = std::string(model);
    return {};
  });
}

CommandResult change_post_process_api_key_setting(const AppHandle&, std::string_view provider_id,
                                                  std::string_view api_key) {
  // The length check needs no record, so it comes before checked_update and its two runs. An
  // unknown provider is found out inside.
  if (auto ok = settings::check_text(api_key, settings::kMaxApiKeyChars, settings::kApiKeyTooLong); !ok) return ok;
  return checked_update([&](AppSettings& s) -> CommandResult {
    auto p = find_provider(s, provider_id);
    if (!p) return std::unexpected(p.error());
    // Assigns through operator[], which adds an entry for a provider without a key and overwrites
    // an existing one.
    s.post_process_api_keys[std::string(provider_id)] = std::string(api_key);
    return {};
  });
}

CommandResult change_post_process_base_url_setting(const AppHandle&, std::string_view provider_id,
                                                   std::string_view base_url) {
  if (auto ok = settings::check_text(base_url, settings::kMaxBaseUrlChars, settings::kBaseUrlTooLong); !ok) return ok;
  return checked_update([&](AppSettings& s) -> CommandResult {
    auto p = find_provider(s, provider_id);
    if (!p) return std::unexpected(p.error());
    // Tested on the id; the label is used for the message alone. The provider is looked up first,
    // so an unknown id gets the "not found" text and not this one.
    if ((*p)->id != "custom")
      return std::unexpected(fmt::format("Provider '{}' does not allow editing the base URL", (*p)->label));
    (*p)->base_url = std::string(base_url);
    return {};
  });
}

CommandResult change_post_process_api_format_setting(const AppHandle&, std::string_view provider_id,
                                                     PostProcessApiFormat format) {
  // The format arrives as an enumerator, so no text needs checking or defaulting. What is left to
  // refuse is an unknown provider or one other than "custom".
  return checked_update([&](AppSettings& s) -> CommandResult {
    auto p = find_provider(s, provider_id);
    if (!p) return std::unexpected(p.error());
    if ((*p)->id != "custom")
      return std::unexpected(fmt::format("Provider '{}' does not allow changing the API format", (*p)->label));
    (*p)->api_format = format;
    return {};
  });
}

// ---- Prompts -----------------------------------------------------------------------------------

std::expected<settings::LLMPrompt, std::string> add_post_process_prompt(const AppHandle& app, std::string_view name,
                                                                        std::string_view prompt) {
  if (auto ok = check_prompt(name, prompt); !ok) return std::unexpected(ok.error());
  // Taken once, outside the closure, so both runs start from the same id base. The clock hook is
  // dereferenced without a test and must be set, unlike the optional hooks.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      hooks(app).clock->system_now().time_since_epoch())
                      .count();
  // Assigned in both runs of the closure, so after a successful save it holds the id made against
  // the stored record. Two prompts added in the same millisecond get different ids through the
  // suffix.
  settings::LLMPrompt added;
  auto saved = checked_update([&](AppSettings& s) -> CommandResult {
    // Counted before the new prompt is added: with one fewer than kMaxPrompts it is accepted and
    // fills the list, at kMaxPrompts it is refused.
    if (s.post_process_prompts.size() >= settings::kMaxPrompts)
      return std::unexpected(std::string(settings::kTooManyPrompts));
    added = settings::LLMPrompt{unique_prompt_id(s.post_process_prompts, "prompt_" + std::to_string(ms)),
                                std::string(name), std::string(prompt)};
    s.post_process_prompts.push_back(added);
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return added;
}

CommandResult update_post_process_prompt(const AppHandle&, std::string_view id, std::string_view name,
                                         std::string_view prompt) {
  if (auto ok = check_prompt(name, prompt); !ok) return ok;
  return checked_update([&](AppSettings& s) -> CommandResult {
    // Changes the first prompt with this id and stops. The id stays as it was, so a selection that
    // points at this prompt remains valid.
    for (auto& p : s.post_process_prompts) {
      if (p.id != id) continue;
      p.name = std::string(name);
      p.prompt = std::string(prompt);
      return {};
    }
    return std::unexpected(prompt_not_found(id));
  });
}

CommandResult delete_post_process_prompt(const AppHandle&, std::string_view id) {
  return checked_update([&](AppSettings& s) -> CommandResult {
    auto& prompts = s.post_process_prompts;
    // Comes before the lookup, so with a single prompt even an unknown id gets this refusal. An
    // empty list ends here too.
    if (prompts.size() <= 1) return std::unexpected("Cannot delete the last prompt");
    const auto removed = std::count_if(prompts.begin(), prompts.end(), [&](const auto& p) { return p.id == id; });
    if (removed == 0) return std::unexpected(prompt_not_found(id));
    // Covers ids that occur more than once. With two prompts that both have the id "a", deleting
    // "a" would remove both, so removed = 2 equals the size and the request is refused.
    if (static_cast<std::size_t>(removed) == prompts.size()) return std::unexpected("Cannot delete the last prompt");
    std::erase_if(prompts, [&](const auto& p) { return p.id == id; });
    // The checks above leave at least one prompt after the erase, so front() is valid. With
    // prompts "a" and "b" and "a" selected, deleting "a" selects "b"; deleting "b" leaves the
    // selection alone.
    if (s.post_process_selected_prompt_id == id) s.post_process_selected_prompt_id = prompts.front().id;
    return {};
  });
}

CommandResult set_post_process_selected_prompt(const AppHandle&, std::string_view id) {
  return checked_update([&](AppSettings& s) -> CommandResult {
    // Checked against the same record that is changed, so a prompt deleted between the trial and
    // the save is refused and the earlier selection stays.
    const bool known = std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                                   [&](const auto& p) { return p.id == id; });
    if (!known) return std::unexpected(prompt_not_found(id));
    s.post_process_selected_prompt_id = std::string(id);
    return {};
  });
}

}  // namespace velto::shortcut
