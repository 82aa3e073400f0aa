#pragma once
// The tray's texts in the interface languages: 27 locales, each a complete
// record of 26 texts (menu labels and notice titles). `for_locale` picks the
// best record for a locale code: an exact key (ASCII case ignored, "_" read as
// "-"), else by Chinese script (Traditional -> "zh-TW", Simplified -> "zh"),
// else the primary language, else English.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/wire_enums.hpp"

namespace velto::tray {

struct TrayTexts {
  std::string ai_incomplete;
  std::string ai_unavailable;
  std::string auto_;  // "auto"
  std::string cancel;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string file_post_process_failed;
  std::string file_transcription_failed;
  std::string language;
  std::string mic_permission_denied;
  std::string microphone_silent;
  std::string model;
  std::string model_load_failed;
  std::string no_microphone;
  std::string no_model_selected;
  std::string other_languages;
  std::string paste_blocked_elevated;
  std::string paste_failed;
  std::string post_process_failed;
  std::string quit;
  std::string recording_failed;
  std::string secure_input_warning;
  std::string settings;
  std::string transcription_failed;
  std::string unload_model;
  // The title of the NotSaved notice (the dictation or the settings could
  // not be saved).
  std::string not_saved;
  bool operator==(const TrayTexts&) const = default;
};

namespace tray_i18n {

// The table, in key order of insertion ("ar" ... "zh-TW"); built on first use.
const std::vector<std::pair<std::string, TrayTexts>>& translations();
TrayTexts for_locale(std::optional<std::string_view> locale);

}  // namespace tray_i18n

// The notice title of a code.
const std::string& notice_title(const TrayTexts& texts, NoticeCode code);

}  // namespace velto::tray
