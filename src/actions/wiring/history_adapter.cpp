#include "actions/wiring/history_adapter.hpp"

namespace velto::actions::wiring {

namespace {

velto::AppCategory category_of(actions::AppCategory c) {
  switch (c) {
    case actions::AppCategory::Email: return velto::AppCategory::Email;
    case actions::AppCategory::Chat: return velto::AppCategory::Chat;
    case actions::AppCategory::Document: return velto::AppCategory::Document;
    case actions::AppCategory::Other: break;
  }
  return velto::AppCategory::Other;
}

}  // namespace

std::expected<void, std::string> save_dictation_record(history::HistoryManager& history, const HistoryRecord& r,
                                                       const AppLabeler& labeler) {
  std::optional<history::LanguageChoice> language;
  if (r.language_source) {
    if (auto source = json::from_wire_name<LanguageSource>(*r.language_source))
      language = history::LanguageChoice{r.language, *source};
  }
  std::optional<history::CapturedApp> app;
  if (r.app.exe_name) {
    app = history::CapturedApp{r.app.exe_name, labeler ? labeler(r.app) : r.app.exe_name, category_of(r.app.category)};
  }
  auto saved = history.save_dictation(r.file_name, r.transcription_text, r.post_process_requested,
                                      r.post_processed_text, r.post_process_prompt, language, app);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace velto::actions::wiring
