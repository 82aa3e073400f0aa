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

template <class E>
void field_enum(json::Writer& w, std::string_view key, const std::optional<E>& e) {
  if (e)
    json::field_string(w, key, json::wire_name(*e));
  else
    json::field_null(w, key);
}

}  // namespace

std::expected<HistoryEntry, std::string> HistoryEntry::from_row(const Statement& row) {
  HistoryEntry e;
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

void write_json(json::Writer& w, const HistoryEntry& e) {
  w.begin_object();
  json::field_i64(w, "id", e.id);
  json::field_string(w, "file_name", e.file_name);
  json::field_i64(w, "timestamp", e.timestamp);
  json::field_bool(w, "saved", e.saved);
  json::field_string(w, "title", e.title);
  json::field_string(w, "transcription_text", e.transcription_text);
  json::field_optional_string(w, "post_processed_text", e.post_processed_text);
  json::field_optional_string(w, "post_process_prompt", e.post_process_prompt);
  json::field_bool(w, "post_process_requested", e.post_process_requested);
  json::field_optional_string(w, "source_name", e.source_name);
  json::field_optional_string(w, "language", e.language);
  field_enum(w, "language_source", e.language_source);
  json::field_optional_string(w, "app_name", e.app_name);
  json::field_optional_string(w, "app_label", e.app_label);
  field_enum(w, "app_category", e.app_category);
  w.end_object();
}

std::string to_json(const HistoryEntry& e) {
  json::Writer w;
  write_json(w, e);
  return w.take();
}

std::string PaginatedHistory::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : entries) write_json(w, e);
  w.end_array();
  json::field_bool(w, "has_more", has_more);
  w.end_object();
  return w.take();
}

namespace {
std::string entry_payload(std::string_view action, const HistoryEntry& e) {
  json::Writer w;
  w.begin_object();
  json::field_string(w, "action", action);
  w.key("entry");
  write_json(w, e);
  w.end_object();
  return w.take();
}
std::string id_payload(std::string_view action, std::int64_t id) {
  json::Writer w;
  w.begin_object();
  json::field_string(w, "action", action);
  json::field_i64(w, "id", id);
  w.end_object();
  return w.take();
}
}  // namespace

std::string added_payload(const HistoryEntry& e) { return entry_payload("added", e); }
std::string updated_payload(const HistoryEntry& e) { return entry_payload("updated", e); }
std::string deleted_payload(std::int64_t id) { return id_payload("deleted", id); }
std::string toggled_payload(std::int64_t id) { return id_payload("toggled", id); }

std::string title_for(std::int64_t timestamp) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const auto t = static_cast<time_t>(timestamp);
  struct tm local {};
  char buf[128];
  if (static_cast<std::int64_t>(t) == timestamp && localtime_r(&t, &local) != nullptr && c_locale != nullptr &&
      strftime_l(buf, sizeof buf, "%B %e, %Y - %l:%M%p", &local, c_locale) > 0)
    return buf;
  return fmt::format("Recording {}", timestamp);
}

// Used by the manager to bind enumerations.
std::optional<std::string> language_source_name(const std::optional<LanguageSource>& s) { return stored_name(s); }
std::optional<std::string> app_category_name(const std::optional<AppCategory>& c) { return stored_name(c); }

}  // namespace velto::history
