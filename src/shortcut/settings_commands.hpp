#pragma once
// Bodies of the setting-change commands of the settings page. Each loads the
// settings, changes one field or list entry and writes the whole record back
// under the settings mutex, then runs its follow-up steps (events to the
// pages, tray and overlay refreshes, the autostart entry, the words upload,
// the speech-engine notice, the post-process shortcut).
//
// An enumeration given as an unknown text is not an error: a warning names
// the text, the default named by the command is stored, and the command
// succeeds. Refusals leave the settings as they were.
//
// Events: "settings-changed" {"setting": key, "value": new value} and
// "theme-changed" "<theme>".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/bounds.hpp"
#include "shortcut/ports.hpp"

namespace velto::shortcut {

using CommandResult = std::expected<void, std::string>;

// The texts and lists a page may store are bounded (settings/bounds.hpp): a
// change past a bound is refused with the bound's text and nothing is
// stored; a language code must also have the form of one.

CommandResult change_theme_setting(const AppHandle& app, std::string_view theme);
CommandResult change_sound_theme_setting(const AppHandle& app, std::string_view theme);
CommandResult change_typing_tool_setting(const AppHandle& app, std::string_view tool);
std::vector<std::string> get_available_typing_tools();
CommandResult change_paste_method_setting(const AppHandle& app, std::string_view method);
CommandResult change_overlay_style_setting(const AppHandle& app, std::string_view style);
CommandResult change_overlay_position_setting(const AppHandle& app, std::string_view position);
CommandResult change_auto_submit_key_setting(const AppHandle& app, std::string_view key);
CommandResult change_clipboard_handling_setting(const AppHandle& app, std::string_view handling);

CommandResult change_autostart_setting(const AppHandle& app, bool enabled);
CommandResult change_debug_mode_setting(const AppHandle& app, bool enabled);
CommandResult change_start_hidden_setting(const AppHandle& app, bool enabled);
// Refused with "Update checks are disabled by system configuration
// (VELTO_DISABLE_UPDATER)" while the variable is set.
CommandResult change_update_checks_setting(const AppHandle& app, bool enabled);
CommandResult change_show_whats_new_on_update_setting(const AppHandle& app, bool enabled);
CommandResult change_whats_new_last_seen_version_setting(const AppHandle& app, std::string_view version);
CommandResult change_app_language_setting(const AppHandle& app, std::string_view language);
CommandResult change_selected_language_setting(const AppHandle& app, std::string_view language);
CommandResult change_spoken_languages_setting(const AppHandle& app, std::vector<std::string> languages);
CommandResult update_custom_words(const AppHandle& app, std::vector<std::string> words);
CommandResult change_external_script_path_setting(const AppHandle& app, std::optional<std::string> path);
CommandResult change_transcribe_gpu_device(const AppHandle& app, std::optional<std::string> device);
CommandResult change_transcribe_accelerator_setting(const AppHandle& app, TranscribeAcceleratorSetting accelerator);
CommandResult change_post_process_enabled_setting(const AppHandle& app, bool enabled);

// Providers: "Provider '<id>' not found"; the base URL and the API format
// change only for "custom" ("Provider '<label>' does not allow editing the
// base URL" / "... does not allow changing the API format").
CommandResult set_post_process_provider(const AppHandle& app, std::string_view provider_id);
CommandResult change_post_process_model_setting(const AppHandle& app, std::string_view provider_id,
                                                std::string_view model);
CommandResult change_post_process_api_key_setting(const AppHandle& app, std::string_view provider_id,
                                                  std::string_view api_key);
CommandResult change_post_process_base_url_setting(const AppHandle& app, std::string_view provider_id,
                                                   std::string_view base_url);
CommandResult change_post_process_api_format_setting(const AppHandle& app, std::string_view provider_id,
                                                     PostProcessApiFormat format);

// Prompts. A new prompt's id is "prompt_" and the wall-clock milliseconds,
// with "_2", "_3", ... appended when that id exists; a list that holds
// kMaxPrompts takes no new one. "Prompt with id '<id>'
// not found"; "Cannot delete the last prompt" (also when every remaining
// prompt carries the id being deleted).
std::expected<settings::LLMPrompt, std::string> add_post_process_prompt(const AppHandle& app, std::string_view name,
                                                                        std::string_view prompt);
CommandResult update_post_process_prompt(const AppHandle& app, std::string_view id, std::string_view name,
                                         std::string_view prompt);
CommandResult delete_post_process_prompt(const AppHandle& app, std::string_view id);
CommandResult set_post_process_selected_prompt(const AppHandle& app, std::string_view id);

// Sets the theme of the window "main" on the main thread (nothing when there
// is none); a refusal is logged as "Failed to apply window theme: {}".
void apply_window_theme(const AppHandle& app, Theme theme);

}  // namespace velto::shortcut
