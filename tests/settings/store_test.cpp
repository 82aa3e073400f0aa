// Loading, salvage, migrations, writing and protection of the stored record.

#include <future>
#include <thread>

#include "dpapi/stalling_key_source.hpp"
#include "settings_fixture.hpp"
#include "support/eventually.hpp"

using namespace velto;
using namespace velto::settings;
using velto::settings::testing::SettingsStoreTest;
namespace fs = std::filesystem;

namespace {
using Obj = json::Object;
}

// No store file is prepared, so the first read has to return the defaults and also leave them on
// disk. Most checks below look at the file, which fixes its layout, its member order and the
// defaults themselves.
TEST_F(SettingsStoreTest, FreshRunWritesTheDefaultRecord) {
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_EQ(s, get_default_settings());
  EXPECT_TRUE(warnings(cap).empty());

  std::string text = file_text();
  // The record is not the root of the file: it sits under a "settings" member, so its own members
  // are indented by four spaces. The member airpods_mode comes first because the names are sorted.
  ASSERT_TRUE(text.starts_with("{\n  \"settings\": {\n    \"airpods_mode\": false,"));
  // Every member, one per line, in ascending key order.
  std::vector<std::string> names(field_names().begin(), field_names().end());
  // The expected order is worked out here instead of being taken from field_names(), so the order
  // in which that list gives its names does not matter to the test.
  std::sort(names.begin(), names.end());
  std::size_t last = 0;
  for (const auto& n : names) {
    // A line break, exactly four spaces and then a quote match only members at the record's own
    // level. A member nested in a binding or a provider has deeper indentation, so an equal name
    // there cannot be taken for the setting.
    auto pos = text.find("\n    \"" + n + "\": ");
    ASSERT_NE(pos, std::string::npos) << n;
    // Strictly growing positions prove the order. Starting from 0 works for the first name too, as
    // the file opens with the root brace and the "settings" line before any match.
    EXPECT_GT(pos, last) << n;
    last = pos;
  }
  json::Value v = stored();
  // The loop above proves only that each listed name is in the file. The total catches a member
  // that the list does not name, and it has to be changed whenever a setting is added or removed.
  EXPECT_EQ(v.as_object()->size(), 70u);

  auto bindings = AppSettings::bindings_from_json(*v.find("bindings"));
  ASSERT_TRUE(bindings);
  EXPECT_EQ(*bindings, default_bindings());
  EXPECT_EQ(bindings->at("transcribe"),
            (ShortcutBinding{"transcribe", "Transcribe", "Converts your speech into text.",
                             "alt_right", "alt_right"}));
  EXPECT_EQ(bindings->at("transcribe_with_post_process").current_binding, "alt+space");
  EXPECT_EQ(bindings->at("cancel").default_binding, "escape");

  std::vector<std::string> ids;
  for (const auto& p : *v.find("post_process_providers")->as_array())
    ids.push_back(*p.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq",
                                           "cerebras", "bedrock_mantle", "custom"}));
  const auto& prompts = *v.find("post_process_prompts")->as_array();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(*prompts[0].find("id")->as_string(), "default_zh_tw_cleanup");
  EXPECT_EQ(*prompts[0].find("name")->as_string(), "繁體中文整理");
  EXPECT_EQ(*prompts[1].find("id")->as_string(), "default_improve_transcriptions");
  for (const auto& p : prompts)
    EXPECT_TRUE(p.find("prompt")->as_string()->starts_with("<transcript>\n${output}\n</transcript>\n\n"));
  for (auto key : {"post_process_api_keys", "post_process_models"}) {
    const auto& m = *v.find(key)->as_object();
    // One entry for each of the eight provider ids checked above. A new default provider therefore
    // changes this number as well as the list of ids.
    EXPECT_EQ(m.size(), 8u);
    for (const auto& [id, val] : m) EXPECT_EQ(*val.as_string(), "") << key << " " << id;
  }
  EXPECT_EQ(v.find("settings_schema_version")->to_string(), "6");
  EXPECT_EQ(*v.find("whats_new_last_seen_version")->as_string(), "0.3.0");
  EXPECT_EQ(*v.find("post_process_provider_id")->as_string(), "quibquibquib");
  EXPECT_EQ(*v.find("post_process_selected_prompt_id")->as_string(), "default_zh_tw_cleanup");
  EXPECT_EQ(*v.find("model_unload_timeout")->as_string(), "hour24");
  EXPECT_EQ(*v.find("keyboard_implementation")->as_string(), "velto_keys");
  // Numbers are compared by their written text, so this also fails if the threshold picks up extra
  // digits on its way through the writer.
  EXPECT_EQ(v.find("word_correction_threshold")->to_string(), "0.18");
  EXPECT_EQ(*v.find("app_language")->as_string(), "en-US");
  EXPECT_EQ(*v.find("chinese_script")->as_string(), "as_transcribed");
  // There was no earlier file to lose, and only a damaged store is kept aside.
  EXPECT_FALSE(has_backup());
}

// Two reads are tried, one with the store still loaded and one after it is forgotten. The bytes
// alone would not show a rewrite with the same content, so the time of the last write is compared
// as well.
TEST_F(SettingsStoreTest, AnUnchangedStoreWritesNothing) {
  get_settings();
  auto mtime = age_file();
  std::string bytes = file_text();
  get_settings();
  shell::Store::forget_all();  // as in a new run of the program
  AppSettings again = get_settings();
  EXPECT_EQ(again, get_default_settings());
  EXPECT_EQ(file_text(), bytes);
  EXPECT_EQ(fs::last_write_time(path_), mtime);
}

// The settings in use hold "gsk-1" while the file holds its sealed form. If the two were compared
// as they stand, they would differ at every start and the file would be rewritten each time, so
// the check for changes has to allow for protection.
TEST_F(SettingsStoreTest, AnUnchangedStoreWithProtectedKeysWritesNothing) {
  update([](AppSettings& s) { s.post_process_api_keys["groq"] = "gsk-1"; });
  auto mtime = age_file();
  std::string bytes = file_text();
  shell::Store::forget_all();
  EXPECT_EQ(get_settings().post_process_api_keys.at("groq"), "gsk-1");
  EXPECT_EQ(file_text(), bytes);
  EXPECT_EQ(fs::last_write_time(path_), mtime);
}

TEST_F(SettingsStoreTest, DefaultStorePathIsInTheStoreDirectory) {
  // An empty path takes back the one set for the tests, so that store_path() has to build the
  // default from the store directory.
  set_store_path({});
  shell::set_store_directory(dir_ / "data");
  EXPECT_EQ(store_path(), dir_ / "data" / "settings_store.json");
  get_settings();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "settings_store.json"));
  // The directory is set for the whole process, not for this fixture object, so it has to be
  // cleared or later tests would inherit a path under this test's folder.
  shell::set_store_directory({});
}

