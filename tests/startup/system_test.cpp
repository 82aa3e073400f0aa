#include <gtest/gtest.h>

#include <map>

#include "platform/system/system.hpp"

using namespace velto::platform::system;

TEST(SystemLanguages, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LC_ALL", "fr_FR@euro"}, {"LANG", "de_DE.UTF-8"}}, {"fr-FR"}},
      {{{"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"pt-BR"}},
      {{{"LANGUAGE", "zh_TW:zh_CN:en"}, {"LANG", "zh_TW.UTF-8"}}, {"zh-TW", "zh-CN", "en"}},
      {{{"LANGUAGE", "sv:sv"}, {"LANG", "sv_SE.UTF-8"}}, {"sv"}},
      {{{"LANGUAGE", "fr"}, {"LANG", "C"}}, {}},  // LANGUAGE is ignored in the C locale
      {{{"LANGUAGE", ""}, {"LANG", "es_ES.UTF-8"}}, {"es-ES"}},
      {{{"LANG", "bad value!"}}, {}},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(preferred_languages(lookup), c.languages);
  }
}

TEST(SystemFacts, ProbeAndName) {
  EXPECT_EQ(native_machine(), std::nullopt);
  set_native_machine_probe([] { return std::optional<std::uint16_t>(kMachineArm64); });
  EXPECT_EQ(native_machine(), kMachineArm64);
  set_native_machine_probe({});
  EXPECT_EQ(native_machine(), std::nullopt);
  EXPECT_FALSE(computer_name().empty());
}
