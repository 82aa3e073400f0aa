// The settings record as the interface and the diagnostic descriptions see
// it: its 70 members in declaration order (which is also the key order of its
// reply form), and its one-line description with the API keys hidden.
#pragma once

#include <string>

#include "diagnostic/describe.hpp"
#include "ipc/records/records.hpp"
#include "settings/settings.hpp"

namespace velto::ipc {

// Every member of the settings record, in declaration order: the settings'
// own table (every member optional for a reader; missing ones take their
// defaults).
inline constexpr const auto& app_settings_fields = json::Fields<settings::AppSettings>::table;


// "AppSettings { settings_schema_version: 6, bindings: {...}, ... }".
std::string describe_settings(const settings::AppSettings& s);

}  // namespace velto::ipc

namespace velto::diagnostic {

// The API keys: each provider id with "[REDACTED]" when a key is stored and
// "" when it is empty; nothing of a key itself.
template <>
struct Describe<settings::SecretMap> {
  static Status describe(const settings::SecretMap& keys, Sink& out);
};

template <>
struct Describe<settings::AppSettings> {
  static Status describe(const settings::AppSettings& s, Sink& out) {
    return describe_record("AppSettings", ipc::app_settings_fields, s, out);
  }
};

}  // namespace velto::diagnostic