// A stored value that is not an object is damage: the defaults are used,
// with both warnings, and the file is kept aside first. The positional form
// that the reader also takes is no exception (the program never writes it,
// and an empty array would otherwise reset every setting without a trace).
TEST_F(SettingsStoreTest, StoreThatIsNotAnObjectFallsBackToDefaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"hello\"", "invalid type: string \"hello\", expected struct AppSettings"},
      {"[]", "invalid type: sequence, expected struct AppSettings"},
      {"[3, {}]", "invalid type: sequence, expected struct AppSettings"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value);
    // The copy left by the case before has to go, so that backup_text() below can only show what
    // this case kept aside.
    fs::remove(path_.string() + ".bak");
    write_store(value);
    // Taken before the read, because get_settings() replaces the damaged file with a full record.
    std::string original = file_text();
    log::Capture cap;
    AppSettings s = get_settings();
    // The whole list is compared, so the order counts too, and a further warning would fail the
    // test.
    EXPECT_EQ(warnings(cap),
              (std::vector<std::string>{"Failed to parse stored settings (" + std::string(error) +
                                            "); salvaging valid fields",
                                        "Stored settings are not a JSON object; falling back to defaults",
                                        kept_aside_line()}));
    // Every migration applies as for an empty object.
    EXPECT_FALSE(s.onboarding_completed);
    // A fresh run stores "0.3.0" here, while a damaged store ends with an empty string. The
    // program thus tells an existing store that has lost its contents from one that never existed.
    EXPECT_EQ(s.whats_new_last_seen_version, "");
    EXPECT_EQ(s.chinese_script, ChineseScript::AsTranscribed);
    EXPECT_EQ(s.overlay_style, OverlayStyle::Live);
    // The defaults in use are also written back, so the next start reads a valid record. No API
    // key is set in these cases, so protection plays no part in the comparison.
    EXPECT_EQ(stored(), s.to_json());
    EXPECT_EQ(backup_text(), original);
  }
}

TEST_F(SettingsStoreTest, MemberOfTheWrongTypeIsDroppedAndTheRestKept) {
  // A bad member and a good one are stored together: the first must fall back alone, and the
  // second shows that salvage goes member by member.
  write_store(v6_with([](Obj& o) {
    o["history_limit"] = "five";
    o["theme"] = "dark";
  }));
  std::string original = file_text();
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_EQ(warnings(cap),
            (std::vector<std::string>{
                "Failed to parse stored settings (invalid type: string \"five\", expected usize); "
                "salvaging valid fields",
                "Dropping invalid settings field 'history_limit', keeping its default", kept_aside_line()}));
  // The 5 is the default for history_limit, not a reading of the word "five".
  EXPECT_EQ(s.history_limit, 5u);
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_EQ(stored().find("history_limit")->to_string(), "5");
  EXPECT_EQ(backup_text(), original);
}

