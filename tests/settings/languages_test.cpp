// System languages: locale tag, Chinese script, spoken-language codes.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system/system.hpp"
#include "settings/settings.hpp"

using namespace velto;
using namespace velto::settings;

// A script subtag outranks the region, so zh-Hans-HK is Simplified although zh-HK is
// TraditionalHk. Without a script the region decides, and with neither the language does: zh gives
// Simplified, yue gives TraditionalHk. Macau shares the Hong Kong variant, an underscore works
// like a hyphen, and a tag that is not Chinese yields no script.
TEST(SettingsLanguages, ChineseScriptForLocale) {
  struct Case {
    const char* tag;
    std::optional<ChineseScript> script;
  };
  const Case cases[] = {
      {"zh-Hans-HK", ChineseScript::Simplified}, {"zh-HK", ChineseScript::TraditionalHk},
      {"zh-Hant-MO", ChineseScript::TraditionalHk}, {"zh-Hant", ChineseScript::TraditionalTw},
      {"zh_TW", ChineseScript::TraditionalTw},  {"zh", ChineseScript::Simplified},
      {"zh-SG", ChineseScript::Simplified},     {"yue", ChineseScript::TraditionalHk},
      {"yue-Hans", ChineseScript::Simplified},  {"yue-TW", ChineseScript::TraditionalTw},
      {"en-US", std::nullopt},                  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chinese_script_for_locale(c.tag), c.script) << c.tag;
}

TEST(SettingsLanguages, LocaleTagAndDefaultScript) {
  // The two lists differ on purpose: the locale tag comes from the interface languages, while the
  // script comes from the system languages, where en-US is passed over and zh-TW decides.
  set_environment({.preferred_ui_languages = [] { return std::vector<std::string>{"pt_BR"}; },
                   .os_preferred_languages = [] {
                     return std::vector<std::string>{"en-US", "zh-TW"};
                   },
                   .known_language_code = [](std::string_view) { return true; }});
  EXPECT_EQ(system_locale_tag(), "pt-BR");
  EXPECT_EQ(default_chinese_script(), ChineseScript::TraditionalTw);
  set_environment({.preferred_ui_languages = [] { return std::vector<std::string>{}; },
                   .os_preferred_languages = [] { return std::vector<std::string>{"en-US"}; },
                   .known_language_code = [](std::string_view) { return true; }});
  // The answer is "en", not "en-US": with no interface language the tag falls back to plain
  // English and does not consult the system list.
  EXPECT_EQ(system_locale_tag(), "en");
  EXPECT_EQ(default_chinese_script(), ChineseScript::AsTranscribed);
  // The installed environment outlives the test, so it is removed here to keep later tests from
  // reading these fixed languages.
  clear_environment();
}

// Without an installed environment the settings read the system languages by
// the system layer's rule, the one the program's own list follows: LANGUAGE
// counts only while the locale in force for messages names a language.
TEST(SettingsLanguages, ProcessEnvironmentFollowsTheSystemLayersRule) {
  struct Case {
    const char* language;
    const char* lc_messages;
    const char* lang;
    std::vector<std::string> languages;
  };
  // Empty variables count as unset, so in the second case LC_MESSAGES decides. The codeset and
  // modifier are cut off, turning de_DE.UTF-8@euro into de-DE, and the trailing colon in LANGUAGE
  // adds no empty entry.
  const Case cases[] = {
      {"pt_BR:en_GB:", "de_DE.UTF-8@euro", "C.UTF-8", {"pt-BR", "en-GB"}},
      {"", "de_DE.UTF-8@euro", "C.UTF-8", {"de-DE"}},
      {"zh_TW", "", "C", {}},  // LANGUAGE is ignored under the C locale
      {"", "", "C", {}},       // "C" names no language
  };
  ::setenv("LC_ALL", "", 1);
  // LC_ALL is emptied first because a value inherited from the machine would outrank the
  // LC_MESSAGES and LANG set for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " / " + c.lc_messages + " / " + c.lang);
    ::setenv("LANGUAGE", c.language, 1);
    ::setenv("LC_MESSAGES", c.lc_messages, 1);
    ::setenv("LANG", c.lang, 1);
    clear_environment();
    EXPECT_EQ(os_preferred_languages(), c.languages);
    // Both layers are asked under the same variables, so a change to the rule in just one of them
    // fails here.
    EXPECT_EQ(platform::system::preferred_languages(), c.languages);
  }
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_HK.UTF-8", 1);
  // LANG alone is left to name the language now, and both the tag and the script must follow from
  // it.
  clear_environment();
  EXPECT_EQ(system_locale_tag(), "zh-HK");
  EXPECT_EQ(default_chinese_script(), ChineseScript::TraditionalHk);
  ::unsetenv("LANG");
  clear_environment();
}

