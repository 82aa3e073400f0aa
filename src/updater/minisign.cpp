/*
 * Reads minisign keys and signatures from text and checks data against them. The two parsers
 * unwrap an optional outer Base64 layer, pick out the lines they need and copy the decoded bytes
 * into fixed-size fields after checking their length. verify() then takes both results, compares
 * key ids and runs two Ed25519 checks through OpenSSL, the first over the data or its digest, the
 * second over the signature and trusted comment.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace velto::updater::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it must be exactly the comment text that
// the second signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// and a carriage return before a newline is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Reads N bytes without a check, so callers must test the length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
}

// These deleters free the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point at 64 bytes. Any failure inside OpenSSL counts as not verified.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result can also be 0 or negative on failure, so only 1 is accepted.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes, and two or three left over carry one or two. A single one
  // has just 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top, which is harmless as only the low `bits` are still wanted.
    // For "QQ", acc becomes 16 * 64 + 16 = 1040; 1040 >> 4 is 65, 'A', and the 4 bits left are
    // zero. "QR" leaves a 1 and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (one encoding per value).
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case
  // hex, without leading zeros.
  std::string out;
  char buf[3];
  // Runs from the last byte to the first: an id of 0x34, 0x12 and six zero bytes gives
  // "0000000000001234", printed as "1234".
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view configured) {
  std::string text(configured);
  if (!configured.starts_with(kUntrusted)) {
    // A bare key line may decode as well, but its bytes do not start with the comment prefix, so
    // the text stays as it was.
    if (auto decoded = base64_decode(configured); decoded && decoded->starts_with(kUntrusted)) text = *decoded;
  }
  std::string_view key_line = text;
  if (std::string_view(text).starts_with(kUntrusted)) {
    auto lines = lines_of(text);
    if (lines.size() < 2) return std::unexpected(std::string("the update public key has no key line"));
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  // 2 algorithm bytes, 8 of key id and 32 of key make 42, which the fixed offsets below rely on.
  if (!raw || raw->size() != 42) return std::unexpected(std::string("the update public key is not a minisign key"));
  if (raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
  PublicKey k;
  copy_into(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

std::expected<Signature, std::string> parse_signature(std::string_view given) {
  std::string text(given);
  if (!given.starts_with(kUntrusted)) {
    // A signature has no single-line form, so text without the prefix must decode to one that has
    // it.
    auto decoded = base64_decode(given);
    if (!decoded || !decoded->starts_with(kUntrusted))
      return std::unexpected(std::string("the signature is not a minisign signature"));
    text = *decoded;
  }
  auto lines = lines_of(text);
  // Lines beyond the fourth are ignored.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature is incomplete"));
  auto sig = base64_decode(lines[1]);
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("the signature line is not valid"));
  Signature s;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED")
    s.prehashed = true;
  else if (alg != "Ed")
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  copy_into(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(s.signature, std::string_view(*sig).substr(10, 64));
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected(std::string("the trusted comment's signature is not valid"));
  copy_into(s.global_signature, *global);
  return s;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  // Compared first to give a message that names both keys; matching ids prove nothing by
  // themselves.
  if (sig.key_id != key.key_id)
    return std::unexpected("signed with another key (key id " + key_id_text(sig.key_id) + "; the configured key is " +
                           key_id_text(key.key_id) + ")");
  std::string digest;
  if (sig.prehashed) {
    auto d = blake2b512(data);
    if (!d) return std::unexpected(std::string("cannot compute the BLAKE2b-512 digest"));
    digest = std::move(*d);
    // `data` now views `digest`, which is declared outside this block so that it lives until the
    // check below.
    data = digest;
  }
  if (!ed25519_verify(key, sig.signature.data(), data))
    return std::unexpected(std::string("the signature does not verify against the configured public key"));
  // The signed message is the 64 raw signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), global))
    return std::unexpected(std::string("the trusted comment's signature does not verify"));
  return {};
}

}  // namespace velto::updater::minisign