TEST_F(SettingsStoreTest, SalvageCases) {
  // Each case edits a valid record, lists the warnings in order without the closing line about the
  // kept file, and checks the settings that result.
  struct Case {
    std::string what;
    std::function<void(Obj&)> edit;
    std::vector<std::string> warnings;
    std::function<void(const AppSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"gpu device as a boolean", [](Obj& o) { o["transcribe_gpu_device"] = true; },
       {"Failed to parse stored settings (transcribe GPU device must be a string, integer, or "
        "null); salvaging valid fields",
        "Dropping invalid settings field 'transcribe_gpu_device', keeping its default"},
       [](const AppSettings& s) { EXPECT_FALSE(s.transcribe_gpu_device); }},
      {"binding with a null",
       [](Obj& o) { o["bindings"].find("cancel")->set("current_binding", nullptr); },
       {"Failed to parse stored settings (invalid type: null, expected a string); salvaging "
        "valid fields",
        "Dropping invalid settings field 'bindings', keeping its default"},
       [](const AppSettings& s) { EXPECT_EQ(s.bindings, default_bindings()); }},
      {"two bad members", [](Obj& o) {
         // The number 1 is not taken as true. This is also the only error the first warning names:
         // the strict parse reports one failure, and the salvage that follows then finds the bad
         // theme as well.
         o["audio_feedback"] = 1;
         // Names of enum values are matched by case: "dark" is accepted in the test above, "Dark"
         // is not.
         o["theme"] = "Dark";
         o["custom_words"] = json::Array{json::Value("kept")};
       },
       {"Failed to parse stored settings (invalid type: integer `1`, expected a boolean); "
        "salvaging valid fields",
        "Dropping invalid settings field 'audio_feedback', keeping its default",
        "Dropping invalid settings field 'theme', keeping its default"},
       [](const AppSettings& s) {
         EXPECT_FALSE(s.audio_feedback);
         EXPECT_EQ(s.theme, Theme::System);
         // The valid list next to the two bad members has to survive, which a fallback to the
         // defaults as a whole would fail.
         EXPECT_EQ(s.custom_words, std::vector<std::string>{"kept"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_store(v6_with(c.edit));
    log::Capture cap;
    AppSettings s = get_settings();
    std::vector<std::string> expected = c.warnings;
    // The line about the kept file closes the list in every case, so it is added here and left out
    // of the table.
    expected.push_back(kept_aside_line());
    EXPECT_EQ(warnings(cap), expected);
    c.check(s);
    // The repaired file has to pass the strict parse with no salvage. Otherwise the same damage
    // would be reported again at the next start.
    EXPECT_TRUE(AppSettings::from_json_value(stored()));
    fs::remove(path_.string() + ".bak");
  }
}

// An unknown member is neither damage nor a reason to write. It goes with the next real change,
// because what is written then is made from the settings struct, which has no place for it.
TEST_F(SettingsStoreTest, UnknownMemberIsIgnoredUntilTheNextWrite) {
  write_store(v6_with([](Obj& o) { o["foo"] = json::Array{1, 2}; }));
  std::string bytes = file_text();
  log::Capture cap;
  get_settings();
  EXPECT_TRUE(warnings(cap).empty());
  EXPECT_EQ(file_text(), bytes);
  update([](AppSettings& s) { s.theme = Theme::Light; });
  EXPECT_EQ(stored().find("foo"), nullptr);
  EXPECT_EQ(*stored().find("theme")->as_string(), "light");
  // Dropping an unknown member does not count as salvage, so no copy of the file is made.
  EXPECT_FALSE(has_backup());
}

// An empty object is valid: its members are absent, not damaged. The result therefore comes from
// defaults and migrations with no warning and no copy kept aside, unlike a store that is not an
// object.
TEST_F(SettingsStoreTest, EmptyObjectRunsEveryMigration) {
  write_store("{}");
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_TRUE(warnings(cap).empty());
  EXPECT_TRUE(cap.contains(log::Level::Debug, "Adding missing binding: cancel"));
  EXPECT_FALSE(s.onboarding_completed);
  // Empty, where a fresh run gives "0.3.0": the store existed, so it counts as one from before
  // this member was recorded.
  EXPECT_EQ(s.whats_new_last_seen_version, "");
  EXPECT_EQ(s.chinese_script, ChineseScript::AsTranscribed);
  EXPECT_FALSE(s.transcribe_gpu_device);
  EXPECT_EQ(s.post_process_prompts.front().id, "default_zh_tw_cleanup");
  EXPECT_EQ(s.post_process_selected_prompt_id, "default_zh_tw_cleanup");
  EXPECT_TRUE(s.post_process_enabled);
  EXPECT_EQ(s.post_process_provider_id, "quibquibquib");
  EXPECT_EQ(s.overlay_style, OverlayStyle::Live);
  EXPECT_EQ(s.bindings, default_bindings());
  EXPECT_EQ(s.settings_schema_version, 6u);
  EXPECT_EQ(stored(), s.to_json());
  EXPECT_FALSE(has_backup());
}

TEST_F(SettingsStoreTest, SchemaFiveMigrations) {
  write_store(v6_with([](Obj& o) {
    o["settings_schema_version"] = 5;
    // With the style gone, it has to be derived from the position. The stored "none" becomes the
    // style None, and the position, which no longer carries that meaning, becomes Bottom.
    o.erase("overlay_style");
    o["overlay_position"] = "none";
    // Both post-processing members are set to values the step from schema 5 must replace, whatever
    // the user had chosen.
    o["post_process_enabled"] = false;
    o["post_process_provider_id"] = "openai";
    o["show_tray_icon"] = false;
  }));
  AppSettings s = get_settings();
  EXPECT_EQ(s.overlay_style, OverlayStyle::None);
  EXPECT_EQ(s.overlay_position, OverlayPosition::Bottom);
  EXPECT_TRUE(s.post_process_enabled);
  EXPECT_EQ(s.post_process_provider_id, "quibquibquib");
  EXPECT_EQ(s.settings_schema_version, 6u);
  // The tray icon stays hidden here because the step that brings it back applies to schema 4, as
  // the next test shows. A step that ran for too new a schema would turn this to true.
  EXPECT_FALSE(s.show_tray_icon);
  EXPECT_EQ(stored(), s.to_json());
  EXPECT_EQ(*stored().find("overlay_position")->as_string(), "bottom");
}

TEST_F(SettingsStoreTest, OlderSchemaSteps) {
  // Schema 3: the zh-TW prompt goes first; the selection stays.
  write_store(v6_with([](Obj& o) {
    o["settings_schema_version"] = 3;
    // Index 1 of the defaults is default_improve_transcriptions. The stored list therefore lacks
    // the zh-TW prompt, and the step has something to put in front.
    o["post_process_prompts"] = json::Array{to_json_value(default_post_process_prompts()[1])};
    o["post_process_selected_prompt_id"] = "default_improve_transcriptions";
  }));
  AppSettings s = get_settings();
  ASSERT_EQ(s.post_process_prompts.size(), 2u);
  EXPECT_EQ(s.post_process_prompts[0].id, "default_zh_tw_cleanup");
  EXPECT_EQ(s.post_process_prompts[1].id, "default_improve_transcriptions");
  EXPECT_EQ(s.post_process_selected_prompt_id, "default_improve_transcriptions");

  // Schema 4: min5 becomes hour24, other values stay; the tray icon returns.
  for (auto [in, out] : {std::pair{"min5", ModelUnloadTimeout::Hour24},
                         std::pair{"min10", ModelUnloadTimeout::Min10}}) {
    write_store(v6_with([in](Obj& o) {
      o["settings_schema_version"] = 4;
      // The first pair goes through the change and the second does not: "min5" ends as Hour24,
      // while "min10" is read as Min10 and left there.
      o["model_unload_timeout"] = in;
      o["show_tray_icon"] = false;
    }));
    AppSettings t = get_settings();
    EXPECT_EQ(t.model_unload_timeout, out) << in;
    EXPECT_TRUE(t.show_tray_icon);
  }

  // No version: a stored device index switches the accelerator to auto.
  write_store(v6_with([](Obj& o) {
    o.erase("settings_schema_version");
    // The device is stored as an integer, the old index form. The index is dropped and "cpu" turns
    // into Auto.
    o["transcribe_gpu_device"] = 2;
    o["transcribe_accelerator"] = "cpu";
  }));
  s = get_settings();
  EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::Auto);
  EXPECT_FALSE(s.transcribe_gpu_device);
  EXPECT_EQ(s.settings_schema_version, 6u);
  write_store(v6_with([](Obj& o) {
    o.erase("settings_schema_version");
    // The text "0" is dropped as a device just as the integer is, but it does not touch the
    // accelerator: "cpu" stays Cpu. Only the integer form sets off the switch to Auto.
    o["transcribe_gpu_device"] = "0";
    o["transcribe_accelerator"] = "cpu";
  }));
  s = get_settings();
  EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::Cpu);
  EXPECT_FALSE(s.transcribe_gpu_device);

  // A newer program's version is left alone.
  write_store(v6_with([](Obj& o) {
    // Version 9 is above the 6 this program knows, so no step runs and the number is not lowered.
    // The disabled post-processing shows it: the same value stored with schema 5 would have come
    // back as true.
    o["settings_schema_version"] = 9;
    o["post_process_enabled"] = false;
  }));
  s = get_settings();
  EXPECT_EQ(s.settings_schema_version, 9u);
  EXPECT_FALSE(s.post_process_enabled);
}

// The record is already at schema 6, so this is a repair made on every read and not a step tied to
// a version. First the integer 3 is dropped as a device, then "gpu" without a device becomes Auto,
// and the file gets the same value.
TEST_F(SettingsStoreTest, GpuAcceleratorWithoutDevice) {
  write_store(v6_with([](Obj& o) {
    o["transcribe_gpu_device"] = 3;
    o["transcribe_accelerator"] = "gpu";
  }));
  AppSettings s = get_settings();
  EXPECT_FALSE(s.transcribe_gpu_device);
  EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::Auto);
  EXPECT_EQ(*stored().find("transcribe_accelerator")->as_string(), "auto");
  // With a device the choice stays.
  write_store(v6_with([](Obj& o) {
    // A text such as "vk:0" is a device the settings keep, so "gpu" still has something to refer
    // to and is not changed.
    o["transcribe_gpu_device"] = "vk:0";
    o["transcribe_accelerator"] = "gpu";
  }));
  EXPECT_EQ(get_settings().transcribe_accelerator, TranscribeAcceleratorSetting::Gpu);
}

TEST_F(SettingsStoreTest, ActivationFromPushToTalk) {
  struct Case {
    // An empty optional stands for a record that has no push_to_talk member at all, which has an
    // outcome of its own and is not the same as false.
    std::optional<bool> push_to_talk;
    ShortcutActivation expected;
  };
  for (auto c : {Case{true, ShortcutActivation::PushToTalk}, Case{false, ShortcutActivation::Toggle},
                 Case{std::nullopt, ShortcutActivation::HoldOrToggle}}) {
    write_store(v6_with([&](Obj& o) {
      // The newer member has to be absent, as it is then derived from the old one: true gives
      // PushToTalk, false gives Toggle, and no old value gives HoldOrToggle.
      o.erase("shortcut_activation");
      if (c.push_to_talk) o["push_to_talk"] = *c.push_to_talk;
    }));
    EXPECT_EQ(get_settings().shortcut_activation, c.expected);
  }
}

TEST_F(SettingsStoreTest, SpokenLanguagesOfOnboardedUsers) {
  use_languages({"en-US"}, {});
  write_store(v6_with([](Obj& o) {
    // Without this member the record is judged by its selected model. Here "base" is chosen, so
    // onboarding counts as done; the empty object in an earlier test has no model and gives false.
    o.erase("onboarding_completed");
    o["selected_model"] = "base";
    o["spoken_languages"] = json::Array{};
    o["selected_language"] = "auto";
    o["app_language"] = "zh-TW";
  }));
  AppSettings s = get_settings();
  EXPECT_TRUE(s.onboarding_completed);
  // The list was empty and is filled from two sources, each cut to its base language: "zh" from
  // the app language zh-TW, then "en" from the en-US given to use_languages(). The app language
  // comes first, and the selected language "auto" adds nothing.
  EXPECT_EQ(s.spoken_languages, (std::vector<std::string>{"zh", "en"}));
}

TEST_F(SettingsStoreTest, ChineseScriptMigrations) {
  struct Case {
    std::vector<std::string> os;
    std::vector<std::string> spoken;
    ChineseScript expected;
  };
  // The old value "traditional" is split by region. Spoken "yue" is enough for Hong Kong, and so
  // is "zh-HK" among the system's languages when only "en" is spoken; with neither sign the result
  // is the Taiwan form.
  for (const auto& c : {Case{{"en-US"}, {"yue"}, ChineseScript::TraditionalHk},
                        Case{{"en-US", "zh-HK"}, {"en"}, ChineseScript::TraditionalHk},
                        Case{{"en-US"}, {"en"}, ChineseScript::TraditionalTw}}) {
    use_languages({"en-US"}, c.os);
    write_store(v6_with([&](Obj& o) {
      o["chinese_script"] = "traditional";
      json::Array spoken;
      for (const auto& l : c.spoken) spoken.emplace_back(l);
      o["spoken_languages"] = std::move(spoken);
    }));
    EXPECT_EQ(get_settings().chinese_script, c.expected) << c.os.back();
    // The migrated value has to reach the file as well, under the name the reader accepts.
    EXPECT_EQ(*stored().find("chinese_script")->as_string(),
              json::wire_name(c.expected));
  }
  write_store(v6_with([](Obj& o) {
    o.erase("chinese_script");
    // With no stored script, the language tag supplies it: "zh-Hans" is split into the language
    // "zh" and the script Simplified. Without such a tag the script would be AsTranscribed, as for
    // the empty object.
    o["selected_language"] = "zh-Hans";
  }));
  AppSettings s = get_settings();
  EXPECT_EQ(s.selected_language, "zh");
  EXPECT_EQ(s.chinese_script, ChineseScript::Simplified);
}

TEST_F(SettingsStoreTest, ProviderResync) {
  write_store(v6_with([](Obj& o) {
    json::Array providers;
    // Each provider is a copy, so the edits shape only the stored list. Every edit probes one rule
    // of the merge with the built-in providers: an absent entry, a free choice on "custom", and
    // outdated or personal values on the others.
    for (auto p : default_post_process_providers()) {
      if (p.id == "bedrock_mantle") continue;
      if (p.id == "custom") p.api_format = PostProcessApiFormat::Anthropic;
      if (p.id == "openai") {
        p.supports_structured_output = false;
        // The address is the user's own and has to survive, although supports_structured_output of
        // the same provider is put back to the built-in value.
        p.base_url = "https://proxy.example/v1";
      }
      if (p.id == "groq") p.api_format = PostProcessApiFormat::Anthropic;
      providers.push_back(to_json_value(p));
    }
    // A provider the program does not know must be kept, in its place in the list.
    providers.push_back(to_json_value(PostProcessProvider{"mine", "Mine", "http://h"}));
    o["post_process_providers"] = std::move(providers);
    o["post_process_api_keys"].as_object()->erase("bedrock_mantle");
    o["post_process_models"].as_object()->erase("bedrock_mantle");
  }));
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_TRUE(cap.contains(log::Level::Debug,
                           "Updating supports_structured_output for provider 'openai' from false "
                           "to true"));
  EXPECT_TRUE(cap.contains(log::Level::Debug,
                           "Updating api_format for provider 'groq' from Anthropic to OpenAi"));
  std::vector<std::string> ids;
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  // The stored order is kept and the absent provider is added at the end, after "mine", and not at
  // its default place before "custom".
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq",
                                           "cerebras", "custom", "mine", "bedrock_mantle"}));
  EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
  EXPECT_EQ(s.post_process_providers[0].base_url, "https://proxy.example/v1");
  // Index 6 is "custom", which moves up from 7 because bedrock_mantle was left out. Its format is
  // the user's choice and stays Anthropic, whereas the same edit on "groq" was undone.
  EXPECT_EQ(s.post_process_providers[6].api_format, PostProcessApiFormat::Anthropic);
  // The key and model entries were erased together with the provider. The call to at() throws on
  // an absent id, so these lines also prove that the entries are there again.
  EXPECT_EQ(s.post_process_api_keys.at("bedrock_mantle"), "");
  EXPECT_EQ(s.post_process_models.at("bedrock_mantle"), "");
  EXPECT_EQ(stored(), s.to_json());
}

