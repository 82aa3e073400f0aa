/*
 * Turns manifest text into a checked Manifest and puts version texts in order. parse_manifest()
 * tests the version with parse_version() and hands each package object to entry_of(); the first
 * fault ends the parse with a message. compare() works on parsed versions and depends on
 * parse_version() having refused numeric identifiers with leading zeros.
 */
#include "updater/manifest.hpp"

#include <charconv>

namespace velto::updater {

namespace {

// Empty text is not a number, which is how number() comes to refuse the missing part in "1..2".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros, as the version rules say.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value above the 64-bit range, such as 18446744073709551616, sets ec and is refused instead
  // of wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Serves pre-release and build identifiers alike. Refusing empty ones rejects "1.2.3-" and
// "1.2.3+a..b".
bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// A missing key and a JSON null both succeed with an empty optional; only a value of another type
// is an error.
std::expected<std::optional<std::string>, std::string> optional_string(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected("the update manifest's `" + std::string(key) + "` is not a string");
  return std::optional<std::string>(*v->as_string());
}

// Checks presence and type only, so an empty `url` or `signature` string passes. `where` names the
// object in the messages.
std::expected<PlatformEntry, std::string> entry_of(const json::Value& v, std::string_view where) {
  if (!v.is_object()) return std::unexpected("the update manifest's " + std::string(where) + " is not an object");
  PlatformEntry e;
  const json::Value* url = v.find("url");
  const json::Value* sig = v.find("signature");
  if (url == nullptr || !url->is_string())
    return std::unexpected("the update manifest's " + std::string(where) + " has no `url`");
  if (sig == nullptr || !sig->is_string())
    return std::unexpected("the update manifest's " + std::string(where) + " has no `signature`");
  e.url = *url->as_string();
  e.signature = *sig->as_string();
  return e;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata is cut off before the search for '-', since it may hold one itself: in
  // "1.2.3+a-b" the dash does not start a pre-release. It is checked, then dropped.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    while (true) {
      const auto dot = build.find('.');
      if (!identifier_ok(build.substr(0, dot))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      build.remove_prefix(dot + 1);
    }
  }
  Version v;
  // The first dash splits, and later ones belong to the identifiers: "1.2.3-rc-1.2" gives "rc-1"
  // and "2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    while (true) {
      const auto dot = pre.find('.');
      const std::string_view id = pre.substr(0, dot);
      // "0" and "01a" pass but "01" does not; compare() needs this to order numbers by their
      // length.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A release orders after its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" comes before "10". Comparing
      // as text also keeps numbers too long for 64 bits in order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers order first
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // With all shared identifiers equal, the shorter list orders first: "alpha" before "alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto doc = json::Value::parse(text);
  if (!doc) return std::unexpected("the update manifest is not valid JSON: " + doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  Manifest m;
  const json::Value* version = doc->find("version");
  if (version == nullptr || !version->is_string())
    return std::unexpected(std::string("the update manifest has no `version`"));
  m.version = *version->as_string();
  // Only the text is kept, but this test guarantees that a caller can parse m.version again and
  // get a value.
  if (!parse_version(m.version))
    return std::unexpected("the update manifest's version is not a semantic version: " + m.version);
  auto notes = optional_string(*doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  auto date = optional_string(*doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  m.pub_date = *date;
  // `platforms` takes precedence over a top-level `url`; a null `platforms` counts as absent.
  if (const json::Value* platforms = doc->find("platforms"); platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object())
      return std::unexpected(std::string("the update manifest's `platforms` is not an object"));
    for (const auto& [key, value] : *platforms->as_object()) {
      auto e = entry_of(value, "platform `" + key + "`");
      // One malformed entry rejects the whole manifest, even if it is for another platform.
      if (!e) return std::unexpected(e.error());
      m.platforms.emplace(key, std::move(*e));
    }
  } else if (doc->find("url") != nullptr) {
    auto e = entry_of(*doc, "top level");
    if (!e) return std::unexpected(e.error());
    m.single = std::move(*e);
  } else {
    return std::unexpected(std::string("the update manifest has neither `platforms` nor `url`"));
  }
  // Moved last, because the pointers and references used above reach into the document.
  m.raw = std::move(*doc);
  return m;
}

}  // namespace velto::updater
