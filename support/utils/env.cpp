/*
 * Reads environment variables and decides whether a value switches a flag on. The bytes from
 * getenv are checked as UTF-8, trimmed at both ends, lowered and compared with the few words that
 * mean off; other text means on.
 */
#include "utils/env.hpp"

#include <cstdint>
#include <cstdlib>

#include "utils/strings.hpp"

namespace velto::utils {

// Copies the value, since a later change to the environment may overwrite getenv's storage. A
// variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = env_raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The multi-byte Unicode white-space characters, as UTF-8.
constexpr std::string_view kMultiByteSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool flag_value_enabled(const std::optional<std::string>& raw) {
  if (!raw || !is_valid_utf8(*raw)) return false;
  // Unicode white space that can appear in UTF-8 text at either end.
  auto ws_len_front = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Whole sequences are matched and removed, so trimming never splits a character.
    for (auto m : kMultiByteSpaces)
      if (s.starts_with(m)) return m.size();
    return 0;
  };
  auto ws_len_back = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    for (auto m : kMultiByteSpaces)
      if (s.ends_with(m)) return m.size();
    return 0;
  };
  std::string_view v = *raw;
  while (std::size_t k = ws_len_front(v)) v.remove_prefix(k);
  while (std::size_t k = ws_len_back(v)) v.remove_suffix(k);
  const std::string lower = to_lower_ascii(v);
  // " Off\n" is trimmed and lowered to "off" and gives false; a value of only spaces becomes empty
  // and gives false; "2" gives true.
  return !(lower.empty() || lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

bool env_flag_enabled(const char* name) { return flag_value_enabled(env_raw(name)); }

}  // namespace velto::utils
