/*
 * Builds fragments of TypeScript source text and supplies the JSON conversions that the field
 * tables do not cover by themselves. The text helpers turn element types, documentation and
 * strings into pieces of the type file, while HoursCodec adds a length rule to the ordinary array
 * reader. The language_status pair converts between the policy's flat status and the tagged
 * variant: the codec in the header calls to_tagged before writing and from_tagged after reading,
 * so a new kind has to be added to both.
 */
#include "ipc/records/records.hpp"

#include <charconv>

namespace velto::ipc {

std::string ts_array_of(std::string_view element) {
  if (element.find('|') != std::string_view::npos) return "(" + std::string(element) + ")[]";
  return std::string(element) + "[]";
}

std::string ts_doc(std::string_view doc, std::string_view indent) {
  if (doc.empty()) return {};
  std::string text(doc);
  for (std::size_t at = text.find("*/"); at != std::string::npos; at = text.find("*/", at + 3))
    text.replace(at, 2, "*\\/");
  const std::string pad(indent);
  if (text.find('\n') == std::string::npos) return pad + "/**" + text + " */\n";
  std::string out = pad + "/**\n";
  std::size_t from = 0;
  while (true) {
    const std::size_t end = text.find('\n', from);
    out += pad + " *" + text.substr(from, end == std::string::npos ? std::string::npos : end - from) + "\n";
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out + pad + " */\n";
}

std::string ts_string_literal(std::string_view s) {
  std::string out;
  json::append_escaped_string(out, s);
  return out;
}

json::Result<std::vector<std::uint64_t>> HoursCodec::read(json::Reader& r) {
  auto v = json::Codec<std::vector<std::uint64_t>>::read(r);
  if (!v) return v;
  // The array is read in full before its size is judged, so 23 elements end in an error and the
  // caller never indexes a short vector.
  if (v->size() != 24) return std::unexpected(r.located(json::Error::invalid_length(v->size(), "an array of length 24")));
  return v;
}

std::string optional_string_to_json(const std::optional<std::string>& text) {
  return json::to_compact([&](json::Writer& w) { json::Codec<std::optional<std::string>>::write(w, text); });
}

namespace language_status {

namespace policy = language_detection::policy;

Status to_tagged(const policy::LanguageStatus& s) {
  switch (s.kind) {
    case policy::LanguageStatus::Kind::Selected:
      return Selected{s.language};
    case policy::LanguageStatus::Kind::Auto:
      return Auto{};
    case policy::LanguageStatus::Kind::DetectorMissing:
      return DetectorMissing{s.fallback};
    case policy::LanguageStatus::Kind::AutoUnavailable:
      break;
  }
  // Only AutoUnavailable gets here. A fresh Reason holds OneLanguage, its first alternative, until
  // a case assigns another.
  Reason reason;
  switch (s.reason.kind) {
    case policy::AutoUnavailableReason::Kind::OneLanguage:
      reason = OneLanguage{};
      break;
    case policy::AutoUnavailableReason::Kind::Undetectable:
      reason = Undetectable{s.reason.languages};
      break;
    case policy::AutoUnavailableReason::Kind::NoMatch:
      reason = NoMatch{};
      break;
  }
  return AutoUnavailable{s.language, std::move(reason)};
}

policy::LanguageStatus from_tagged(const Status& s) {
  // Fields that the given alternative does not carry keep the flat struct's defaults.
  policy::LanguageStatus out;
  if (const auto* sel = std::get_if<Selected>(&s)) {
    out.kind = policy::LanguageStatus::Kind::Selected;
    out.language = sel->language;
  } else if (std::holds_alternative<Auto>(s)) {
    out.kind = policy::LanguageStatus::Kind::Auto;
  } else if (const auto* dm = std::get_if<DetectorMissing>(&s)) {
    out.kind = policy::LanguageStatus::Kind::DetectorMissing;
    out.fallback = dm->fallback;
  } else if (const auto* au = std::get_if<AutoUnavailable>(&s)) {
    out.kind = policy::LanguageStatus::Kind::AutoUnavailable;
    out.language = au->language;
    if (std::holds_alternative<OneLanguage>(au->reason)) {
      out.reason.kind = policy::AutoUnavailableReason::Kind::OneLanguage;
    } else if (const auto* un = std::get_if<Undetectable>(&au->reason)) {
      out.reason.kind = policy::AutoUnavailableReason::Kind::Undetectable;
      out.reason.languages = un->languages;
    } else {
      out.reason.kind = policy::AutoUnavailableReason::Kind::NoMatch;
    }
  }
  return out;
}

}  // namespace language_status

}  // namespace velto::ipc
