/*
 * Follows the way from locale variables to the language suggestion: the variables become a list of
 * tags, the list becomes JSON with short language codes and a Chinese script, and a script assigns
 * that JSON to a window global. Two tests supply made-up variables, while the last runs detection
 * on the real environment and checks only its log record.
 */
#include "system_languages/system_languages.hpp"

#include <gtest/gtest.h>

#include <map>

#include "logging/log.hpp"

namespace velto::system_languages {
namespace {

// The returned lookup owns the map, so it stays valid after the caller's temporary is gone.
platform::system::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SystemLanguages, SuggestionFromTheLanguageList) {
  struct Case {
    std::string language;
    std::string suggestion;
  };
  // The first three distinct languages are kept, then English is added if missing:
  // "fr_CA:fr_FR:en_GB:de_DE:it_IT" gives fr, en, de and drops it. A script subtag beats the
  // region, so "zh_Hans_HK" is simplified although "zh_HK" is not.
  const std::vector<Case> cases = {
      {"de_DE:fr_FR", R"({"languages":["de","fr","en"],"chinese_script":null})"},
      {"zh_Hant_TW", R"({"languages":["zh","en"],"chinese_script":"traditional_tw"})"},
      {"fr_CA:fr_FR:en_GB:de_DE:it_IT", R"({"languages":["fr","en","de"],"chinese_script":null})"},
      {"de_DE:it_IT:es_ES:pt_BR", R"({"languages":["de","it","es","en"],"chinese_script":null})"},
      {"zh_Hans_HK", R"({"languages":["zh","en"],"chinese_script":"simplified"})"},
      {"zh_HK", R"({"languages":["zh","en"],"chinese_script":"traditional_hk"})"},
      {"zh_TW", R"({"languages":["zh","en"],"chinese_script":"traditional_tw"})"},
      {"zh_CN", R"({"languages":["zh","en"],"chinese_script":"simplified"})"},
      {"iw_IL", R"({"languages":["he","en"],"chinese_script":null})"},
  };
  for (const auto& c : cases) {
    // LANG has to name a real locale, because LANGUAGE is ignored under "C".
    auto list = read_windows_languages(env_of({{"LANGUAGE", c.language}, {"LANG", "en_US.UTF-8"}}));
    // No note means the list came from LANGUAGE and not from the fallback.
    EXPECT_FALSE(list.note) << c.language;
    EXPECT_EQ(suggestion_json(list.languages), c.suggestion) << c.language;
  }
  // Cantonese and script subtags.
  EXPECT_EQ(suggestion_json({"yue-HK"}).substr(suggestion_json({"yue-HK"}).find("chinese")),
            R"(chinese_script":"traditional_hk"})");
  EXPECT_NE(suggestion_json({"yue-Hans"}).find(R"("simplified")"), std::string::npos);
  EXPECT_EQ(suggestion_json({}), R"({"languages":["en"],"chinese_script":null})");
  EXPECT_EQ(init_script({"en-US"}),
            R"(window.__VELTO_SYSTEM_LANGUAGES__ = {"languages":["en"],"chinese_script":null};)");
}

TEST(SystemLanguages, DisplayLanguagesWithANoteWhenTheListIsEmpty) {
  // Without LANGUAGE the tag comes from LANG, and the note records that fallback.
  auto list = read_windows_languages(env_of({{"LANG", "pt_BR.UTF-8@euro"}}));
  EXPECT_EQ(list.languages, std::vector<std::string>{"pt-BR"});
  EXPECT_EQ(list.note, "Windows listed no preferred languages; using the display languages");
  // "C" turns LANGUAGE off and names no language.
  auto c = read_windows_languages(env_of({{"LANGUAGE", "de_DE"}, {"LC_ALL", "C"}}));
  EXPECT_TRUE(c.languages.empty());
  EXPECT_TRUE(c.note);
}

TEST(SystemLanguages, DetectLogsTheList) {
  // Must exist before detect() runs in order to catch its record.
  log::Capture capture;
  detect();
  bool seen = false;
  for (const auto& r : capture.records()) {
    seen = seen || (r.level == log::Level::Info && r.target == "velto_app_lib::system_languages" &&
                    r.message.starts_with("System languages: ["));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velto::system_languages
