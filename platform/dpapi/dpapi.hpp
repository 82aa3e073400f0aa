#pragma once
// Data protection for small secrets (provider API keys, cloud tokens).
//
// The program protects a secret with `protect` and gets it back with
// `unprotect`; only the same user on the same machine can reverse it. The
// stored text form is "dpapi:" followed by the protected blob in lower-case
// hexadecimal (see `to_protected_text` / `from_protected_text`).
//
// Linux backing: AES-256-GCM (OpenSSL) with a per-user 32-byte key. The key is
// kept in the Secret Service (libsecret) when one answers within a bound, else
// in a 0600 key file "dpapi.key" in the user config folder
// ($XDG_CONFIG_HOME/com.velto.app, default ~/.config/com.velto.app). A key that
// already exists in either place is always preferred over creating a new one,
// so data protected with it stays readable.
//
// Blob layout: version byte 0x01 | 12-byte random nonce | ciphertext |
// 16-byte tag. The caller's entropy bytes are the additional authenticated
// data: a blob only opens with the same entropy.
//
// Contracts:
// - Every operation may be called from any thread; the key is fetched once per
//   protector and then kept in memory.
// - `protect` / `unprotect` may block the first time while the key is fetched,
//   for at most the Secret Service bound (default 2 s) plus file I/O.
// - Nothing here logs: the callers decide, and a secret never reaches a log.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::dpapi {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// ---- Key sources ------------------------------------------------------------

// Where the per-user key lives. `load` returns an existing key or nothing (no
// key stored yet, or the place cannot be reached); `create` stores a new key
// and returns it, or nothing when it cannot be stored.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::optional<Key> load() = 0;
  virtual std::optional<Key> create() = 0;
};

// A 0600 file holding the 32 raw key bytes. `create` makes the file
// exclusively (a racing process's key wins and is returned) and refuses a
// file of the wrong size.
class FileKeySource final : public KeySource {
 public:
  explicit FileKeySource(std::filesystem::path path);
  std::optional<Key> load() override;
  std::optional<Key> create() override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The Secret Service over D-Bus (libsecret). Each call is bounded by
// `timeout`; a call that does not answer in time is cancelled and reports
// nothing, and this source then answers nothing at once from then on.
// Without a session bus it answers nothing at once.
class SecretServiceKeySource final : public KeySource {
 public:
  explicit SecretServiceKeySource(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  std::optional<Key> load() override;
  std::optional<Key> create() override;

 private:
  std::chrono::milliseconds timeout_;
  std::atomic<bool> unresponsive_{false};
};

// A fixed key held in memory (tests).
class FixedKeySource final : public KeySource {
 public:
  explicit FixedKeySource(Key key) : key_(key) {}
  std::optional<Key> load() override { return key_; }
  std::optional<Key> create() override { return key_; }

 private:
  Key key_;
};

// The default order: an existing key in the Secret Service, else an existing
// key file, else a new key in the Secret Service, else a new key file.
class ChainKeySource final : public KeySource {
 public:
  ChainKeySource(std::unique_ptr<KeySource> primary, std::unique_ptr<KeySource> fallback);
  std::optional<Key> load() override;
  std::optional<Key> create() override;

 private:
  std::unique_ptr<KeySource> primary_;
  std::unique_ptr<KeySource> fallback_;
};

// "dpapi.key" in the user config folder (platform::shell::user_config_dir());
// an empty path, which no key source can use, when that folder is unknown.
std::filesystem::path default_key_file_path();

// ---- Protectors -------------------------------------------------------------

class Protector {
 public:
  virtual ~Protector() = default;
  // The protected blob, or nothing when protection is impossible (no key).
  virtual std::optional<Bytes> protect(std::span<const std::uint8_t> data,
                                       std::span<const std::uint8_t> entropy) = 0;
  // The clear bytes, or nothing when the blob is damaged, was made with
  // another key or another entropy.
  virtual std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob,
                                         std::span<const std::uint8_t> entropy) = 0;
};

// AES-256-GCM with the key of a key source (loaded or created on first use
// and kept; a failed fetch is retried on the next call).
class AesGcmProtector final : public Protector {
 public:
  explicit AesGcmProtector(std::unique_ptr<KeySource> source);
  std::optional<Bytes> protect(std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> entropy) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob,
                                 std::span<const std::uint8_t> entropy) override;

 private:
  std::optional<Key> key(bool may_create);

  std::unique_ptr<KeySource> source_;
  std::mutex mu_;
  std::optional<Key> key_;
};

// A scriptable stand-in: a reversible transform bound to the entropy, with
// switches that make either direction fail.
class FakeProtector final : public Protector {
 public:
  std::optional<Bytes> protect(std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> entropy) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob,
                                 std::span<const std::uint8_t> entropy) override;
  bool fail_protect = false;
  bool fail_unprotect = false;
  int protect_calls = 0;
  int unprotect_calls = 0;
};

// ---- Process-wide protector ---------------------------------------------------

// The protector used by `protect` / `unprotect` below. Until one is installed
// it is an AesGcmProtector over ChainKeySource(SecretService, key file).
std::shared_ptr<Protector> default_protector();
// Replaces it (start-up wiring, tests). Passing nullptr restores the default.
void set_default_protector(std::shared_ptr<Protector> protector);

std::optional<Bytes> protect(std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> entropy);
std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob,
                               std::span<const std::uint8_t> entropy);

// ---- Text form --------------------------------------------------------------

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// "dpapi:" + two lower-case hex digits per byte.
std::string to_protected_text(std::span<const std::uint8_t> blob);
// True when `text` is longer than 5 bytes and starts with "dpapi:".
bool is_protected_text(std::string_view text);
// The blob of a protected text; nothing when the hex body has an odd length
// or a character that is not a hex digit (either case accepted).
std::optional<Bytes> from_protected_text(std::string_view text);

// Protects `clear` and returns its text form; nothing when protection fails.
std::optional<std::string> protect_text(std::string_view clear, std::string_view entropy,
                                        Protector& protector);
// The clear text of a protected text; nothing when it cannot be decoded,
// opened or is not valid UTF-8. A text without the prefix is returned as is.
std::optional<std::string> unprotect_text(std::string_view stored, std::string_view entropy,
                                          Protector& protector);

}  // namespace velto::dpapi