TEST(SettingsLanguages, SpokenLanguageCodes) {
  set_environment({.preferred_ui_languages = [] { return std::vector<std::string>{}; },
                   .os_preferred_languages = [] { return std::vector<std::string>{}; },
                   .known_language_code = [](std::string_view c) {
                     return c == "zh" || c == "en" || c == "he" || c == "fr";
                   }});
  // Step by step: zh-TW shortens to zh, iw-IL becomes the newer code he, xx is not known and drops
  // out, ZH repeats zh, and fr_CA gives fr. English is then added at the end, as it is for an
  // empty list.
  EXPECT_EQ(spoken_language_codes({"zh-TW", "iw-IL", "xx", "ZH", "fr_CA"}),
            (std::vector<std::string>{"zh", "he", "fr", "en"}));
  EXPECT_EQ(spoken_language_codes({}), (std::vector<std::string>{"en"}));
  // Neither fil nor nb is in the known codes installed above, so normalizing renames a code
  // without checking it against them.
  EXPECT_EQ(normalize_language_code("tl-PH"), "fil");
  EXPECT_EQ(normalize_language_code("no"), "nb");
  clear_environment();
}

TEST(SettingsLanguages, DefaultRecordLists) {
  AppSettings d = get_default_settings();
  EXPECT_EQ(d.bindings.size(), 3u);
  EXPECT_EQ(d.post_process_providers.size(), 8u);
  EXPECT_EQ(d.post_process_providers.back(),
            (PostProcessProvider{"custom", "Custom", "http://localhost:11434/v1", true,
                                 std::string("/models"), false, PostProcessApiFormat::Openai}));
  // Providers are checked by position here, so inserting one before the fourth breaks this line
  // even if nothing else changed.
  EXPECT_EQ(d.post_process_providers[3].api_format, PostProcessApiFormat::Anthropic);
  EXPECT_EQ(d.post_process_api_keys.size(), 8u);
  EXPECT_EQ(d.post_process_models.size(), 8u);
  EXPECT_EQ(d.post_process_prompts.size(), 2u);
  auto has = [](const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  };
  for (const auto& p : d.post_process_prompts) EXPECT_TRUE(has(p.prompt, "${output}"));
  EXPECT_TRUE(has(d.post_process_prompts[0].prompt, "${custom_words}"));
  EXPECT_TRUE(has(d.post_process_prompts[0].prompt, "${known_corrections}"));
  AppSettings w;
  w.language_detection_window_secs = 0;
  // The window is held between 1 and 30 seconds at 16000 samples each: 0 counts as 1 and gives
  // 16000, 5 gives 80000. The last value stops at 30 times 16000, 480000, and would show a 32-bit
  // product that wrapped.
  EXPECT_EQ(w.language_detection_window_samples(), 16000u);
  w.language_detection_window_secs = 5;
  EXPECT_EQ(w.language_detection_window_samples(), 80000u);
  w.language_detection_window_secs = 4000000000u;
  EXPECT_EQ(w.language_detection_window_samples(), 480000u);
}
