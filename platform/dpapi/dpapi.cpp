#include "platform/dpapi/dpapi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "platform/shell/paths.hpp"
#include "utils/utf8.hpp"

namespace velto::dpapi {

namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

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

std::optional<Key> FileKeySource::load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  Key key{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(key.size()) && read_exact(fd, key.data(), key.size());
  if (ok && (st.st_mode & 077) != 0) {
    // Someone loosened the mode: tighten it again; the key is still ours.
    ::fchmod(fd, 0600);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return key;
}

std::optional<Key> FileKeySource::create() {
  if (path_.empty()) return std::nullopt;  // no config folder: nowhere private to keep a key
  if (auto existing = load()) return existing;
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  // Write a private temporary file, then link it into place: link fails when
  // another process got there first, and then its key is the one to use.
  std::uint8_t salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) return std::nullopt;
  std::string tmp = path_.string() + ".tmp." + std::to_string(::getpid()) + "." +
                    to_protected_text(salt).substr(kProtectedPrefix.size());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  int rc = ::link(tmp.c_str(), path_.c_str());
  ::unlink(tmp.c_str());
  if (rc != 0) return load();
  return key;
}

// ---- ChainKeySource ---------------------------------------------------------------

ChainKeySource::ChainKeySource(std::unique_ptr<KeySource> primary,
                               std::unique_ptr<KeySource> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

std::optional<Key> ChainKeySource::load() {
  if (primary_) {
    if (auto k = primary_->load()) return k;
  }
  if (fallback_) return fallback_->load();
  return std::nullopt;
}

std::optional<Key> ChainKeySource::create() {
  if (auto k = load()) return k;
  if (primary_) {
    if (auto k = primary_->create()) return k;
  }
  if (fallback_) return fallback_->create();
  return std::nullopt;
}

std::filesystem::path default_key_file_path() {
  auto dir = platform::shell::user_config_dir();
  return dir ? *dir / "dpapi.key" : std::filesystem::path();
}

// ---- AesGcmProtector ----------------------------------------------------------------

AesGcmProtector::AesGcmProtector(std::unique_ptr<KeySource> source) : source_(std::move(source)) {}

std::optional<Key> AesGcmProtector::key(bool may_create) {
  std::lock_guard lock(mu_);
  if (key_) return key_;
  if (!source_) return std::nullopt;
  auto k = may_create ? source_->create() : source_->load();
  if (k) key_ = k;
  return k;
}

std::optional<Bytes> AesGcmProtector::protect(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> entropy) {
  auto k = key(true);
  if (!k) return std::nullopt;
  Bytes out(1 + kNonceLen + data.size() + kTagLen);
  out[0] = kBlobVersion;
  if (RAND_bytes(out.data() + 1, kNonceLen) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, k->data(), out.data() + 1) == 1;
  if (ok && !entropy.empty())
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1;
  std::uint8_t* ct = out.data() + 1 + kNonceLen;
  if (ok && !data.empty())
    ok = EVP_EncryptUpdate(ctx, ct, &len, data.data(), static_cast<int>(data.size())) == 1;
  int fin = 0;
  if (ok) ok = EVP_EncryptFinal_ex(ctx, ct + data.size(), &fin) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + data.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Bytes> AesGcmProtector::unprotect(std::span<const std::uint8_t> blob,
                                                std::span<const std::uint8_t> entropy) {
  if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != kBlobVersion) return std::nullopt;
  auto k = key(false);
  if (!k) return std::nullopt;
  const std::size_t ct_len = blob.size() - 1 - kNonceLen - kTagLen;
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* ct = nonce + kNonceLen;
  Bytes tag(ct + ct_len, ct + ct_len + kTagLen);
  Bytes out(ct_len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, k->data(), nonce) == 1;
  if (ok && !entropy.empty())
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1;
  if (ok && ct_len > 0)
    ok = EVP_DecryptUpdate(ctx, out.data(), &len, ct, static_cast<int>(ct_len)) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  std::uint8_t final_buf[16];
  int fin = 0;
  if (ok) ok = EVP_DecryptFinal_ex(ctx, final_buf, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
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