TEST_F(SettingsStoreTest, BindingForReset) {
  // An unknown id comes back as an error value that names the id, not as an empty binding that a
  // caller could store by mistake.
  EXPECT_EQ(binding_for_reset("nope"), std::unexpected(std::string("Binding with id 'nope' not found")));
  EXPECT_EQ(binding_for_reset("cancel"), "escape");
}

TEST_F(SettingsStoreTest, ApiKeysAreStoredProtectedAndNeverLogged) {
  // The capture starts before the key is entered, so the last check of this test covers the
  // logging of the save as well as of the later reads.
  log::Capture cap;
  update([](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-live-123"; });
  std::string text = file_text();
  EXPECT_EQ(text.find("sk-live-123"), std::string::npos);
  // The document needs a variable of its own because the pointer taken next points into it. Taken
  // from the temporary that stored() returns, the pointer would dangle after the statement.
  json::Value saved = stored();
  const std::string* sealed = saved.find("post_process_api_keys")->find("openai")->as_string();
  ASSERT_NE(sealed, nullptr);
  EXPECT_TRUE(sealed->starts_with("dpapi:"));
  // Empty keys stay empty: there is nothing to hide.
  EXPECT_EQ(*saved.find("post_process_api_keys")->find("groq")->as_string(), "");

  AppSettings s = get_settings();
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-live-123");
  // The reply form carries the key in clear, unlike the file. Its text must therefore never go
  // into a log message or a stored file.
  EXPECT_NE(s.to_reply_json().find(R"("openai":"sk-live-123")"), std::string::npos);
  // A different protector instance over the same blob format still reads it.
  shell::Store::forget_all();
  EXPECT_EQ(get_settings().post_process_api_keys.at("openai"), "sk-live-123");
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("sk-live-123"), std::string::npos);
}

TEST_F(SettingsStoreTest, MisplacedKeyNeverReachesTheLog) {
  // A key typed where the whole map belongs makes the parse fail on a text value. Such errors
  // usually quote the value, as with "five" above, which would put the key in the log; for this
  // member the reason is replaced by [REDACTED].
  write_store(v6_with([](Obj& o) { o["post_process_api_keys"] = "sk-misplaced"; }));
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_EQ(s.post_process_api_keys, default_post_process_api_keys());
  EXPECT_EQ(warnings(cap),
            (std::vector<std::string>{
                "Failed to parse stored settings ([REDACTED]); salvaging valid fields",
                "Dropping invalid settings field 'post_process_api_keys', keeping its default", kept_aside_line()}));
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("sk-misplaced"), std::string::npos);
}

