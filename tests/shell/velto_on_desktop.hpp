// The built `velto` on a private desktop, as the end-to-end tests start and
// watch it from outside: started with its output going to a file, the
// window of the test it dictates into, and the lines of its log.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "shell/dictation_home.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"

namespace velto::test {

// A private desktop with the accessibility bus, and `home` made the home of
// a user past onboarding whose main window opens at start, light and in
// English: where the tests that press the built program's pages through the
// bus begin.
inline std::expected<std::unique_ptr<DesktopSession>, std::string> accessible_desktop(const std::filesystem::path& home) {
  auto desktop = DesktopSession::start({.accessibility = true});
  if (!desktop) return desktop;
  (*desktop)->apply_to_environment();
  use_dictation_home(home);
  ::unsetenv("NO_AT_BRIDGE");  // the pages are pressed through the accessibility bus
  settings::update([](settings::AppSettings& s) {
    s.theme = Theme::Light;
    s.app_language = "en";
    s.start_hidden = false;
  });
  return desktop;
}

// Presses a chord on the keyboard as a hand does: the keys down in order
// ("ctrl", "shift", "d"), the last one pressed and released, the others up
// in reverse.
inline void press_chord(const DesktopSession& desktop, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) desktop.run({"xdotool", "keydown", keys[i]});
  desktop.run({"xdotool", "key", keys.back()});
  for (std::size_t i = keys.size() - 1; i-- > 0;) desktop.run({"xdotool", "keyup", keys[i]});
}

// What the program logs when a recording has its first microphone samples.
inline constexpr const char* kRecordingReady = "Microphone is receiving samples; recording is ready";

// The built program.
inline const std::filesystem::path kVeltoBinary = std::filesystem::path(VELTO_BINARY_DIR) / "velto";

// Starts the built program on `desktop` with its output going to `output`,
// through `wrapper` when one is given (a command put in front of the
// program's, such as a tracer); the pid, or -1. (`stop` ends the whole
// group, wrapper and program.)
inline int start_velto(DesktopSession& desktop, const std::filesystem::path& output,
                       const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv{"sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>&1", "sh", output.string()};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(kVeltoBinary.string());
  return desktop.spawn(argv);
}

// For a test that failed: the warnings and errors the program logged in
// `home`, each cut to 400 characters, and the start of what it printed to
// `output`.
inline void print_program_problems(const std::filesystem::path& home, const std::filesystem::path& output) {
  std::istringstream log(program_log(home));
  for (std::string line; std::getline(log, line);)
    if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos)
      std::fprintf(stderr, "velto.log: %s\n", line.substr(0, 400).c_str());
  std::fprintf(stderr, "velto output: %s\n", read_file(output).substr(0, 4000).c_str());
}

// Whether the program started in `home` has set up its shortcuts (it is
// ready for a dictation) within `limit`.
inline bool wait_until_ready(const std::filesystem::path& home,
                             std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  return eventually([&] { return program_log(home).find("Shortcuts initialized successfully") != std::string::npos; },
                    limit);
}

// How often `what` stands in the log the program wrote in `home`.
inline std::size_t log_count(const std::filesystem::path& home, const std::string& what) {
  const std::string log = program_log(home);
  std::size_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++n;
  return n;
}

#ifdef VELTO_FIELD_WINDOW
// Opens the application the user dictates into: a window titled
// "dictation-target" with a text entry whose text it writes to
// `entry_file`. Its window id, or "" when it did not show within 20 s.
inline std::string open_field_window(DesktopSession& desktop, const std::filesystem::path& entry_file) {
  if (desktop.spawn({VELTO_FIELD_WINDOW, "dictation-target", entry_file.string()}) <= 0) return {};
  std::string id;
  if (!eventually([&] { return !(id = desktop.output({"xdotool", "search", "--name", "^dictation-target$"})).empty(); },
                  std::chrono::seconds(20)))
    return {};
  return id.substr(0, id.find('\n'));
}
#endif

}  // namespace velto::test
