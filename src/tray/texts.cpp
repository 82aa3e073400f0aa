/*
 * Holds the translated records and picks one per locale code. The raw rows are converted once into
 * a shared table, which for_locale searches up to three times: for the whole code, for a key
 * derived from script or primary language, and for English. notice_title then selects one field of
 * a record.
 */
#include "tray/texts.hpp"

#include <cstdlib>

#include "chinese_script/chinese_script.hpp"
#include "text/text_util.hpp"
#include "utils/strings.hpp"

namespace velto::tray {
namespace tray_i18n {
namespace {

struct RawRecord {
  const char* key;
  std::array<const char*, 26> texts;
};

const RawRecord kRecords[] = {
#include "tray/tray_texts.inc"
};

// Purely positional: t[0] fills ai_incomplete and t[25] fills not_saved. All fields are strings,
// so a change in field order that the rows do not follow still compiles and mixes up the texts.
TrayTexts make(const std::array<const char*, 26>& t) {
  return TrayTexts{t[0],  t[1],  t[2],  t[3],  t[4],  t[5],  t[6],  t[7],  t[8],  t[9],  t[10], t[11], t[12],
                   t[13], t[14], t[15], t[16], t[17], t[18], t[19], t[20], t[21], t[22], t[23], t[24], t[25]};
}


}  // namespace

const std::vector<std::pair<std::string, TrayTexts>>& translations() {
  // A function-local static is initialised once even with concurrent first callers, and the table
  // is not changed afterwards.
  static const std::vector<std::pair<std::string, TrayTexts>> table = [] {
    std::vector<std::pair<std::string, TrayTexts>> t;
    for (const auto& r : kRecords) t.emplace_back(r.key, make(r.texts));
    return t;
  }();
  return table;
}

TrayTexts for_locale(std::optional<std::string_view> locale) {
  std::string n = text_util::to_lower(locale.value_or("en"));
  for (char& c : n) {
    if (c == '_') c = '-';
  }
  // Without a hyphen, find gives npos and the whole code is kept; "pt-br" gives "pt".
  const std::string p = n.substr(0, n.find('-'));
  const auto& table = translations();
  for (const auto& [key, texts] : table) {
    if (utils::equal_ascii_nocase(key, n)) return texts;
  }
  std::string chosen = p;
  // A detected script replaces the primary language as the key; otherwise a Traditional Chinese
  // code starting with "zh" would get the "zh" record.
  if (auto script = chinese_script::chinese_script_for_locale(n)) {
    chosen = *script == chinese_script::ChineseScript::Simplified ? "zh" : "zh-TW";
  }
  for (const auto& [key, texts] : table) {
    if (key == chosen) return texts;
  }
  for (const auto& [key, texts] : table) {
    if (key == "en") return texts;
  }
  std::abort();  // English translations must exist
}

}  // namespace tray_i18n

// Returns a reference into `t`, so the record must outlive its use.
const std::string& notice_title(const TrayTexts& t, NoticeCode code) {
  switch (code) {
    case NoticeCode::TranscriptionFailed: return t.transcription_failed;
    case NoticeCode::PasteFailed: return t.paste_failed;
    case NoticeCode::PasteBlockedElevated: return t.paste_blocked_elevated;
    case NoticeCode::NoMicrophone: return t.no_microphone;
    case NoticeCode::MicrophoneSilent: return t.microphone_silent;
    case NoticeCode::MicPermissionDenied: return t.mic_permission_denied;
    case NoticeCode::RecordingFailed: return t.recording_failed;
    case NoticeCode::ModelLoadFailed: return t.model_load_failed;
    case NoticeCode::NoModelSelected: return t.no_model_selected;
    case NoticeCode::PostProcessFailed: return t.post_process_failed;
    case NoticeCode::FileTranscriptionFailed: return t.file_transcription_failed;
    case NoticeCode::FilePostProcessFailed: return t.file_post_process_failed;
    case NoticeCode::AiUnavailable: return t.ai_unavailable;
    case NoticeCode::AiIncomplete: return t.ai_incomplete;
    case NoticeCode::NotSaved: return t.not_saved;
  }
  return t.transcription_failed;
}

}  // namespace velto::tray
