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
// ($XDG_CONFIG_HOME/tw.ornel.quibquibquib, default ~/.config/tw.ornel.quibquibquib). A key that
// already exists in either place is always preferred over creating a new one,
// and no new key is made while a place that may hold one has not answered.
//
// Blob layout: version byte 0x02 | 8-byte key id | 12-byte random nonce |
// ciphertext | 16-byte tag. The key id (the first 8 bytes of SHA-256 over
// "velto-dpapi-key-id" and the key) names the key a blob was sealed with, so
// a blob opens wherever that key is kept; the caller's entropy bytes, after
// the 9 header bytes, are the additional authenticated data: a blob only
// opens with the same entropy. Blobs of version 0x01 (no key id, the entropy
// alone as additional data) are still opened, by trying every key.
//
// Contracts:
// - Every operation may be called from any thread; keys are fetched once per
//   protector and then kept in memory.
// - A key source that may wait on a service (the Secret Service) is asked
//   only on a thread of the protector's own (`prepare` starts it, and so does
//   the first call that needs the key). `protect` / `unprotect` wait for that
//   fetch, for at most one attempt of it (the Secret Service bound, default
//   2 s, plus file I/O); `protect_now` / `unprotect_now` never wait: they use
//   the keys at hand, and `key_state` / `when_settled` tell when the fetch
//   is done. A Secret Service that does not store the key costs that bound
//   once per process, on the fetching thread: the key is then kept in the key
//   file and the service is not asked to store again. One that answers with
//   errors is asked again after growing pauses, until its give-up time.
// - At the program's end nothing may wait for the Secret Service's give-up
//   time: `settle_within` gives the fetch a last bound, then takes the key
//   the key file keeps (made there when it holds none) as the sealing key,
//   as the chain does once the service counts as absent. The service may
//   hold a key of its own all the same: both keys are then kept, each blob
//   names the key that sealed it, and a later run lists the keys of both
//   places, so what either sealed still opens whichever answers first.
// - Nothing here logs: the callers decide, and a secret never reaches a log.
//   A protector tells its caller once (`on_key_fallback`) when its key comes
//   from the key file because the Secret Service refused, did not answer or
//   did not store the key, so that the caller can say so.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"

namespace velto::dpapi {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// ---- Key sources ------------------------------------------------------------

// Why a service that is there gives no key: it answered with an error
// (refused, its key locked), it did not answer, or it did not store a new
// key. A chain then keeps its key in its next place.
enum class NotServed { Refused, NoAnswer, NotStored };

// What a place knows about the key it keeps.
struct KeyLookup {
  std::optional<Key> key;  // the stored key
  // The place could not be asked (it did not answer in time, or its key is
  // locked): a key may be stored there, so none may be made in its stead.
  bool unknown = false;
  // Without a key: why a service gives none (nothing when it answered that
  // it holds none, or is not there at all). On a key a chain took from its
  // second place: why its first place did not give one.
  std::optional<NotServed> not_served;
  friend bool operator==(const KeyLookup&, const KeyLookup&) = default;
};

// Where the per-user key lives. `load` returns the existing key, nothing (no
// key stored) or unknown; `create` returns the existing key, else stores a new
// one and returns it; nothing when it cannot be stored, unknown when the place
// did not answer. `keys` lists every key the source can reach (a chain: the
// keys of all its places), for opening data sealed under any of them.
// `may_wait` tells whether a call may wait on another process (a service on
// the session bus): a protector then asks the source only on a thread of its
// own. `file` names the file the source keeps its key in (a chain: the one
// of its second place), empty for a source that keeps it elsewhere.
// `create_without_waiting` gives the key the source gives once every place
// that may wait counts as absent (a chain whose first place waits: its
// second place's key, made there when it holds none, saying that the first
// did not answer); nothing when every place may wait. It never waits on
// another process, and may be called on any thread, also while a call of the
// protector's own thread runs.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual KeyLookup load() = 0;
  virtual KeyLookup create() = 0;
  virtual std::vector<Key> keys();
  virtual bool may_wait() const { return false; }
  virtual std::filesystem::path file() const { return {}; }
  virtual KeyLookup create_without_waiting() { return may_wait() ? KeyLookup{} : create(); }
};

// A 0600 file holding the 32 raw key bytes. `create` makes the file
// exclusively (a racing process's key wins and is returned) and refuses a
// file of the wrong size.
class FileKeySource final : public KeySource {
 public:
  explicit FileKeySource(std::filesystem::path path);
  KeyLookup load() override;
  KeyLookup create() override;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file() const override { return path_; }

 private:
  std::filesystem::path path_;
};