TEST_F(SettingsStoreTest, PlainStoredKeyIsReadAndProtectedAtTheNextWrite) {
  write_store(v6_with([](Obj& o) { o["post_process_api_keys"].set("anthropic", "sk-plain"); }));
  EXPECT_EQ(get_settings().post_process_api_keys.at("anthropic"), "sk-plain");
  EXPECT_NE(file_text().find("sk-plain"), std::string::npos);  // nothing written yet
  // Changing an unrelated setting is enough: the whole record is written again, and with it the
  // key goes from clear to sealed.
  update([](AppSettings& s) { s.debug_mode = true; });
  EXPECT_EQ(file_text().find("sk-plain"), std::string::npos);
  EXPECT_EQ(get_settings().post_process_api_keys.at("anthropic"), "sk-plain");
}

TEST_F(SettingsStoreTest, UnreadableProtectedKeyIsKeptAsStored) {
  // The text bears the mark of a sealed key but cannot be opened. It must not pass for a key in
  // clear, so the provider's key reads as empty.
  write_store(v6_with([](Obj& o) { o["post_process_api_keys"].set("openai", "dpapi:00ff"); }));
  log::Capture cap;
  AppSettings s = get_settings();
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "");
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "The stored API key of provider 'openai' cannot be decrypted; it is kept "
                           "as stored"));
  // The key in memory is empty at this point. Writing that would destroy the stored text, which
  // might still be opened later, so a save of another setting has to carry "dpapi:00ff" over
  // unchanged.
  update([](AppSettings& t) { t.theme = Theme::Dark; });
  EXPECT_EQ(*stored().find("post_process_api_keys")->find("openai")->as_string(), "dpapi:00ff");
  // A new key replaces it.
  update([](AppSettings& t) { t.post_process_api_keys["openai"] = "sk-new"; });
  EXPECT_EQ(get_settings().post_process_api_keys.at("openai"), "sk-new");
}

TEST_F(SettingsStoreTest, AKeyThatCannotBeSealedIsKeptInMemoryAndNeverWrittenInClear) {
  // The listener gets a text when there is a problem and an empty optional once it is over, so the
  // last entry shows the present state.
  std::vector<std::optional<std::string>> told;
  set_save_state_listener([&](const std::optional<std::string>& problem) { told.push_back(problem); });
  // From here on the protector has no key to seal with, until the flag is set again further down.
  key_available_->store(false);
  log::Capture cap;
  // The update succeeds although the key could not be stored: the theme must not be lost because
  // of it. The key's own trouble is told through the log and the listener.
  ASSERT_TRUE(update([](AppSettings& s) {
    s.post_process_api_keys["zai"] = "sk-z";
    s.theme = Theme::Dark;
  }));
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "The API key of provider 'zai' cannot be protected; it is kept until the program ends "
                           "and stored once protection works again"));
  // The other settings are written; the key is not, and it is still used.
  EXPECT_EQ(file_text().find("sk-z"), std::string::npos);
  // The file shows the key as empty while the settings in use still hold it, so the two differ on
  // purpose until protection works.
  EXPECT_EQ(*stored().find("post_process_api_keys")->find("zai")->as_string(), "");
  EXPECT_EQ(*stored().find("theme")->as_string(), "dark");
  EXPECT_EQ(get_settings().post_process_api_keys.at("zai"), "sk-z");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "The settings cannot be saved: the API key of provider 'zai' cannot be protected; it is "
                         "kept until the program ends");
  // Were the program to end now: still not in clear, and the log says the
  // key is not stored.
  store_pending_keys_at_exit(std::chrono::milliseconds(0));
  EXPECT_EQ(file_text().find("sk-z"), std::string::npos);
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "The API key of provider 'zai' cannot be protected; it is not stored and must be entered "
                           "again"));
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("sk-z"), std::string::npos);

  // A change that cannot be written leaves no key behind in memory either.
  fs::rename(dir_, dir_.string() + "-away");
  std::ofstream(dir_) << "not a folder";
  ASSERT_FALSE(update([](AppSettings& s) { s.post_process_api_keys["groq"] = "sk-refused"; }));
  // The plain file has to go first, as the folder cannot be moved back onto a name that is taken
  // by a file.
  fs::remove(dir_);
  fs::rename(dir_.string() + "-away", dir_);
  // The refused key is rolled back together with the failed update, but the key for "zai", which
  // an earlier successful update left waiting, must not be lost with it.
  EXPECT_EQ(get_settings().post_process_api_keys.at("groq"), "");
  EXPECT_EQ(get_settings().post_process_api_keys.at("zai"), "sk-z");

  // Protection works again: the next save seals it.
  key_available_->store(true);
  // The update changes nothing, yet it has to write: the waiting key makes the file out of date
  // even when the settings in use are the same as before.
  update([](AppSettings&) {});
  EXPECT_EQ(file_text().find("sk-z"), std::string::npos);
  EXPECT_TRUE(stored().find("post_process_api_keys")->find("zai")->as_string()->starts_with("dpapi:"));
  EXPECT_EQ(told.back(), std::nullopt);
  shell::Store::forget_all();
  EXPECT_EQ(get_settings().post_process_api_keys.at("zai"), "sk-z");
  // The listener refers to a local variable of this test, so it has to be removed before that
  // variable goes out of scope.
  set_save_state_listener({});
}

// ---- A data protection key that is slow to come -----------------------------------

