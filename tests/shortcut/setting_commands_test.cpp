// The setting-change commands: what each stores, the warning for an
// unrecognised enumeration text, the events and the follow-up steps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shortcut_fixture.hpp"

namespace velto::shortcut::testing {
namespace {

using ::testing::ElementsAre;
using settings::AppSettings;

// Runs the setting commands against the fixture's shell, settings store and hooks, and checks what
// they leave behind. The first test drives a table: a row calls one command, then its stored
// value, warnings, new events and noted follow-ups are compared. Settings and recorded events
// carry over between rows, so the follow-ups are cleared and the events counted before the call.
// The later tests cover refusals that must leave the store alone, hooks that fail without failing
// the command, and the provider and prompt lists, where later steps build on earlier ones.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "<none>"; }
std::string list(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The expectations are exact: an empty warning, event list or follow-up list means that the
// command must produce none, not that the check is skipped.
struct Row {
  std::string name;
  std::function<CommandResult(const AppHandle&)> run;
  // Turns the one setting under test into text, so that enumerations, flags, lists and optional
  // values can share a single expected column.
  std::function<std::string(const AppSettings&)> stored;
  std::string expected_stored;
  std::string warning;                  // "" = none
  std::vector<std::string> events;      // "<name> <payload>"
  std::vector<std::string> follow_ups;  // as the fixture's hooks note them
};

TEST_F(ShortcutTest, SettingCommandsTable) {
  // The theme rows expect a follow-up naming the window "main", so that window has to exist before
  // the first row runs.
  ASSERT_TRUE(shell_->create_window({.label = "main"}));
  const std::vector<Row> rows = {
      {"theme Dark", [](auto& a) { return change_theme_setting(a, "Dark"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.theme)); }, "system",
       "Invalid theme 'Dark', defaulting to system", {R"(theme-changed "system")"}, {"theme main system"}},
      {"theme dark", [](auto& a) { return change_theme_setting(a, "dark"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.theme)); }, "dark", "",
       {R"(theme-changed "dark")"}, {"theme main dark"}},
      {"sound theme", [](auto& a) { return change_sound_theme_setting(a, "bell"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.sound_theme)); }, "marimba",
       "Invalid sound theme 'bell', defaulting to marimba", {}, {}},
      {"typing tool", [](auto& a) { return change_typing_tool_setting(a, "xdotool"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.typing_tool)); }, "xdotool", "", {}, {}},
      {"typing tool unknown", [](auto& a) { return change_typing_tool_setting(a, "Xdotool"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.typing_tool)); }, "auto",
       "Invalid typing tool 'Xdotool', defaulting to auto", {}, {}},
      {"paste method", [](auto& a) { return change_paste_method_setting(a, "paste"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.paste_method)); }, "ctrl_v",
       "Invalid paste method 'paste', defaulting to ctrl_v", {}, {}},
      {"overlay style none", [](auto& a) { return change_overlay_style_setting(a, "none"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.overlay_style)); }, "none", "", {},
       {"overlay disabled", "overlay"}},
      {"overlay style unknown", [](auto& a) { return change_overlay_style_setting(a, "big"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.overlay_style)); }, "minimal",
       "Invalid overlay style 'big', defaulting to minimal", {}, {"overlay enabled", "overlay"}},
      {"overlay position legacy none", [](auto& a) { return change_overlay_position_setting(a, "none"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.overlay_position)); }, "bottom", "", {},
       {"overlay"}},
      {"overlay position unknown", [](auto& a) { return change_overlay_position_setting(a, "middle"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.overlay_position)); }, "bottom",
       "Invalid overlay position 'middle', defaulting to bottom", {}, {"overlay"}},
      {"auto submit key", [](auto& a) { return change_auto_submit_key_setting(a, "shift_enter"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.auto_submit_key)); }, "enter",
       "Invalid auto submit key 'shift_enter', defaulting to enter", {}, {}},
      {"clipboard handling", [](auto& a) { return change_clipboard_handling_setting(a, "keep"); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.clipboard_handling)); }, "dont_modify",
       "Invalid clipboard handling 'keep', defaulting to dont_modify", {}, {}},
      {"autostart", [](auto& a) { return change_autostart_setting(a, true); },
       [](const AppSettings& s) { return std::string(s.autostart_enabled ? "true" : "false"); }, "true", "",
       {R"(settings-changed {"setting":"autostart_enabled","value":true})"}, {"autostart on"}},
      {"debug mode", [](auto& a) { return change_debug_mode_setting(a, true); },
       [](const AppSettings& s) { return std::string(s.debug_mode ? "true" : "false"); }, "true", "",
       {R"(settings-changed {"setting":"debug_mode","value":true})"}, {"debug on"}},
      {"start hidden", [](auto& a) { return change_start_hidden_setting(a, true); },
       [](const AppSettings& s) { return std::string(s.start_hidden ? "true" : "false"); }, "true", "",
       {R"(settings-changed {"setting":"start_hidden","value":true})"}, {}},
      {"update checks", [](auto& a) { return change_update_checks_setting(a, false); },
       [](const AppSettings& s) { return std::string(s.update_checks_enabled ? "true" : "false"); }, "false", "",
       {R"(settings-changed {"setting":"update_checks_enabled","value":false})"}, {}},
      {"whats new", [](auto& a) { return change_show_whats_new_on_update_setting(a, false); },
       [](const AppSettings& s) { return std::string(s.show_whats_new_on_update ? "true" : "false"); }, "false", "",
       {R"(settings-changed {"setting":"show_whats_new_on_update","value":false})"}, {}},
      {"whats new version", [](auto& a) { return change_whats_new_last_seen_version_setting(a, "  0.4.0 \n"); },
       [](const AppSettings& s) { return s.whats_new_last_seen_version; }, "0.4.0", "",
       {R"(settings-changed {"setting":"whats_new_last_seen_version","value":"0.4.0"})"}, {}},
      {"app language", [](auto& a) { return change_app_language_setting(a, "de"); },
       [](const AppSettings& s) { return s.app_language; }, "de", "", {}, {"tray"}},
      {"selected language", [](auto& a) { return change_selected_language_setting(a, "fr"); },
       [](const AppSettings& s) { return s.selected_language; }, "fr", "",
       {R"(settings-changed {"setting":"selected_language","value":"fr"})"}, {"tray"}},
      {"spoken languages", [](auto& a) { return change_spoken_languages_setting(a, {"en", "de"}); },
       [](const AppSettings& s) { return list(s.spoken_languages); }, "en,de", "", {}, {"tray"}},
      {"custom words", [](auto& a) { return update_custom_words(a, {"Velto", "XGrabKey"}); },
       [](const AppSettings& s) { return list(s.custom_words); }, "Velto,XGrabKey", "", {}, {"words upload"}},
      {"external script", [](auto& a) { return change_external_script_path_setting(a, "/usr/bin/paste-it"); },
       [](const AppSettings& s) { return opt(s.external_script_path); }, "/usr/bin/paste-it", "", {}, {}},
      {"external script cleared", [](auto& a) { return change_external_script_path_setting(a, std::nullopt); },
       [](const AppSettings& s) { return opt(s.external_script_path); }, "<none>", "", {}, {}},
      {"gpu device", [](auto& a) { return change_transcribe_gpu_device(a, "1"); },
       [](const AppSettings& s) { return opt(s.transcribe_gpu_device); }, "1", "", {}, {"engine settings changed"}},
      {"accelerator", [](auto& a) { return change_transcribe_accelerator_setting(a, TranscribeAcceleratorSetting::Cpu); },
       [](const AppSettings& s) { return std::string(json::wire_name(s.transcribe_accelerator)); }, "cpu", "", {},
       {"engine settings changed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Tasks still queued from the set-up or the previous row run now, before the notes are cleared
    // and the events counted. Otherwise their effects would be charged to this row.
    shell_->run_pending();
    {
      // The lock covers only the clearing of the shared notes and is released before the command
      // runs.
      std::lock_guard<std::mutex> g(mu_);
      follow_ups_.clear();
    }
    // The shell's event list keeps growing, so the count taken here marks where this row's own
    // events begin.
    const auto events_before = shell_->events().size();
    log::Capture cap;
    auto r = row.run(app_);
    // Text that is not recognised still counts as success: the command stores the default and
    // warns. The error is read only if the assertion fails, when the result does hold one.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(row.stored(settings::get_settings()), row.expected_stored);
    std::vector<std::string> warnings;
    // Records of other levels are left out, so a command may log information without breaking its
    // row.
    for (const auto& rec : cap.records())
      if (rec.level == log::Level::Warn) warnings.push_back(rec.message);
    // Reading the first warning is sound here because the message is built only when the
    // expectation fails, and then the list is not empty.
    if (row.warning.empty())
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    else
      EXPECT_THAT(warnings, ElementsAre(row.warning));
    auto all = events();
    // Skipping by the shell's count needs events() to give one text per shell event, in the same
    // order. With three events before the call, the comparison starts at index 3.
    EXPECT_EQ(std::vector<std::string>(all.begin() + events_before, all.end()), row.events);
    EXPECT_EQ(follow_ups(), row.follow_ups);
  }
  EXPECT_THAT(get_available_typing_tools(), ElementsAre("auto"));
}