// How long a call to the Secret Service is waited for.
inline constexpr std::chrono::milliseconds kSecretServiceBound{2000};
// How long a Secret Service lookup may go unanswered before the service
// counts as absent.
inline constexpr std::chrono::milliseconds kSecretServiceGiveUp{30000};
// How long a Secret Service is left alone after a lookup that ended without
// an answer (an error, a broken connection) before it is asked again; each
// further such lookup doubles it. Over the give-up time a service that
// answers every call with an error is looked up six times.
inline constexpr std::chrono::milliseconds kSecretServiceRetry{500};

// The Secret Service over D-Bus (libsecret). A lookup runs on a helper
// thread and is waited for at most `timeout`; one that has not answered by
// then reports unknown, and later calls report unknown at once while it is
// still running. Its answer, when it comes, is kept: a key found late serves
// every later call. A lookup that ends without an answer (the service
// answered with an error, or the bus connection failed) reports unknown,
// and so does every call until the next lookup is due, `retry` after it,
// then twice as long after the next such one, and so on: a service that
// refuses is asked a few times, not at every call. Once the lookups have
// gone without an answer (one running, or ended with an error, timed out,
// cancelled or locked) for `give_up`, the running one is cancelled and the
// service counts as absent from then on (no key, none stored), so that a
// chain keeps its key in the next place: a key sealed there names itself,
// and what was sealed under the service's key still opens once it answers
// again in a later run. A store (`create`) is waited for at most `timeout`
// too; one that fails or has not finished by then (it is cancelled) gives
// nothing, and this source does not try to store again: later `create`
// calls give an existing key or nothing at once, so that a chain keeps its
// key in the next place. What gives no key for one of these reasons says
// which (`KeyLookup::not_served`). Without a session bus, or without a
// Secret Service on it, it answers nothing at once. Its waits, pauses and
// give-up run on `clock` (the real clock when none).
class SecretServiceKeySource final : public KeySource {
 public:
  explicit SecretServiceKeySource(std::chrono::milliseconds timeout = kSecretServiceBound,
                                  std::chrono::milliseconds give_up = kSecretServiceGiveUp,
                                  std::shared_ptr<utils::Clock> clock = nullptr,
                                  std::chrono::milliseconds retry = kSecretServiceRetry);
  KeyLookup load() override;
  KeyLookup create() override;
  // With a session bus to ask.
  bool may_wait() const override;

  struct State;

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds give_up_;
  std::shared_ptr<utils::Clock> clock_;
  std::chrono::milliseconds retry_;
  std::shared_ptr<State> state_;
};

// Registers with GLib, once, every type a Secret Service call uses: D-Bus,
// sockets and their streams, libsecret's objects. GLib registers a type on
// its first use, and a thread registering one that has interfaces waits for
// the lock of class set-up; should another thread, inside a class's set-up
// (as the toolkit's main thread is while it starts), want the same type at
// that moment, each waits for the other for good. The program calls this on
// its main thread before the toolkit starts and before any thread can ask the
// Secret Service. Any thread may call it again, which does nothing.
void register_types();

// A fixed key held in memory (tests).
class FixedKeySource final : public KeySource {
 public:
  explicit FixedKeySource(Key key) : key_(key) {}
  KeyLookup load() override { return {key_}; }
  KeyLookup create() override { return {key_}; }

 private:
  Key key_;
};

// The default order: an existing key in the Secret Service, else an existing
// key file, else a new key in the Secret Service, else (it could not store
// one) a new key file. No key is created while either place reports unknown
// and none holds a key. A key from the second place carries why the first
// did not give one (`not_served`), when it said.
// `keys` gives the keys of both places; `file` is the second place's.
class ChainKeySource final : public KeySource {
 public:
  ChainKeySource(std::unique_ptr<KeySource> primary, std::unique_ptr<KeySource> fallback);
  KeyLookup load() override;
  KeyLookup create() override;
  std::vector<Key> keys() override;
  bool may_wait() const override;
  std::filesystem::path file() const override;
  KeyLookup create_without_waiting() override;

 private:
  std::unique_ptr<KeySource> primary_;
  std::unique_ptr<KeySource> fallback_;
};

// "dpapi.key" in the user config folder (platform::shell::user_config_dir());
// an empty path, which no key source can use, when that folder is unknown.
std::filesystem::path default_key_file_path();

// The id a blob carries of the key it was sealed with.
using KeyId = std::array<std::uint8_t, 8>;
KeyId key_id(const Key& key);

// ---- Protectors -------------------------------------------------------------

// Where a protector's sealing key stands: at hand, being fetched, or not to
// be had (the last fetch found no place that gives one).
enum class KeyState { Ready, Fetching, Unavailable };

// A sealing key taken from the key file because the Secret Service did not
// give one, and why.
struct KeyFallback {
  NotServed why;
  std::filesystem::path key_file;
  friend bool operator==(const KeyFallback&, const KeyFallback&) = default;
};

