/*
 * Turns rows of the history table into entries, entries into event payloads and timestamps into
 * titles. entry_from_row() fills an entry column by column and returns the first column error, so
 * a caller gets a complete entry or none. The two enumerations are stored as their wire names: the
 * helpers here convert them on the way in and on the way out, and an absent value stays absent in
 * both directions.
 */
#include "managers/history/entry.hpp"

#include <locale.h>
#include <time.h>

#include <fmt/format.h>

#include "json/json.hpp"

namespace velto::history {

namespace {

template <class E>
std::optional<E> optional_enum(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return json::from_wire_name<E>(*stored);
}

template <class E>
std::optional<std::string> stored_name(const std::optional<E>& e) {
  if (!e) return std::nullopt;
  return std::string(json::wire_name(*e));
}

}  // namespace

std::expected<HistoryEntry, std::string> entry_from_row(const Statement& row) {
  HistoryEntry e;
// The macro uses the field's name as the column name too, so a field read this way must be called
// exactly like its column. Its else branch returns from the enclosing function.
#define VELTO_READ(field, getter)                                   \
  if (auto v = row.getter(#field); v) e.field = std::move(*v);      \
  else return std::unexpected(v.error());
  VELTO_READ(id, get_i64)
  VELTO_READ(file_name, get_text)
  VELTO_READ(timestamp, get_i64)
  VELTO_READ(saved, get_bool)
  VELTO_READ(title, get_text)
  VELTO_READ(transcription_text, get_text)
  VELTO_READ(post_processed_text, get_optional_text)
  VELTO_READ(post_process_prompt, get_optional_text)
  VELTO_READ(post_process_requested, get_bool)
  VELTO_READ(source_name, get_optional_text)
  VELTO_READ(language, get_optional_text)
  std::optional<std::string> language_source, app_category;
  if (auto v = row.get_optional_text("language_source"); v) language_source = std::move(*v);
  else return std::unexpected(v.error());
  VELTO_READ(app_name, get_optional_text)
  VELTO_READ(app_label, get_optional_text)
  if (auto v = row.get_optional_text("app_category"); v) app_category = std::move(*v);
  else return std::unexpected(v.error());
#undef VELTO_READ
  e.language_source = optional_enum<LanguageSource>(language_source);
  e.app_category = optional_enum<AppCategory>(app_category);
  return e;
}

std::string added_payload(const HistoryEntry& e) {
  return to_json(HistoryUpdatePayload{ipc::history_update::Added{e}});
}
std::string updated_payload(const HistoryEntry& e) {
  return to_json(HistoryUpdatePayload{ipc::history_update::Updated{e}});
}
std::string deleted_payload(std::int64_t id) { return to_json(HistoryUpdatePayload{ipc::history_update::Deleted{id}}); }
std::string toggled_payload(std::int64_t id) { return to_json(HistoryUpdatePayload{ipc::history_update::Toggled{id}}); }

std::string title_for(std::int64_t timestamp) {
  // Created on the first call and kept for the program's life, since later titles use the same
  // locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const auto t = static_cast<time_t>(timestamp);
  struct tm local {};
  char buf[128];
  // The comparison catches a timestamp that a narrower time_t would cut short. Timestamp 0 in UTC
  // gives "January  1, 1970 - 12:00AM": %e pads the day with a space.
  if (static_cast<std::int64_t>(t) == timestamp && localtime_r(&t, &local) != nullptr && c_locale != nullptr &&
      strftime_l(buf, sizeof buf, "%B %e, %Y - %l:%M%p", &local, c_locale) > 0)
    return buf;
  return fmt::format("Recording {}", timestamp);
}

// Used by the manager to bind enumerations.
std::optional<std::string> language_source_name(const std::optional<LanguageSource>& s) { return stored_name(s); }
std::optional<std::string> app_category_name(const std::optional<AppCategory>& c) { return stored_name(c); }

}  // namespace velto::history