TEST_F(ShortcutTest, UpdateChecksAreRefusedWhenTheUpdaterIsDisabled) {
  updater_disabled_ = true;
  // Comparing the raw store text catches a change to any setting, not just to the one that the
  // command was asked to change.
  const std::string before = store_text();
  auto r = change_update_checks_setting(app_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Update checks are disabled by system configuration (VELTO_DISABLE_UPDATER)");
  EXPECT_EQ(store_text(), before);
  EXPECT_TRUE(events().empty());
}

TEST_F(ShortcutTest, FollowUpFailuresAreLoggedAndTheCommandSucceeds) {
  // Both hooks are replaced by ones that return an error. The commands must still report success,
  // because the setting itself has been stored and only the step after it failed.
  hooks_->autostart = [](bool) -> std::expected<void, std::string> { return std::unexpected("read-only folder"); };
  hooks_->set_window_theme = [](std::string_view, Theme) -> std::expected<void, std::string> {
    return std::unexpected("no such window");
  };
  // With the window present, the "no such window" text in the log can be traced to the replaced
  // hook.
  ASSERT_TRUE(shell_->create_window({.label = "main"}));
  log::Capture cap;
  EXPECT_TRUE(change_autostart_setting(app_, false));
  EXPECT_TRUE(change_theme_setting(app_, "light"));
  // Follow-up work that was posted to the shell has to run before the log is searched, or its
  // warning might not be there yet.
  shell_->run_pending();
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Failed to apply autostart setting (enabled=false): read-only folder"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Failed to apply window theme: no such window"));

  // The GPU mark: cleared once, logged once.
  gpu_marked_ = true;
  // Dropping the earlier records leaves only what the two GPU calls log. The first call finds the
  // mark and clears it, and the second finds none and must stay silent, so the count is 1.
  cap.clear();
  EXPECT_TRUE(change_transcribe_gpu_device(app_, std::nullopt));
  EXPECT_TRUE(change_transcribe_gpu_device(app_, std::nullopt));
  int logged = 0;
  for (const auto& rec : cap.records())
    if (rec.message.starts_with("Transcription GPU no longer marked unavailable: ")) ++logged;
  EXPECT_EQ(logged, 1);
}