// How the sealing key stands once a protector was given until a bound to
// settle (`settle_within`): `Ready` when there is a key to seal with, and
// `key_file` names the file it was taken from at that call because the key
// source had not given one within the bound (empty otherwise).
struct SettledKey {
  KeyState state = KeyState::Unavailable;
  std::filesystem::path key_file;
  friend bool operator==(const SettledKey&, const SettledKey&) = default;
};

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

  // For callers that must never wait on a key source (the interface's
  // thread). By default a protector has nothing to wait for.
  //
  // Seals with the key at hand; nothing while none is (see `key_state`).
  virtual std::optional<Bytes> protect_now(std::span<const std::uint8_t> data,
                                           std::span<const std::uint8_t> entropy) {
    return protect(data, entropy);
  }
  // Opens with the keys at hand; nothing when none of them opens the blob.
  virtual std::optional<Bytes> unprotect_now(std::span<const std::uint8_t> blob,
                                             std::span<const std::uint8_t> entropy) {
    return unprotect(blob, entropy);
  }
  // Where the sealing key stands; the first call starts fetching it.
  virtual KeyState key_state() { return KeyState::Ready; }
  // Starts fetching the key when none is at hand and no fetch runs; a fetch
  // that found no key is tried again.
  virtual void prepare() {}
  // Calls `then` once the running fetch has ended (on the fetching thread),
  // or at once when none runs.
  virtual void when_settled(std::function<void()> then) { then(); }
  // Tells `tell`, once in the protector's life, that its sealing key comes
  // from the key file because the Secret Service did not give one: when the
  // key is fetched, before the call or thread that fetched it makes it
  // ready (`key_state`, `when_settled`), or at once when that happened
  // before anyone listened. Replaces the listener set before. By default
  // nothing is told.
  virtual void on_key_fallback(std::function<void(const KeyFallback&)> tell) { (void)tell; }
  // For the program's end, which may not wait long: waits at most `bound`
  // for the sealing key (starting its fetch when none runs). When it has not
  // come by then, takes the key the source gives without waiting
  // (`KeySource::create_without_waiting`: the key file's key, made there
  // when it holds none), the key the source would give once a Secret Service
  // that does not answer counted as absent, and seals with it from then on;
  // the `on_key_fallback` listener is told. By default: where the key
  // stands now.
  virtual SettledKey settle_within(std::chrono::milliseconds bound) {
    (void)bound;
    return {key_state(), {}};
  }
};

// AES-256-GCM with the keys of a key source. `protect` seals with the
// source's key (loaded or created on first use and kept; a failed fetch is
// retried on the next call). `unprotect` opens with the key the blob names,
// looking among every key the source reaches when it does not know it yet.
//
// A source that may wait is asked on a thread of the protector's own: the
// fetch there tries the source again (every `kFetchRetry`) while it answers
// unknown, until it gives a key or says that none can be had, then lists
// every key the source reaches, tells the `on_key_fallback` listener when
// the key came from the key file in place of the Secret Service, makes the
// key ready and runs the `when_settled` callbacks. (The Secret Service source answers those
// tries from memory while it leaves a refusing service alone.) The thread
// keeps the source alive; a protector that goes away stops it after the
// call it is in. `unprotect_now` that meets a blob of a key not at hand has
// the thread list the source's keys again, for a later call.
class AesGcmProtector final : public Protector {
 public:
  static constexpr std::chrono::milliseconds kFetchRetry{100};

  explicit AesGcmProtector(std::unique_ptr<KeySource> source);
  ~AesGcmProtector() override;
  AesGcmProtector(const AesGcmProtector&) = delete;
  AesGcmProtector& operator=(const AesGcmProtector&) = delete;

  std::optional<Bytes> protect(std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> entropy) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob,
                                 std::span<const std::uint8_t> entropy) override;
  std::optional<Bytes> protect_now(std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t> entropy) override;
  std::optional<Bytes> unprotect_now(std::span<const std::uint8_t> blob,
                                     std::span<const std::uint8_t> entropy) override;
  KeyState key_state() override;
  void prepare() override;
  void when_settled(std::function<void()> then) override;
  void on_key_fallback(std::function<void(const KeyFallback&)> tell) override;
  // A key taken here stays the sealing key: a fetch that ends later only
  // adds its key to those that open.
  SettledKey settle_within(std::chrono::milliseconds bound) override;

  // Shared with the fetching thread.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A scriptable stand-in: a reversible transform bound to the entropy, with
// switches that make either direction fail.
class FakeProtector final : public Protector {
 public:
  std::optional<Bytes> protect(std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> entropy) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob,
                                 std::span<const std::uint8_t> entropy) override;
  KeyState key_state() override { return fail_protect ? KeyState::Unavailable : KeyState::Ready; }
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
// The same without waiting on a key source (`protect_now` / `unprotect_now`).
std::optional<std::string> protect_text_now(std::string_view clear, std::string_view entropy,
                                            Protector& protector);
std::optional<std::string> unprotect_text_now(std::string_view stored, std::string_view entropy,
                                              Protector& protector);

}  // namespace velto::dpapi