namespace {

using velto::test::StallingKeySource;
using namespace std::chrono_literals;


// The same key on every call, so that texts made by sealed(), the answers given through the gate
// and the checks in opened() all fit together.
dpapi::Key late_key() {
  dpapi::Key k{};
  k.fill(0x3C);
  return k;
}

// The key a stored text holds sealed under the late key; nothing for a text
// that is not sealed, or not under that key.
std::optional<std::string> opened(const std::string& stored_text) {
  if (!dpapi::is_protected_text(stored_text)) return std::nullopt;
  dpapi::AesGcmProtector p(std::make_unique<dpapi::FixedKeySource>(late_key()));
  // The second argument has to equal the one the settings pass when they seal a key, as texts
  // written by the program are opened here too. A change on one side alone would make every stored
  // key unreadable.
  return dpapi::unprotect_text(stored_text, "velto-settings-api-keys!", p);
}

std::string sealed(std::string_view clear) {
  dpapi::AesGcmProtector p(std::make_unique<dpapi::FixedKeySource>(late_key()));
  return *dpapi::protect_text(clear, "velto-settings-api-keys!", p);
}

}  // namespace

TEST_F(SettingsStoreTest, AKeyEnteredBeforeTheKeyComesIsKeptInMemoryAndWrittenSealedWhenItComes) {
  // The gate is shared because the test goes on using it after the key source, which holds it too,
  // has been handed to the protector.
  auto gate = std::make_shared<StallingKeySource::Gate>();
  set_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<StallingKeySource>(gate)));
  log::Capture cap;
  // The save has to return while the gate still holds back the key, so entering a key never
  // depends on how fast the key service is.
  auto r = without_waiting(*gate, [] {
    return update([](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-entered-early"; });
  });
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(gate->reached(1));
  // Not in the file, in clear or otherwise; read back from memory.
  EXPECT_EQ(file_text().find("sk-entered-early"), std::string::npos);
  EXPECT_EQ(*stored().find("post_process_api_keys")->find("openai")->as_string(), "");
  EXPECT_EQ(without_waiting(*gate, [] { return get_settings(); }).post_process_api_keys.at("openai"),
            "sk-entered-early");
  // A second save, of another setting, writes the whole record while the key is still waiting. It
  // must not let the waiting key slip into the file in clear.
  ASSERT_TRUE(without_waiting(*gate, [] { return update([](AppSettings& s) { s.debug_mode = true; }); }));
  EXPECT_EQ(file_text().find("sk-entered-early"), std::string::npos);
  EXPECT_TRUE(cap.contains(log::Level::Info,
                           "The API key of provider 'openai' is stored once the data protection key is ready"));

  // The key comes: the settings are written again, the key sealed.
  gate->answer({late_key()});
  // The second write is set off by the key's arrival and not by a call made here, so the file is
  // polled until it shows the sealed key.
  ASSERT_TRUE(velto::test::eventually([&] {
    const std::string text = file_text();
    // Checked on every round, not just at the end, so that each state of the file seen on the way
    // has to be free of the clear key.
    EXPECT_EQ(text.find("sk-entered-early"), std::string::npos);
    auto doc = json::Value::parse(text);
    // A text that does not parse gives a null pointer and so another round, instead of ending the
    // test.
    const json::Value* key = doc ? doc->find("settings")->find("post_process_api_keys")->find("openai") : nullptr;
    return key && key->as_string() && opened(*key->as_string()) == "sk-entered-early";
  })) << file_text();
  EXPECT_EQ(*stored().find("debug_mode")->as_bool(), true);
  EXPECT_EQ(get_settings().post_process_api_keys.at("openai"), "sk-entered-early");
  // Several saves and reads needed the key while it was on its way, yet it was created once. A
  // second creation could leave texts sealed under a key that is then replaced.
  EXPECT_EQ(gate->creates_seen(), 1);
  for (const auto& rec : cap.records()) EXPECT_EQ(rec.message.find("sk-entered-early"), std::string::npos);
}

// At start the key is fetched only for sealed keys the settings hold: with
// none, the keyring is not asked (where it has no keyring to keep a key in,
// it would prompt the user for a new one's password).
TEST_F(SettingsStoreTest, AtStartTheKeyIsNotAskedForWithoutSealedKeys) {
  // One key is empty and the other is in clear, so neither needs the data protection key in order
  // to be read.
  write_store(v6_with([&](Obj& o) {
    o["post_process_api_keys"].set("openai", "");
    o["post_process_api_keys"].set("anthropic", "sk-plain-from-before");
  }));
  auto gate = std::make_shared<StallingKeySource::Gate>();
  set_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<StallingKeySource>(gate)));
  prepare_protection();
  // That nothing happens can only be seen by waiting, so a passing run spends the full second
  // here.
  EXPECT_FALSE(gate->reached(1, 1s));
}

TEST_F(SettingsStoreTest, AtStartTheKeyIsFetchedForStoredSealedKeys) {
  // Sealed under the late key, so the text can be opened only after the gate gives that same key.
  write_store(v6_with([&](Obj& o) { o["post_process_api_keys"].set("openai", sealed("sk-sealed-before")); }));
  auto gate = std::make_shared<StallingKeySource::Gate>();
  set_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<StallingKeySource>(gate)));
  prepare_protection();
  EXPECT_TRUE(gate->reached(1));
  gate->answer({late_key()});
  // Until the key has arrived the provider's key reads as empty, so the value is polled and not
  // read once.
  EXPECT_TRUE(velto::test::eventually([] { return get_settings().post_process_api_keys.at("openai") == "sk-sealed-before"; }));
}

TEST_F(SettingsStoreTest, StoredKeysAreKeptAsStoredUntilTheKeyComes) {
  // Kept in a variable so that the stored text can be compared with it exactly. Equal text shows
  // that the save neither emptied the entry nor sealed it anew.
  const std::string openai = sealed("sk-sealed-before");
  write_store(v6_with([&](Obj& o) {
    o["post_process_api_keys"].set("openai", openai);
    o["post_process_api_keys"].set("anthropic", "sk-plain-from-before");
  }));
  auto gate = std::make_shared<StallingKeySource::Gate>();
  set_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<StallingKeySource>(gate)));
  log::Capture cap;
  // Read and saved while the key is on its way: the sealed key reads as
  // empty, with no word of damage, and is written back as it was; the key in
  // clear leaves the file and stays in use.
  const AppSettings s = without_waiting(*gate, [] { return get_settings(); });
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "");
  EXPECT_EQ(s.post_process_api_keys.at("anthropic"), "sk-plain-from-before");
  ASSERT_TRUE(without_waiting(*gate, [] { return update([](AppSettings& t) { t.theme = Theme::Dark; }); }));
  EXPECT_EQ(*stored().find("post_process_api_keys")->find("openai")->as_string(), openai);
  // The clear text leaves the file at the first save, even though its sealed form cannot be
  // written yet. Until then the key lives only in memory, which the next check reads.
  EXPECT_EQ(file_text().find("sk-plain-from-before"), std::string::npos);
  EXPECT_EQ(without_waiting(*gate, [] { return get_settings(); }).post_process_api_keys.at("anthropic"),
            "sk-plain-from-before");
  EXPECT_FALSE(cap.contains(log::Level::Warn, "cannot be decrypted"));

  // The key comes: the key left in clear by an earlier run is written
  // sealed, and the sealed one reads.
  gate->answer({late_key()});
  ASSERT_TRUE(velto::test::eventually([&] {
    // The document is held for the whole check, since the pointer taken from it is still used in
    // the return statement.
    const json::Value now = stored();
    const std::string* a = now.find("post_process_api_keys")->find("anthropic")->as_string();
    return a && opened(*a) == "sk-plain-from-before";
  })) << file_text();
  EXPECT_EQ(file_text().find("sk-plain-from-before"), std::string::npos);
  const AppSettings later = get_settings();
  EXPECT_EQ(later.post_process_api_keys.at("openai"), "sk-sealed-before");
  EXPECT_EQ(later.post_process_api_keys.at("anthropic"), "sk-plain-from-before");
  // The write set off by the key's arrival must build on the latest settings. One built on the
  // record as it was at the start would undo the theme chosen in between.
  EXPECT_EQ(later.theme, Theme::Dark);
  EXPECT_FALSE(cap.contains(log::Level::Warn, "cannot be decrypted"));
}