TEST_F(ShortcutTest, PostProcessSwitchRegistersItsKeyAndIgnoresTheOutcome) {
  // The switch is tested on top of the normal start-up registration, so turning it on first meets
  // a key that is already held.
  init_shortcuts(app_);
  EXPECT_TRUE(change_post_process_enabled_setting(app_, true)) << "already registered: still succeeds";
  EXPECT_TRUE(change_post_process_enabled_setting(app_, false));
  EXPECT_FALSE(settings::get_settings().post_process_enabled);
  // Switching off releases only the post-processing key, and the other shortcut stays registered.
  EXPECT_THAT(service_->registered(), ElementsAre("alt_right"));
  EXPECT_TRUE(change_post_process_enabled_setting(app_, true));
  // The list is compared in order: "alt+space" comes before "alt_right" even though it was
  // registered again later.
  EXPECT_THAT(service_->registered(), ElementsAre("alt+space", "alt_right"));
}

TEST_F(ShortcutTest, ProviderCommands) {
  const auto providers = settings::get_settings().post_process_providers;
  ASSERT_FALSE(providers.empty());
  // The search result is dereferenced unchecked, so the list needs at least one provider besides
  // "custom". The reference points into the local copy above and stays valid while the commands
  // change the store.
  const auto& builtin = *std::find_if(providers.begin(), providers.end(), [](auto& p) { return p.id != "custom"; });
  const std::string before = store_text();

  // The four refusals cover two rules, an unknown id and a provider whose URL or format is fixed.
  // The second kind of message shows the provider's label, not its id.
  EXPECT_EQ(set_post_process_provider(app_, "zzz").error(), "Provider 'zzz' not found");
  EXPECT_EQ(change_post_process_base_url_setting(app_, "zzz", "http://x").error(), "Provider 'zzz' not found");
  EXPECT_EQ(change_post_process_base_url_setting(app_, builtin.id, "http://x").error(),
            "Provider '" + builtin.label + "' does not allow editing the base URL");
  EXPECT_EQ(change_post_process_api_format_setting(app_, builtin.id, PostProcessApiFormat::Anthropic).error(),
            "Provider '" + builtin.label + "' does not allow changing the API format");
  // One comparison after the four calls is enough to show that none of them wrote anything before
  // refusing.
  EXPECT_EQ(store_text(), before);

  ASSERT_TRUE(set_post_process_provider(app_, "custom"));
  ASSERT_TRUE(change_post_process_base_url_setting(app_, "custom", "http://127.0.0.1:8080/v1"));
  ASSERT_TRUE(change_post_process_api_format_setting(app_, "custom", PostProcessApiFormat::Anthropic));
  ASSERT_TRUE(change_post_process_model_setting(app_, "custom", "m-1"));
  ASSERT_TRUE(change_post_process_api_key_setting(app_, "custom", "sk-test"));
  // A single snapshot taken after the five changes also shows that no later command undid an
  // earlier one.
  const auto s = settings::get_settings();
  EXPECT_EQ(s.post_process_provider_id, "custom");
  const auto& custom = *std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                                     [](auto& p) { return p.id == "custom"; });
  EXPECT_EQ(custom.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(custom.api_format, PostProcessApiFormat::Anthropic);
  // Models and keys are kept in maps under the provider id, apart from the provider's own record.
  // A missing entry makes at() throw, which fails the test.
  EXPECT_EQ(s.post_process_models.at("custom"), "m-1");
  EXPECT_EQ(s.post_process_api_keys.at("custom"), "sk-test");
}

