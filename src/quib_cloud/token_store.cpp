/*
 * Converts a cloud token to its stored text and back, with the same entropy in both directions; a
 * blob sealed with one value would not open with another. The two checks beside it judge form
 * alone and open nothing.
 */
#include "quib_cloud/token_store.hpp"

#include <cstdint>
#include <span>

#include "platform/dpapi/dpapi.hpp"
#include "utils/utf8.hpp"

namespace velto::quib_cloud::token_store {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<std::string> protect(std::string_view token) {
  auto blob = dpapi::protect(bytes_of(token), bytes_of(kEntropy));
  if (!blob) return std::nullopt;
  return dpapi::to_protected_text(*blob);
}

std::optional<std::string> unprotect(std::string_view stored) {
  if (!dpapi::is_protected_text(stored)) return std::string(stored);
  auto blob = dpapi::from_protected_text(stored);
  if (!blob) return std::nullopt;
  auto clear = dpapi::unprotect(*blob, bytes_of(kEntropy));
  // A blob that doesn't open gives nothing, never the sealed text, so a caller can't send that as
  // a token.
  if (!clear) return std::nullopt;
  std::string text(clear->begin(), clear->end());
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_well_formed_sealed(std::string_view stored) {
  return dpapi::is_protected_text(stored) && dpapi::from_protected_text(stored).has_value();
}

bool is_acceptable_token(std::string_view token) {
  // Read as unsigned, since bytes from 0x80 up could be negative as plain char and fail the 0x20
  // test. Tab and the empty token pass.
  for (unsigned char c : token)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace velto::quib_cloud::token_store
