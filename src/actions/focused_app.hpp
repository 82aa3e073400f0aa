#pragma once
// The application the user dictates into, captured at the start of every
// dictation while its window still has the focus, and the test whether the
// focused window's process runs with more privileges than the program.
//
// Capture: the focused window's process executable (lower-cased file name
// and full path) and its category (email, chat, document, other), decided
// by the application rules: an executable listed under `apps`, or, for a
// browser, the window title matched against `titles` (the rule whose last
// occurrence starts furthest right wins; on a tie the later rule). The
// record goes into one process-wide slot; the stop of the dictation takes a
// copy.
//
// Log target: "velto_app_lib::quib_context" (capture),
// "velto_app_lib::utils" (privilege test).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input/focus/focus.hpp"

namespace velto::actions {

// Log target of the focus and cancellation steps.
inline constexpr const char* kUtilsTarget = "velto_app_lib::utils";

enum class AppCategory { Email, Chat, Document, Other };
// "email", "chat", "document", "other".
std::string_view category_wire_name(AppCategory c);

struct FocusedApp {
  std::optional<std::string> exe_name;
  std::optional<std::filesystem::path> image_path;
  AppCategory category = AppCategory::Other;
  friend bool operator==(const FocusedApp&, const FocusedApp&) = default;
};

struct TitleRule {
  std::string contains;
  AppCategory category = AppCategory::Other;
};
struct AppRules {
  std::uint32_t version = 1;
  std::map<std::string, AppCategory> apps;
  std::vector<std::string> browsers;
  std::vector<TitleRule> titles;
};

// The rules used when no cached rules exist (version 1).
const AppRules& builtin_rules();

// Category of an executable name (lower-cased) with a window title.
AppCategory categorize(const AppRules& rules, std::string_view exe_name, std::string_view title);

// Captures the focused application into the slot and logs
// "Recording in {} ({})". `cached_rules` supplies the rules cache file's
// rules (none: the built-in rules), read on first use only.
void capture_focused_app(platform::input::FocusSource* focus,
                         const std::function<std::optional<AppRules>()>& cached_rules = {});
// A copy of the slot, or the no-capture value.
FocusedApp current_focused_app();
// Replaces the rules in memory (after a successful rules download).
void replace_rules(AppRules rules);
// Forgets the slot and the rules in memory (tests).
void reset_focus_state();

// True when the focused window's process runs with more privileges than the
// program (effective uid root while the program is not, or another user),
// or when the program may not look at that process; false when nothing can
// be determined.
bool focused_window_integrity(platform::input::FocusSource* focus);

}  // namespace velto::actions
