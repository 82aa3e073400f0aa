/*
 * Reads the microphone consent values from the registry and reduces them to one answer, and words
 * the hint for denied desktop access. Each value is fetched as UTF-16, converted to UTF-8 and
 * compared exactly, so case matters. The hint function is independent of the reading and works
 * only on the error it is given.
 */
#include "velto-recorder/backend/permission.hpp"

namespace velto::recorder::permission {

namespace reg = platform::registry;

namespace {
// Writes one code point as one to four bytes; the caller must already have replaced surrogates,
// since they are not checked here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf16_lossy(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // A valid pair is joined and both units are consumed: D83D DE00 gives 0x10000 + 0xF400 + 0x200
    // = 0x1F600. The size test comes before s[i + 1] is read, so a high surrogate at the end falls
    // through to U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> read_consent_value(reg::Registry& registry, reg::Root root, std::string_view key) {
  // 32 bytes: 16 UTF-16 units including the terminator.
  auto v = registry.get_string(root, key, "Value", 16);
  if (!v) return std::nullopt;
  return utf16_lossy(*v);
}

MicrophoneConsent read_microphone_consent(reg::Registry& registry) {
  const std::string user_nonpackaged = std::string(kConsentKey) + "\\NonPackaged";
  const std::optional<std::string> values[] = {
      read_consent_value(registry, reg::Root::LocalMachine, kConsentKey),
      read_consent_value(registry, reg::Root::CurrentUser, kConsentKey),
      read_consent_value(registry, reg::Root::CurrentUser, user_nonpackaged),
  };
  // One "Deny" decides at once, whatever the other values are. A missing or unfamiliar value only
  // rules out Allowed, so Allow, absent, Deny is Denied, while Allow, Allow, absent is Unknown.
  bool all_allow = true;
  for (const auto& v : values) {
    if (v && *v == "Deny") return MicrophoneConsent::Denied;
    if (!v || *v != "Allow") all_allow = false;
  }
  return all_allow ? MicrophoneConsent::Allowed : MicrophoneConsent::Unknown;
}

RecorderError add_desktop_access_hint(RecorderError error) {
  if (error.context()) {
    // The joined text is built in a separate string before set_context replaces the context it was
    // read from.
    std::string text = std::string(kDesktopAccessHint) + ": " + *error.context();
    error.set_context(text);
  } else {
    error.set_context(kDesktopAccessHint);
  }
  return error;
}

}  // namespace velto::recorder::permission
