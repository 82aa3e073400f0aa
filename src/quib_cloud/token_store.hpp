#pragma once
// The stored form of the two cloud tokens: "dpapi:" followed by the sealed
// blob in lower-case hexadecimal, made by the program's data protection
// (platform/dpapi: AES-256-GCM under a per-user key kept in the keyring or a
// private key file) with a fixed 24-byte entropy that binds the blob to this
// use.
//
// A token is never stored in clear: when sealing is impossible `protect`
// gives nothing and the store keeps the token for the running process only.
// Reading accepts a clear token (a store written by hand, or by an older
// program), which the next save seals.

#include <optional>
#include <string>
#include <string_view>

namespace velto::quib_cloud::token_store {

// Never change it: every stored token depends on it.
inline constexpr std::string_view kEntropy = "velto-cloud-token-seal-1";
static_assert(kEntropy.size() == 24);

// The sealed form, or nothing when the token cannot be sealed now.
std::optional<std::string> protect(std::string_view token);

// The token of a stored text: a text of more than 5 bytes that begins with
// "dpapi:" is opened (nothing when its hex body is odd or not hex, the blob
// does not open under this user's key and the entropy, or the result is not
// UTF-8); any other text is a clear token and comes back unchanged.
std::optional<std::string> unprotect(std::string_view stored);

// Whether a stored text is in the sealed form with a well-formed hex body
// (whether or not it can be opened now).
bool is_well_formed_sealed(std::string_view stored);

// A token that may travel in a request header and be stored: no CR, LF or
// NUL (nor any other byte a header value refuses).
bool is_acceptable_token(std::string_view token);

}  // namespace velto::quib_cloud::token_store
