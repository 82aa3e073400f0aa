#include "platform/dpapi/dpapi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "platform/shell/paths.hpp"
#include "utils/utf8.hpp"

namespace velto::dpapi {

namespace {

// Version 1: no key id; version 2: the key id follows the version byte.
constexpr std::uint8_t kBlobV1 = 1;
constexpr std::uint8_t kBlobV2 = 2;
constexpr std::size_t kKeyIdLen = 8;
constexpr std::size_t kHeaderV2 = 1 + kKeyIdLen;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kKeyIdLabel = "velto-dpapi-key-id";

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- FileKeySource ------------------------------------------------------------

FileKeySource::FileKeySource(std::filesystem::path path) : path_(std::move(path)) {}

std::vector<Key> KeySource::keys() {
  auto l = load();
  if (!l.key) return {};
  return {*l.key};
}

KeyLookup FileKeySource::load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  Key key{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(key.size()) && read_exact(fd, key.data(), key.size());
  if (ok && (st.st_mode & 077) != 0) {
    // Someone loosened the mode: tighten it again; the key is still ours.
    ::fchmod(fd, 0600);
  }
  ::close(fd);
  if (!ok) return {};
  return {key};
}

KeyLookup FileKeySource::create() {
  if (path_.empty()) return {};  // no config folder: nowhere private to keep a key
  if (auto existing = load(); existing.key) return existing;
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return {};
  // Write a private temporary file, then link it into place: link fails when
  // another process got there first, and then its key is the one to use.
  std::uint8_t salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) return {};
  std::string tmp = path_.string() + ".tmp." + std::to_string(::getpid()) + "." +
                    to_protected_text(salt).substr(kProtectedPrefix.size());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return {};
  }
  int rc = ::link(tmp.c_str(), path_.c_str());
  ::unlink(tmp.c_str());
  if (rc != 0) return load();
  return {key};
}

// ---- ChainKeySource ---------------------------------------------------------------