TEST_F(ShortcutTest, PromptCommands) {
  // Starting from exactly one prompt, which is also the selected one, makes the refusal below
  // depend on the count, since the id does exist.
  settings::update([](AppSettings& s) {
    s.post_process_prompts = {{"p1", "One", "a"}};
    s.post_process_selected_prompt_id = "p1";
  });
  EXPECT_EQ(delete_post_process_prompt(app_, "p1").error(), "Cannot delete the last prompt");

  // Ids come from the wall clock and stay unique within the same millisecond.
  auto a = add_post_process_prompt(app_, "n", "p");
  // The fixture's clock gives the same millisecond for both calls, so the second id would repeat
  // the first without its suffix "_2".
  auto b = add_post_process_prompt(app_, "n2", "p2");
  // Both results are dereferenced below, so a failed add has to stop the test here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (settings::LLMPrompt{"prompt_1700000000123", "n", "p"}));
  EXPECT_EQ(b->id, "prompt_1700000000123_2");
  // Adding prompts leaves the selection where it was, on "p1".
  EXPECT_EQ(settings::get_settings().post_process_selected_prompt_id, "p1");

  EXPECT_EQ(update_post_process_prompt(app_, "nope", "x", "y").error(), "Prompt with id 'nope' not found");
  ASSERT_TRUE(update_post_process_prompt(app_, a->id, "renamed", "text"));
  EXPECT_EQ(set_post_process_selected_prompt(app_, "nope").error(), "Prompt with id 'nope' not found");
  // Three prompts exist at this point, so the refusal comes from the unknown id and not from the
  // rule about the last prompt.
  EXPECT_EQ(delete_post_process_prompt(app_, "nope").error(), "Prompt with id 'nope' not found");

  // Deleting the selected prompt moves the selection to the first remaining.
  ASSERT_TRUE(delete_post_process_prompt(app_, "p1"));
  auto s = settings::get_settings();
  ASSERT_EQ(s.post_process_prompts.size(), 2u);
  // The list was p1, a, b. Without p1 the renamed prompt moves to index 0, so it also becomes the
  // selected one.
  EXPECT_EQ(s.post_process_prompts[0], (settings::LLMPrompt{a->id, "renamed", "text"}));
  EXPECT_EQ(s.post_process_selected_prompt_id, a->id);
  ASSERT_TRUE(set_post_process_selected_prompt(app_, b->id));
  EXPECT_EQ(settings::get_settings().post_process_selected_prompt_id, b->id);

  // Every prompt with the id goes, but never the whole list.
  settings::update([](AppSettings& s) { s.post_process_prompts = {{"d", "1", "x"}, {"d", "2", "y"}, {"k", "3", "z"}}; });
  ASSERT_TRUE(delete_post_process_prompt(app_, "d"));
  // Two of the three entries share the id "d" and go together, which leaves only "k".
  EXPECT_EQ(settings::get_settings().post_process_prompts.size(), 1u);
  settings::update([](AppSettings& s) { s.post_process_prompts = {{"d", "1", "x"}, {"d", "2", "y"}}; });
  // Here both entries have the id "d", so removing them would empty the list. The rule therefore
  // looks at what would remain, not at whether there is more than one prompt now.
  EXPECT_EQ(delete_post_process_prompt(app_, "d").error(), "Cannot delete the last prompt");
  // The refusal must come before any removal, so both entries are still there.
  EXPECT_EQ(settings::get_settings().post_process_prompts.size(), 2u);
}

}  // namespace
}  // namespace velto::shortcut::testing
