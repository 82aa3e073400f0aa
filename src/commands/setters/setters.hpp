#pragma once
// Bodies of the settings page's one-field setters that need no module of
// their own: each loads the settings record, changes one member and writes
// the whole record back under the settings mutex (settings::update), then
// replies null. A few follow up with the tray. A change that cannot be
// saved (a full disk, a store that cannot be written) is answered with the
// store's reason ("The settings cannot be saved: ..."), and nothing else
// happens then.
//
// Bounds. The setting commands store what they are given, except:
//   - durations the program waits for: paste delays 0..5,000 ms, the hold
//     threshold 0..10,000 ms, the extra recording time 0..10,000 ms (a
//     larger value is stored as the bound: a paste delay runs on the main
//     thread, and no wait may overflow a time point);
//   - the feedback volume: a finite 0..1 (an infinity is stored as the bound
//     of its sign);
//   - the language detection window: 2..30 s (below 3 stores 2);
//   - the auto-learn threshold: 1..10 sightings;
//   - the external paste script: null or the empty text unset it in effect;
//     a path longer than settings::kMaxScriptPathChars is refused with
//     settings::kScriptPathTooLong; any other text must be an absolute path
//     to an executable regular file, else the command refuses with
//     "External script '<path>' is not an absolute path to an executable
//     file" and stores nothing.
//
// Registration (src/lib/commands.cpp) names the member:
//   d.sync("change_reliable_paste_setting", {"enabled"}, setters::store(&AppSettings::reliable_paste));

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/shell/shell.hpp"
#include "settings/bounds.hpp"
#include "settings/settings.hpp"

namespace velto::commands::setters {

using platform::shell::AppHandle;
using settings::AppSettings;

inline constexpr std::uint64_t kMaxPasteDelayMs = 5'000;
inline constexpr std::uint64_t kMaxHoldThresholdMs = 10'000;
inline constexpr std::uint64_t kMaxExtraRecordingBufferMs = 10'000;
inline constexpr std::uint32_t kMinDetectionWindowSecs = 2;
inline constexpr std::uint32_t kMaxDetectionWindowSecs = 30;
inline constexpr std::uint32_t kMinAutoLearnThreshold = 1;
inline constexpr std::uint32_t kMaxAutoLearnThreshold = 10;

// Stores `value` in `member`; the store's reason when it cannot be saved.
template <class T>
std::expected<void, std::string> store_value(T AppSettings::*member, T value) {
  if (auto saved = settings::update([&](AppSettings& s) { s.*member = std::move(value); }); !saved)
    return std::unexpected(saved.error());
  return {};
}

// The body that stores its argument unchanged in `member`.
template <class T>
auto store(T AppSettings::*member) {
  return [member](T value) { return store_value(member, std::move(value)); };
}

// The body that stores its argument clamped to [low, high] in `member`.
template <class T>
auto store_clamped(T AppSettings::*member, T low, T high) {
  return [member, low, high](T value) { return store_value(member, std::clamp(value, low, high)); };
}

// The detection window: 0, 1 and 2 store 2; 3..29 themselves; 30 and more 30.
std::uint32_t detection_window_secs(std::uint32_t secs);
// The feedback volume as stored: within 0..1; NaN keeps the default 1.
float feedback_volume(float volume);

// Each setter fails with the settings store's reason when the change cannot
// be saved (nothing else happens then).
std::expected<void, std::string> change_audio_feedback_volume_setting(float volume);
// Stores the mode, then refreshes the tray (its language menu shows it).
std::expected<void, std::string> change_language_detection_setting(const AppHandle& app, LanguageDetectionMode mode);
// Stores the flag, then shows or hides the tray icon (a failure is logged
// by the tray and not answered).
std::expected<void, std::string> change_show_tray_icon_setting(const AppHandle& app, bool enabled);

// Whether `path` may be stored as the external paste script (see above).
std::expected<void, std::string> check_external_script_path(const std::optional<std::string>& path);

}  // namespace velto::commands::setters
