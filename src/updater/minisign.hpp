#pragma once
// minisign signatures (Ed25519), as the update server publishes them.
//
// Public key text: two lines, "untrusted comment: ..." and the Base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 public key. The program's
// configuration holds the Base64 of that whole text.
//
// Signature text: four lines,
//   "untrusted comment: ..."
//   Base64 of "Ed" (plain) or "ED" (BLAKE2b-512 prehash) + key id + 64-byte
//       signature of the data (or of its BLAKE2b-512 digest)
//   "trusted comment: <text>"
//   Base64 of the 64-byte signature of (data signature + <text>)
// given as such or as the Base64 of the whole text.
//
// Verification succeeds only when the key ids agree, the data signature
// verifies and the trusted comment's signature verifies. OpenSSL 3 does the
// Ed25519 and BLAKE2b work.
//
// Threads: any; nothing here keeps state.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velto::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 digest was signed
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 (padding optional, nothing else allowed); none when the
// text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

// The key id as minisign prints it (upper-case hex, without leading zeros).
std::string key_id_text(const KeyId& id);

// A configured key: the Base64 of a public-key text, the text itself, or its
// key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view configured);
// A signature text, or the Base64 of one.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Success when `signature` is `key`'s signature of `data`; otherwise why not.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace velto::updater::minisign
