// Readers of the settings record and its nested records from a JSON document
// value: the object form (key by key, unknown keys skipped) and the
// positional form (an array of member values in declaration order), both
// driven by the field tables in settings.hpp.

#include <array>

#include "settings/settings.hpp"
#include "utils/strings.hpp"

namespace velto::settings {

using json::Error;
using json::Result;
using json::Value;

namespace {

// Bound by reference, so the readers below and field_names() all work from one table. Its entry
// order is also the meaning of each position in the array form, so moving an entry changes how
// stored arrays read.
constexpr const auto& kTable = json::Fields<AppSettings>::table;

}  // namespace

Result<LogLevel> log_level_from_json(const Value& v) {
  const auto names = json::wire_names<LogLevel>();
  if (auto s = v.as_string()) {
    // Only the lookup is lower-cased: "WARN" is looked up as "warn", while the error below quotes
    // the spelling that was given.
    if (auto level = json::from_wire_name<LogLevel>(utils::to_lower_ascii(*s))) return *level;
    return std::unexpected(Error::unknown_variant(*s, names));
  }
  // A number not held as unsigned, such as -1, skips this block and gets the type error at the
  // end, not the range error.
  if (auto n = v.as_number(); n && n->is_unsigned()) {
    std::uint64_t x = n->unsigned_value();
    // The cast relies on LogLevel counting from 0 in wire-name order: 1 becomes 0 (trace), 5
    // becomes 4 (error). Testing x >= 1 first keeps 0 from wrapping round in x - 1.
    if (x >= 1 && x <= names.size()) return static_cast<LogLevel>(x - 1);
    return std::unexpected(Error::invalid_value(v.describe(), "1-5"));
  }
  return std::unexpected(Error::invalid_type(v.describe(), "a string or integer representing log level"));
}

Result<std::optional<std::string>> parse_transcribe_gpu_device(const Value& v) {
  // Success holding an empty optional, not a failure: a stored number is dropped and the rest of
  // the record still loads.
  if (v.is_null() || v.is_number()) return std::optional<std::string>{};
  if (auto s = v.as_string()) return std::optional<std::string>(*s);
  return std::unexpected(Error::custom(std::string(kGpuDeviceError)));
}

// ---- Nested records ----------------------------------------------------------------

Result<ShortcutBinding> binding_from_json_value(const Value& v) {
  return json::Codec<ShortcutBinding>::from_value(v);
}

Result<LLMPrompt> prompt_from_json_value(const Value& v) { return json::Codec<LLMPrompt>::from_value(v); }

Result<PostProcessProvider> provider_from_json_value(const Value& v) {
  return json::Codec<PostProcessProvider>::from_value(v);
}

Result<BindingMap> AppSettings::bindings_from_json(const Value& v) { return json::Codec<BindingMap>::from_value(v); }

// ---- AppSettings ---------------------------------------------------------------------

const std::array<std::string_view, kFieldCount>& field_names() {
  // Static storage keeps the returned reference valid after the call.
  static constexpr std::array<std::string_view, kFieldCount> kNames = json::field_names(kTable);
  return kNames;
}

std::optional<std::size_t> AppSettings::read_field_name(std::string_view key) {
  return json::field_index(kTable, key);
}

Result<AppSettings> AppSettings::from_json_object(const json::Object& o) {
  // Gaps are filled from this record, not from the member initializers in AppSettings.
  return json::read_record_object(o, kTable, missing_member_values());
}

Result<AppSettings> AppSettings::from_json_array(const json::Array& a) {
  return json::read_record_array(a, kTable, missing_member_values());
}

Result<AppSettings> AppSettings::from_json_value(const Value& v) {
  return json::read_record_value(v, kTable, missing_member_values());
}

Result<AppSettings> AppSettings::from_json_text(std::string_view text) {
  // The text goes straight to the reader, not through from_json_value, so repeated keys and error
  // positions can be reported.
  return json::read_record_value_text(text, kTable, missing_member_values());
}

}  // namespace velto::settings
