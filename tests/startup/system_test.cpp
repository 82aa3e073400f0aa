/*
 * Checks what the system layer reports about its host: preferred languages from locale variables,
 * the machine type and computer name, and a program's display name from desktop entries. The
 * language and desktop tests pass in their own variable lookup, so the locale and applications of
 * the machine running them do not decide the outcome. The machine probe is state shared by the
 * whole process, so its test clears it again at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/system/system.hpp"
#include "support/temp_dir.hpp"

using namespace velto::platform::system;

TEST(SystemLanguages, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    // Expected tags in order of preference: encoding and modifier are cut and the underscore
    // becomes a hyphen, so "fr_FR@euro" gives "fr-FR". Repeats collapse, so "sv:sv" gives one
    // "sv".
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
    // An unset variable gives nullopt, a set but empty one gives "". The case with an empty
    // LANGUAGE covers the second and still falls back to LANG.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(preferred_languages(lookup), c.languages);
  }
}

TEST(SystemFacts, ProbeAndName) {
  // Holds only while no earlier test in this process has left a probe installed.
  EXPECT_EQ(native_machine(), std::nullopt);
  set_native_machine_probe([] { return std::optional<std::uint16_t>(kMachineArm64); });
  EXPECT_EQ(native_machine(), kMachineArm64);
  // An empty function removes the probe; left in place, it would report Arm64 to later tests.
  set_native_machine_probe({});
  EXPECT_EQ(native_machine(), std::nullopt);
  EXPECT_FALSE(computer_name().empty());
}

// The desktop names an executable by its entry's Name: entries written here
// into a private data folder, looked up by the Exec program or the window
// class, the user's folder before the system's.
TEST(DesktopEntries, NameTheExecutableTheyRun) {
  namespace fs = std::filesystem;
  velto::test::TempDir dir{"desktop-entries"};
  const fs::path user = dir.path() / "user", system = dir.path() / "system";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // Plain files without execute permission are enough, since the test only looks them up and never
  // runs them.
  for (const char* exe : {"writer", "chat-app", "mailer", "viewer", "hidden-app"}) std::ofstream(bin / exe) << "#!/bin/sh\n";
  auto entry = [](const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the entry is fully on disk
    // before any lookup.
    std::ofstream(file) << body;
  };
  // The localised Name and the Name of the later action group must both lose to "Writer Pro", and
  // the %U placeholder must not spoil the match.
  entry(user / "applications" / "writer.desktop",
        "[Desktop Entry]\nType=Application\nName=Writer Pro\nName[de]=Schreiber\nExec=" + (bin / "writer").string() +
            " %U\n\n[Desktop Action New]\nName=New Document\n");
  // Runs the same program as the user's entry, so only the folder order decides between the two
  // names.
  entry(system / "applications" / "writer.desktop",
        "[Desktop Entry]\nType=Application\nName=Writer (system)\nExec=" + (bin / "writer").string() + "\n");
  entry(system / "applications" / "vendor" / "chat.desktop",
        "[Desktop Entry]\nType=Application\nName=Chat App\nExec=env GDK_BACKEND=x11 \"chat-app\" --quiet\n");
  // Exec names another program, which leaves StartupWMClass as the only link to "mailer".
  entry(system / "applications" / "mail.desktop",
        "[Desktop Entry]\nType=Application\nName=Mail Client\nExec=/opt/mail/run.sh\nStartupWMClass=MAILER\n");
  // Exec would match, so Hidden=true alone must rule this entry out.
  entry(system / "applications" / "hidden.desktop",
        "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\nExec=hidden-app\n");
  entry(system / "applications" / "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\nExec=viewer\n");
  // PATH is unset here too, so the bare "chat-app" command must be matched without it.
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_DATA_HOME") return user.string();
    if (std::string_view(name) == "XDG_DATA_DIRS") return system.string();
    return std::nullopt;
  };
  const std::vector<std::pair<fs::path, std::optional<std::string>>> cases = {
      {bin / "writer", "Writer Pro"},           // the user's entry first; the unlocalised Name
      {bin / "chat-app", "Chat App"},           // a bare command after env, in quotes, in a subfolder
      {bin / "mailer", "Mail Client"},          // by the window class, whatever its case
      {bin / "viewer", std::nullopt},           // not an application
      {bin / "hidden-app", std::nullopt},       // hidden
      {dir.path() / "elsewhere" / "writer", std::nullopt},  // another file of the same name
      {bin / "unknown", std::nullopt},
  };
  for (const auto& [exe, name] : cases) EXPECT_EQ(executable_description(exe, env), name) << exe;
}
