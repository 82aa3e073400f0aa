#pragma once
// The user's preferred languages, read once per run, and the suggestion the
// web interface starts from: up to three of those languages that the model
// catalog knows, English always among them, and the Chinese script the
// user's locale implies.
//
// On Linux the preferred list is the LANGUAGE variable; when it names none,
// the display language of the locale (LC_ALL, LC_MESSAGES, LANG) is used and
// a note says so. The suggestion reaches every page as
// `window.__VELTO_SYSTEM_LANGUAGES__`, set by an initialisation script of the
// shell plugin "system-languages" before the page's own scripts run.

#include <optional>
#include <string>
#include <vector>

#include "platform/system/system.hpp"

namespace velto::system_languages {

struct SystemLanguageList {
  std::vector<std::string> languages;  // tags such as "en-US", most preferred first
  std::optional<std::string> note;     // why the list is the fallback, when it is
};

inline constexpr const char* kPluginName = "system-languages";

// Reads the system's lists (the initialiser of the once-per-process value).
SystemLanguageList read_windows_languages(const platform::system::EnvLookup& env = platform::system::process_env);
// The once-per-process list.
const SystemLanguageList& system_language_list();

// Reads the list (once) and logs it: the note at warn level, then
// "System languages: [...]" at info level.
void detect();

// {"languages":[...],"chinese_script":...} for a list of tags.
std::string suggestion_json(const std::vector<std::string>& tags);
// "window.__VELTO_SYSTEM_LANGUAGES__ = <suggestion>;"
std::string init_script(const std::vector<std::string>& tags);

struct ShellPlugin {
  std::string name;
  std::string init_script;
};
// The plugin whose only effect is the initialisation script for this run's list.
ShellPlugin init_plugin();

}  // namespace velto::system_languages
