/*
 * Bounds or checks the values of a few settings fields and writes them through settings::update. A
 * setter with a tray effect runs it only after the save succeeded; the path check stores nothing
 * and only returns a verdict.
 */
#include "commands/setters/setters.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "shortcut/ports.hpp"
#include "tray/tray_state.hpp"

namespace velto::commands::setters {

std::uint32_t detection_window_secs(std::uint32_t secs) {
  if (secs < 3) return kMinDetectionWindowSecs;
  return std::min(secs, kMaxDetectionWindowSecs);
}

float feedback_volume(float volume) {
  // std::clamp hands NaN back unchanged, since both of its comparisons are false, so NaN has to be
  // caught first.
  if (std::isnan(volume)) return 1.0f;
  return std::clamp(volume, 0.0f, 1.0f);
}

std::expected<void, std::string> change_audio_feedback_volume_setting(float volume) {
  const float stored = feedback_volume(volume);
  if (auto saved = settings::update([stored](AppSettings& s) { s.audio_feedback_volume = stored; }); !saved)
    return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> change_language_detection_setting(const AppHandle& app, LanguageDetectionMode mode) {
  if (auto saved = settings::update([mode](AppSettings& s) { s.language_detection = mode; }); !saved)
    return std::unexpected(saved.error());
  // Without registered hooks, or with an empty tray_sync, the refresh is skipped and the setter
  // still succeeds.
  if (auto hooks = app.try_state<shortcut::ShortcutHooks>(); hooks && hooks->tray_sync) hooks->tray_sync();
  return {};
}

std::expected<void, std::string> change_show_tray_icon_setting(const AppHandle& app, bool enabled) {
  if (auto saved = settings::update([enabled](AppSettings& s) { s.show_tray_icon = enabled; }); !saved)
    return std::unexpected(saved.error());
  if (auto tray = app.try_state<tray::TrayController>()) tray->set_visible(enabled);
  return {};
}

std::expected<void, std::string> check_external_script_path(const std::optional<std::string>& path) {
  if (!path || path->empty()) return {};
  // Checked before the file test so that an over-long text is not echoed in the message below.
  if (auto ok = settings::check_text(*path, settings::kMaxScriptPathChars, settings::kScriptPathTooLong); !ok)
    return ok;
  const std::string& p = *path;
  struct stat st {};
  // The early return for empty text makes front() valid here. stat follows symbolic links, so a
  // link to an executable regular file passes.
  if (p.front() != '/' || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0)
    return std::unexpected("External script '" + p + "' is not an absolute path to an executable file");
  return {};
}

}  // namespace velto::commands::setters