ChainKeySource::ChainKeySource(std::unique_ptr<KeySource> primary,
                               std::unique_ptr<KeySource> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

KeyLookup ChainKeySource::load() {
  KeyLookup first, second;
  if (primary_) {
    first = primary_->load();
    if (first.key) return first;
  }
  if (fallback_) {
    second = fallback_->load();
    if (second.key) return second;
  }
  return {std::nullopt, first.unknown || second.unknown};
}

KeyLookup ChainKeySource::create() {
  // A place that did not answer may hold the key: making another one now
  // would seal data under a key the next run may not look at first.
  if (auto existing = load(); existing.key || existing.unknown) return existing;
  if (primary_) {
    if (auto made = primary_->create(); made.key || made.unknown) return made;
  }
  if (fallback_) return fallback_->create();
  return {};
}

std::vector<Key> ChainKeySource::keys() {
  std::vector<Key> out;
  for (auto* source : {primary_.get(), fallback_.get()}) {
    if (!source) continue;
    for (const auto& k : source->keys())
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

std::filesystem::path default_key_file_path() {
  auto dir = platform::shell::user_config_dir();
  return dir ? *dir / "dpapi.key" : std::filesystem::path();
}

KeyId key_id(const Key& key) {
  KeyId id{};
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kKeyIdLabel.data(), kKeyIdLabel.size()) == 1 &&
                  EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len >= id.size();
  EVP_MD_CTX_free(ctx);
  // A digest that cannot be made leaves the id zero: blobs then still open,
  // by trying every key.
  if (ok) std::copy_n(digest, id.size(), id.begin());
  return id;
}

// ---- AesGcmProtector ----------------------------------------------------------------

AesGcmProtector::AesGcmProtector(std::unique_ptr<KeySource> source) : source_(std::move(source)) {}

namespace {

// Seals `data` under `key`; `header` (the version byte and the key id) and
// then `entropy` are the additional data.
std::optional<Bytes> seal(const Key& key, std::span<const std::uint8_t> header, std::span<const std::uint8_t> data,
                          std::span<const std::uint8_t> entropy) {
  Bytes out(header.size() + kNonceLen + data.size() + kTagLen);
  std::copy(header.begin(), header.end(), out.begin());
  std::uint8_t* nonce = out.data() + header.size();
  if (RAND_bytes(nonce, kNonceLen) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1;
  if (ok) ok = EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) == 1;
  if (ok && !entropy.empty())
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1;
  std::uint8_t* ct = nonce + kNonceLen;
  if (ok && !data.empty())
    ok = EVP_EncryptUpdate(ctx, ct, &len, data.data(), static_cast<int>(data.size())) == 1;
  int fin = 0;
  if (ok) ok = EVP_EncryptFinal_ex(ctx, ct + data.size(), &fin) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + data.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Opens the part of a blob after its `header` (nonce, ciphertext, tag) with
// `key`; the header is additional data when `header_is_aad`.
std::optional<Bytes> open_sealed(const Key& key, std::span<const std::uint8_t> header, bool header_is_aad,
                                 std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> entropy) {
  if (sealed.size() < kNonceLen + kTagLen) return std::nullopt;
  const std::size_t ct_len = sealed.size() - kNonceLen - kTagLen;
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* ct = nonce + kNonceLen;
  Bytes tag(ct + ct_len, ct + ct_len + kTagLen);
  Bytes out(ct_len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1;
  if (ok && header_is_aad)
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) == 1;
  if (ok && !entropy.empty())
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1;
  if (ok && ct_len > 0) ok = EVP_DecryptUpdate(ctx, out.data(), &len, ct, static_cast<int>(ct_len)) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  std::uint8_t final_buf[16];
  int fin = 0;
  if (ok) ok = EVP_DecryptFinal_ex(ctx, final_buf, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Key> AesGcmProtector::sealing_key() {
  std::lock_guard lock(mu_);
  if (sealing_key_) return sealing_key_;
  if (!source_) return std::nullopt;
  auto made = source_->create();
  if (!made.key) return std::nullopt;
  sealing_key_ = made.key;
  if (std::find(known_.begin(), known_.end(), *made.key) == known_.end()) known_.push_back(*made.key);
  return sealing_key_;
}

std::vector<Key> AesGcmProtector::learn_keys() {
  std::lock_guard lock(mu_);
  std::vector<Key> fresh;
  if (!source_) return fresh;
  for (const auto& k : source_->keys()) {
    if (std::find(known_.begin(), known_.end(), k) != known_.end()) continue;
    known_.push_back(k);
    fresh.push_back(k);
  }
  return fresh;
}

std::optional<Bytes> AesGcmProtector::protect(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> entropy) {
  auto k = sealing_key();
  if (!k) return std::nullopt;
  std::array<std::uint8_t, kHeaderV2> header{};
  header[0] = kBlobV2;
  const KeyId id = key_id(*k);
  std::copy(id.begin(), id.end(), header.begin() + 1);
  return seal(*k, header, data, entropy);
}

std::optional<Bytes> AesGcmProtector::unprotect(std::span<const std::uint8_t> blob,
                                                std::span<const std::uint8_t> entropy) {
  if (blob.empty()) return std::nullopt;
  const bool v2 = blob[0] == kBlobV2;
  if (!v2 && blob[0] != kBlobV1) return std::nullopt;
  const std::size_t header_len = v2 ? kHeaderV2 : 1;
  if (blob.size() < header_len + kNonceLen + kTagLen) return std::nullopt;
  const auto header = blob.first(header_len);
  const auto sealed = blob.subspan(header_len);
  // A version 2 blob opens with the key its id names; a version 1 blob with
  // whichever key opens it.
  auto fits = [&](const Key& k) {
    if (!v2) return true;
    const KeyId id = key_id(k);
    return std::equal(id.begin(), id.end(), header.begin() + 1);
  };
  auto try_keys = [&](const std::vector<Key>& keys) -> std::optional<Bytes> {
    for (const auto& k : keys) {
      if (!fits(k)) continue;
      if (auto clear = open_sealed(k, header, v2, sealed, entropy)) return clear;
      if (v2) return std::nullopt;  // the named key does not open it: damaged or other entropy
    }
    return std::nullopt;
  };
  std::vector<Key> known;
  {
    std::lock_guard lock(mu_);
    known = known_;
  }
  if (v2 && std::any_of(known.begin(), known.end(), fits)) return try_keys(known);
  if (auto clear = try_keys(known)) return clear;
  return try_keys(learn_keys());
}

// ---- FakeProtector -------------------------------------------------------------------

namespace {
std::uint8_t fake_mask(std::span<const std::uint8_t> entropy, std::size_t i) {
  std::uint8_t m = static_cast<std::uint8_t>(0x5A + i * 31);
  if (!entropy.empty()) m ^= entropy[i % entropy.size()];
  return m;
}
std::uint8_t fake_check(std::span<const std::uint8_t> entropy) {
  std::uint8_t c = 0xA5;
  for (auto b : entropy) c = static_cast<std::uint8_t>(c * 33 + b);
  return c;
}
}  // namespace

std::optional<Bytes> FakeProtector::protect(std::span<const std::uint8_t> data,
                                            std::span<const std::uint8_t> entropy) {
  ++protect_calls;
  if (fail_protect) return std::nullopt;
  Bytes out;
  out.reserve(data.size() + 2);
  out.push_back(0xFA);
  out.push_back(fake_check(entropy));
  for (std::size_t i = 0; i < data.size(); ++i) out.push_back(data[i] ^ fake_mask(entropy, i));
  return out;
}

std::optional<Bytes> FakeProtector::unprotect(std::span<const std::uint8_t> blob,
                                              std::span<const std::uint8_t> entropy) {
  ++unprotect_calls;
  if (fail_unprotect) return std::nullopt;
  if (blob.size() < 2 || blob[0] != 0xFA || blob[1] != fake_check(entropy)) return std::nullopt;
  Bytes out;
  out.reserve(blob.size() - 2);
  for (std::size_t i = 2; i < blob.size(); ++i) out.push_back(blob[i] ^ fake_mask(entropy, i - 2));
  return out;
}

// ---- Process-wide protector -----------------------------------------------------------

namespace {
std::mutex g_mu;
std::shared_ptr<Protector> g_protector;
}  // namespace

std::shared_ptr<Protector> default_protector() {
  std::lock_guard lock(g_mu);
  if (!g_protector) {
    g_protector = std::make_shared<AesGcmProtector>(std::make_unique<ChainKeySource>(
        std::make_unique<SecretServiceKeySource>(),
        std::make_unique<FileKeySource>(default_key_file_path())));
  }
  return g_protector;
}

void set_default_protector(std::shared_ptr<Protector> protector) {
  std::lock_guard lock(g_mu);
  g_protector = std::move(protector);
}

std::optional<Bytes> protect(std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> entropy) {
  return default_protector()->protect(data, entropy);
}

std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob,
                               std::span<const std::uint8_t> entropy) {
  return default_protector()->unprotect(blob, entropy);
}

// ---- Text form ---------------------------------------------------------------------------

std::string to_protected_text(std::span<const std::uint8_t> blob) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kProtectedPrefix);
  out.reserve(kProtectedPrefix.size() + blob.size() * 2);
  for (auto b : blob) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool is_protected_text(std::string_view text) {
  return text.size() > 5 && text.starts_with(kProtectedPrefix);
}

std::optional<Bytes> from_protected_text(std::string_view text) {
  if (!is_protected_text(text)) return std::nullopt;
  if (text.size() % 2 != 0) return std::nullopt;
  std::string_view body = text.substr(kProtectedPrefix.size());
  Bytes out;
  out.reserve(body.size() / 2);
  for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
    int hi = hex_value(body[i]);
    int lo = hex_value(body[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::string> protect_text(std::string_view clear, std::string_view entropy,
                                        Protector& protector) {
  auto blob = protector.protect(
      std::span(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()));
  if (!blob) return std::nullopt;
  return to_protected_text(*blob);
}

std::optional<std::string> unprotect_text(std::string_view stored, std::string_view entropy,
                                          Protector& protector) {
  if (!is_protected_text(stored)) return std::string(stored);
  auto blob = from_protected_text(stored);
  if (!blob) return std::nullopt;
  auto clear = protector.unprotect(
      *blob, std::span(reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()));
  if (!clear) return std::nullopt;
  std::string text(clear->begin(), clear->end());
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace velto::dpapi
