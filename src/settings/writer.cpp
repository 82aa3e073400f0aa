// The two writers of the settings record, both driven by the field tables
// in settings.hpp: the stored document value and the compact reply text.

#include "settings/settings.hpp"

namespace velto::settings {

using json::Value;
using json::Writer;

namespace {

template <class R>
void write_compact(const R& rec, std::string& out) {
  Writer w(out, json::Form::Compact);
  json::Codec<R>::write(w, rec);
}

}  // namespace

// ---- Nested records ----------------------------------------------------------------

Value to_json_value(const ShortcutBinding& b) { return json::Codec<ShortcutBinding>::to_value(b); }
Value to_json_value(const LLMPrompt& p) { return json::Codec<LLMPrompt>::to_value(p); }
Value to_json_value(const PostProcessProvider& p) { return json::Codec<PostProcessProvider>::to_value(p); }

void to_json(const ShortcutBinding& b, std::string& out) { write_compact(b, out); }
void to_json(const LLMPrompt& p, std::string& out) { write_compact(p, out); }
void to_json(const PostProcessProvider& p, std::string& out) { write_compact(p, out); }

// ---- The record ------------------------------------------------------------------------

Value AppSettings::to_json() const { return json::Codec<AppSettings>::to_value(*this); }

std::string AppSettings::to_reply_json() const {
  std::string out;
  write_compact(*this, out);
  return out;
}

bool operator==(const AppSettings& a, const AppSettings& b) {
  // Same stored form (NaN volumes compare equal as null).
  return a.to_json() == b.to_json();
}

}  // namespace velto::settings