namespace {

// A Secret Service that gives no key for `why`, as one does that refused
// until it was given up, never answered, or did not store the key.
class UnservingService final : public dpapi::KeySource {
 public:
  explicit UnservingService(dpapi::NotServed why) : why_(why) {}
  dpapi::KeyLookup load() override { return {std::nullopt, false, why_}; }
  // Creating a key fails for the same reason as loading one, so the chain gets nothing from this
  // source either way and has to turn to the next.
  dpapi::KeyLookup create() override { return load(); }
  // The calls here return at once, but the source still reports that it can hold a caller up, so
  // it is treated like a service that might be slow.
  bool may_wait() const override { return true; }

 private:
  dpapi::NotServed why_;
};

}  // namespace

TEST_F(SettingsStoreTest, TheLogSaysOnceWhyTheKeyFileKeepsTheKey) {
  const fs::path key_file = path_.parent_path() / "dpapi.key";
  const struct {
    dpapi::NotServed why;
    std::string line;
  } cases[] = {
      {dpapi::NotServed::Refused,
       "The Secret Service refused to give the data protection key; the key file " + key_file.string() +
           " will serve"},
      {dpapi::NotServed::NoAnswer,
       "The Secret Service did not answer when asked for the data protection key; the key file " +
           key_file.string() + " will serve"},
      {dpapi::NotServed::NotStored,
       "The Secret Service did not store the data protection key; the key file " + key_file.string() +
           " will serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case has to start without a key file. With the one from the case before, the key would
    // already be there and need not be made.
    fs::remove(key_file);
    // The order in the chain is the order of preference: the service first, the key file when the
    // service gives nothing.
    set_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<dpapi::ChainKeySource>(
        std::make_unique<UnservingService>(c.why), std::make_unique<dpapi::FileKeySource>(key_file))));
    log::Capture cap;
    prepare_protection();
    // A key entered is sealed with the key file's key once it is made.
    ASSERT_TRUE(update([](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-entered"; }));
    ASSERT_TRUE(velto::test::eventually([&] {
      // Only loads and never creates, so a key found here was made by the program. Until the file
      // exists the result is empty and the check goes another round.
      const auto file_key = dpapi::FileKeySource(key_file).load().key;
      if (!file_key) return false;
      dpapi::AesGcmProtector with_file_key(std::make_unique<dpapi::FixedKeySource>(*file_key));
      const json::Value now = stored();
      const std::string* k = now.find("post_process_api_keys")->find("openai")->as_string();
      return k && dpapi::unprotect_text(*k, "velto-settings-api-keys!", with_file_key) == "sk-entered";
    })) << file_text();
    // A further save seals again and so gives the program a second chance to log the reason, which
    // the count below must not show.
    ASSERT_TRUE(update([](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-entered-again"; }));
    std::size_t said = 0;
    // The condition counts as 0 or 1. The whole message has to match, not a part of it, so each
    // case counts its own reason only.
    for (const auto& rec : cap.records()) said += rec.level == log::Level::Warn && rec.message == c.line;
    EXPECT_EQ(said, 1u);
  }
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesKeepEveryChange) {
  get_settings();
  // Each thread owns one counter-like setting and adds 1 to it 200 times.
  const std::vector<std::function<void(AppSettings&)>> bumps = {
      [](AppSettings& s) { ++s.hold_threshold_ms; },
      [](AppSettings& s) { ++s.history_limit; },
      [](AppSettings& s) { ++s.paste_delay_ms; },
      [](AppSettings& s) { ++s.paste_delay_after_ms; },
      [](AppSettings& s) { ++s.extra_recording_buffer_ms; },
      [](AppSettings& s) { ++s.auto_learn_threshold; },
      [](AppSettings& s) { ++s.language_detection_window_secs; },
      [](AppSettings& s) { s.custom_words.push_back("w"); },
  };
  std::vector<std::thread> threads;
  for (const auto& bump : bumps) {
    // The reference stays valid because the list outlives the threads, which are all joined before
    // the test goes on.
    threads.emplace_back([&bump] {
      for (int i = 0; i < 200; ++i) {
        if (i % 2) {
          update(bump);
        } else {
          // Every other round reads the settings from within the update. With a lock that the same
          // thread cannot take twice, this would hang.
          update([&](AppSettings& s) {
            (void)get_settings();  // a nested read inside an update is allowed
            bump(s);
          });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Forgetting the store makes the read below come from the file, so the counts prove what was
  // written and not just what was held in memory.
  shell::Store::forget_all();
  AppSettings s = get_settings();
  // Each total is the default plus 200 steps: 300 + 200 = 500 here, 5 + 200 = 205 for the history
  // and 60 + 200 = 260 for the two paste delays. A changed default therefore changes these
  // numbers.
  EXPECT_EQ(s.hold_threshold_ms, 500u);
  EXPECT_EQ(s.history_limit, 205u);
  EXPECT_EQ(s.paste_delay_ms, 260u);
  EXPECT_EQ(s.paste_delay_after_ms, 260u);
  EXPECT_EQ(s.extra_recording_buffer_ms, 200u);
  EXPECT_EQ(s.auto_learn_threshold, 203u);
  EXPECT_EQ(s.language_detection_window_secs, 205u);
  EXPECT_EQ(s.custom_words.size(), 200u);
}

// ---- The program's end -------------------------------------------------------------------

namespace {

// The program's chain: a Secret Service that holds every call until the
// test lets it answer, and the key file `key_file`.
std::shared_ptr<dpapi::Protector> program_protector(std::shared_ptr<StallingKeySource::Gate> gate,
                                                    const fs::path& key_file) {
  return std::make_shared<dpapi::AesGcmProtector>(std::make_unique<dpapi::ChainKeySource>(
      std::make_unique<StallingKeySource>(std::move(gate)), std::make_unique<dpapi::FileKeySource>(key_file)));
}

// The clear text of a stored key sealed under `key`; nothing otherwise.
std::optional<std::string> opened_with(const dpapi::Key& key, const std::string& stored_text) {
  // A text without the mark of a sealed key gives nothing, so a key left in the file in clear can
  // never pass for one that was opened.
  if (!dpapi::is_protected_text(stored_text)) return std::nullopt;
  dpapi::AesGcmProtector p(std::make_unique<dpapi::FixedKeySource>(key));
  return dpapi::unprotect_text(stored_text, "velto-settings-api-keys!", p);
}

}  // namespace

// A Secret Service that never answers, a stored key sealed under its key
// (which it does not give), and a key entered meanwhile: at the end the
// entered key is written sealed with the key file's key after the bound, the
// stored one is kept as stored, and the log says what was done without the
// key. The next start opens both, with the service answering or not.
TEST_F(SettingsStoreTest, AtTheEndAWaitingKeyIsStoredSealedWithTheKeyFile) {
  const fs::path key_file = dir_ / "dpapi.key";
  // Sealed under the key the silent service holds, so nothing in this run can open it. It must
  // come through both the save and the end of the program untouched.
  const std::string anthropic = sealed("sk-sealed-before");
  write_store(v6_with([&](Obj& o) { o["post_process_api_keys"].set("anthropic", anthropic); }));
  auto gate = std::make_shared<StallingKeySource::Gate>();
  set_protector(program_protector(gate, key_file));
  log::Capture cap;
  prepare_protection();
  ASSERT_TRUE(without_waiting(*gate, [] {
    return update([](AppSettings& s) {
      s.post_process_api_keys["openai"] = "sk-entered-late";
      s.theme = Theme::Dark;
    });
  }));
  EXPECT_EQ(file_text().find("sk-entered-late"), std::string::npos);
  EXPECT_EQ(*stored().find("post_process_api_keys")->find("openai")->as_string(), "");
  EXPECT_EQ(*stored().find("post_process_api_keys")->find("anthropic")->as_string(), anthropic);

  without_waiting(*gate, [] {
    // The service never answers, so the whole bound is waited out before the key file is used; a
    // short one keeps the test quick.
    store_pending_keys_at_exit(200ms);
    return 0;
  });
  // The file is opened through a source of its own, independent of the program's chain. That the
  // key is found shows it was made during the end step.
  const auto file_key = dpapi::FileKeySource(key_file).load().key;
  ASSERT_TRUE(file_key) << "no key file";
  const json::Value now = stored();
  EXPECT_EQ(opened_with(*file_key, *now.find("post_process_api_keys")->find("openai")->as_string()),
            "sk-entered-late");
  // Only waiting keys are sealed with the key file. Replacing this text would lose a key that the
  // service can still open at a later start.
  EXPECT_EQ(*now.find("post_process_api_keys")->find("anthropic")->as_string(), anthropic);
  EXPECT_EQ(*now.find("theme")->as_string(), "dark");
  EXPECT_EQ(file_text().find("sk-entered-late"), std::string::npos);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "The Secret Service did not answer when asked for the data protection "
                                             "key; the key file " + key_file.string() + " will serve"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "The API key of provider 'openai' is stored sealed with the key file " +
                                                 key_file.string() + " as the program ends"));
  for (const auto& rec : cap.records()) EXPECT_EQ(rec.message.find("sk-entered-late"), std::string::npos);
  // Releases the call still held at the gate before other protectors take over.
  gate->answer({std::nullopt, true, dpapi::NotServed::NoAnswer});

  // The next start, its service answering with the key it held.
  shell::Store::forget_all();
  // The two stored keys are now sealed under different keys: "anthropic" under the service's and
  // "openai" under the key file's. The first source gives a key straight away, so both can be read
  // only if the key file is tried as well.
  set_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<dpapi::ChainKeySource>(
      std::make_unique<dpapi::FixedKeySource>(late_key()), std::make_unique<dpapi::FileKeySource>(key_file))));
  AppSettings next = get_settings();
  EXPECT_EQ(next.post_process_api_keys.at("openai"), "sk-entered-late");
  EXPECT_EQ(next.post_process_api_keys.at("anthropic"), "sk-sealed-before");
  // One whose service is silent: the key file opens the key entered.
  shell::Store::forget_all();
  auto silent = std::make_shared<StallingKeySource::Gate>();
  // The answer is given before anyone asks, so this service fails without holding a call. Only
  // "openai" is checked afterwards, since the key for "anthropic" stays out of reach.
  silent->answer({std::nullopt, true, dpapi::NotServed::NoAnswer});
  set_protector(program_protector(silent, key_file));
  ASSERT_TRUE(velto::test::eventually(
      [] { return get_settings().post_process_api_keys.at("openai") == "sk-entered-late"; }));
}

// A key the service gives within the last bound seals the waiting key, and
// no key file is made; with no key waiting the end asks nothing and makes
// nothing.
TEST_F(SettingsStoreTest, AtTheEndTheServicesKeyServesWithinTheBoundAndNothingIsDoneWithoutAWaitingKey) {
  const fs::path key_file = dir_ / "dpapi.key";
  {
    auto gate = std::make_shared<StallingKeySource::Gate>();
    set_protector(program_protector(gate, key_file));
    without_waiting(*gate, [] {
      // With no key waiting, the call has to return at once. The long bound makes a needless wait
      // show up clearly.
      store_pending_keys_at_exit(60s);
      return 0;
    });
    // No time is allowed here, because the end step has already returned and any request it made
    // would have been seen.
    EXPECT_FALSE(gate->reached(1, 0s));
    EXPECT_FALSE(fs::exists(key_file));
  }
  auto gate = std::make_shared<StallingKeySource::Gate>();
  set_protector(program_protector(gate, key_file));
  ASSERT_TRUE(without_waiting(*gate, [] {
    return update([](AppSettings& s) { s.post_process_api_keys["groq"] = "sk-groq-waiting"; });
  }));
  ASSERT_TRUE(gate->reached(1));
  // The end step blocks until the key comes, so it runs on another thread while this one gives the
  // answer. The answer may arrive before the wait starts or during it, and either way the key has
  // to be stored sealed.
  auto end = std::async(std::launch::async, [] { store_pending_keys_at_exit(60s); });
  gate->answer({late_key()});
  ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
  // opened() uses the late key, so a match proves that the service's key sealed the text and not
  // one from a key file.
  EXPECT_EQ(opened(*stored().find("post_process_api_keys")->find("groq")->as_string()), "sk-groq-waiting");
  EXPECT_FALSE(fs::exists(key_file));
}
