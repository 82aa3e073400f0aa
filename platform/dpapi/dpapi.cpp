#include "platform/dpapi/dpapi.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include "platform/shell/paths.hpp"
#include "utils/fd_io.hpp"
#include "utils/hex.hpp"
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
            st.st_size == static_cast<off_t>(key.size()) && utils::read_exact(fd, std::as_writable_bytes(std::span(key)));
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
  bool ok = ::fchmod(fd, 0600) == 0 && utils::write_all(fd, std::as_bytes(std::span(key))) && ::fsync(fd) == 0;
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
    if (second.key) {
      second.not_served = first.not_served;
      return second;
    }
  }
  return {std::nullopt, first.unknown || second.unknown, first.not_served};
}

KeyLookup ChainKeySource::create() {
  // A place that did not answer may hold the key: making another one now
  // would seal data under a key the next run may not look at first.
  if (auto existing = load(); existing.key || existing.unknown) return existing;
  KeyLookup made;
  if (primary_) {
    made = primary_->create();
    if (made.key || made.unknown) return made;
  }
  if (!fallback_) return made;
  KeyLookup kept = fallback_->create();
  kept.not_served = made.not_served;
  return kept;
}

bool ChainKeySource::may_wait() const {
  return (primary_ && primary_->may_wait()) || (fallback_ && fallback_->may_wait());
}

std::filesystem::path ChainKeySource::file() const { return fallback_ ? fallback_->file() : std::filesystem::path(); }

KeyLookup ChainKeySource::create_without_waiting() {
  const bool first_waits = primary_ && primary_->may_wait();
  const bool second_waits = fallback_ && fallback_->may_wait();
  if (!first_waits && !second_waits) return create();
  if (!first_waits) return primary_ ? primary_->create_without_waiting() : KeyLookup{};
  // The first place counts as absent, as it does once it has not answered
  // for its give-up time: the second place's key, existing or new.
  if (!fallback_ || second_waits) return {};
  KeyLookup kept = fallback_->create_without_waiting();
  if (kept.key) kept.not_served = NotServed::NoAnswer;
  return kept;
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

struct AesGcmProtector::State {
  std::unique_ptr<KeySource> source;
  // The source may wait: it is asked on the fetching thread only.
  bool background = false;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Key> sealing;
  std::vector<Key> known;
  bool running = false;   // the fetching thread runs
  bool started = false;   // a fetch was started once
  bool fetching = false;  // a fetch of the sealing key runs
  bool relist = false;    // the source's keys are to be listed again
  std::uint64_t attempts = 0;  // fetch attempts ended
  std::uint64_t listings = 0;  // listings of the source's keys ended
  bool stop = false;
  std::vector<std::function<void()>> settled;
  // The sealing key was taken at the end (`settle_within`): it stays.
  bool taken_at_end = false;
  // The sealing key came from the key file in place of the Secret Service;
  // whether the listener was told.
  std::optional<KeyFallback> fallback;
  std::function<void(const KeyFallback&)> tell_fallback;
  bool fallback_told = false;

  // Keeps the key the source gave as the sealing key; `mu` held.
  void take(const Key& key) {
    sealing = key;
    learn({key});
  }

  // Adds the keys not known yet; `mu` held.
  void learn(const std::vector<Key>& keys) {
    for (const auto& k : keys)
      if (std::find(known.begin(), known.end(), k) == known.end()) known.push_back(k);
  }
};

namespace {

using ProtectorState = AesGcmProtector::State;

// Where a key the source gave came from, when that was the key file in the
// Secret Service's stead.
std::optional<KeyFallback> fallback_of(const KeyLookup& made, const KeySource& source) {
  if (!made.key || !made.not_served) return std::nullopt;
  return KeyFallback{*made.not_served, source.file()};
}

// Tells the listener that the key came from the key file, once, when it has
// not been told yet; `st->mu` not held.
void tell_fallback(const std::shared_ptr<ProtectorState>& st) {
  std::function<void(const KeyFallback&)> tell;
  KeyFallback what;
  {
    std::lock_guard lock(st->mu);
    if (!st->fallback || !st->tell_fallback || st->fallback_told) return;
    st->fallback_told = true;
    tell = st->tell_fallback;
    what = *st->fallback;
  }
  tell(what);
}

// The fetching thread: lists the source's keys when asked, and tries the
// source for the sealing key until it gives one or says none can be had.
void fetch_keys(const std::shared_ptr<ProtectorState>& st) {
  pthread_setname_np(pthread_self(), "dpapi-key");
  std::unique_lock lock(st->mu);
  for (;;) {
    if (st->stop) break;
    if (st->relist) {
      st->relist = false;
      lock.unlock();
      const std::vector<Key> listed = st->source->keys();
      lock.lock();
      st->learn(listed);
      ++st->listings;
      st->cv.notify_all();
      continue;
    }
    if (!st->fetching) break;
    lock.unlock();
    const KeyLookup made = st->source->create();
    const bool settled = made.key || !made.unknown;
    // Once settled, every key the source reaches: what was sealed under the
    // other place's key opens too.
    std::vector<Key> listed;
    if (settled) listed = st->source->keys();
    const auto fallback = fallback_of(made, *st->source);
    lock.lock();
    if (fallback && !st->fallback) {
      // Said before the key is at hand: whoever finds it ready finds the
      // reason told.
      st->fallback = fallback;
      lock.unlock();
      tell_fallback(st);
      lock.lock();
    }
    ++st->attempts;
    if (made.key) {
      if (st->taken_at_end) st->learn({*made.key});
      else st->take(*made.key);
    }
    st->learn(listed);
    if (!settled) {
      st->cv.notify_all();
      utils::real_clock().wait_for(lock, st->cv, AesGcmProtector::kFetchRetry,
                                   [&] { return st->stop || st->relist; });
      continue;
    }
    ++st->listings;
    st->fetching = false;
    std::vector<std::function<void()>> done;
    done.swap(st->settled);
    st->cv.notify_all();
    lock.unlock();
    for (auto& then : done) then();
    lock.lock();
  }
  st->running = false;
  st->fetching = false;
  st->settled.clear();
  st->cv.notify_all();
}

// Makes sure the fetching thread runs; `st->mu` held through `lock`.
void run_fetcher(const std::shared_ptr<ProtectorState>& st) {
  if (st->running) {
    st->cv.notify_all();
    return;
  }
  st->running = true;
  try {
    std::thread([st] { fetch_keys(st); }).detach();
  } catch (const std::system_error&) {
    // No thread: nothing is fetched, and a later call tries again.
    st->running = false;
    st->fetching = false;
    st->relist = false;
  }
}

// Starts fetching the sealing key unless it is at hand or being fetched;
// `st->mu` held.
void start_fetch(const std::shared_ptr<ProtectorState>& st) {
  if (st->sealing || st->fetching) return;
  st->started = true;
  st->fetching = true;
  run_fetcher(st);
}

// The source's key, fetched on the calling thread (a source that does not
// wait); `st->mu` held.
void fetch_here(ProtectorState& st) {
  if (st.sealing || !st.source) return;
  auto made = st.source->create();
  if (!made.key) return;
  st.take(*made.key);
  if (!st.fallback) st.fallback = fallback_of(made, *st.source);
}

std::optional<Bytes> seal_with(const Key& k, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> entropy) {
  std::array<std::uint8_t, kHeaderV2> header{};
  header[0] = kBlobV2;
  const KeyId id = key_id(k);
  std::copy(id.begin(), id.end(), header.begin() + 1);
  return seal(k, header, data, entropy);
}

// What a blob asks of the keys that may open it.
struct BlobView {
  bool v2 = false;
  std::span<const std::uint8_t> header, sealed;

  static std::optional<BlobView> of(std::span<const std::uint8_t> blob) {
    if (blob.empty()) return std::nullopt;
    BlobView v;
    v.v2 = blob[0] == kBlobV2;
    if (!v.v2 && blob[0] != kBlobV1) return std::nullopt;
    const std::size_t header_len = v.v2 ? kHeaderV2 : 1;
    if (blob.size() < header_len + kNonceLen + kTagLen) return std::nullopt;
    v.header = blob.first(header_len);
    v.sealed = blob.subspan(header_len);
    return v;
  }
  // A version 2 blob opens with the key its id names; a version 1 blob with
  // whichever key opens it.
  bool fits(const Key& k) const {
    if (!v2) return true;
    const KeyId id = key_id(k);
    return std::equal(id.begin(), id.end(), header.begin() + 1);
  }
  bool names_one_of(const std::vector<Key>& keys) const {
    return v2 && std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return fits(k); });
  }
  std::optional<Bytes> open(const std::vector<Key>& keys, std::span<const std::uint8_t> entropy) const {
    for (const auto& k : keys) {
      if (!fits(k)) continue;
      if (auto clear = open_sealed(k, header, v2, sealed, entropy)) return clear;
      if (v2) return std::nullopt;  // the named key does not open it: damaged or other entropy
    }
    return std::nullopt;
  }
};

// Opens `blob` with the keys at hand; when none opens it, with the keys the
// source lists now: on the calling thread for a source that does not wait,
// else by the fetching thread, waited for when `wait`.
std::optional<Bytes> open_blob(const std::shared_ptr<ProtectorState>& st, std::span<const std::uint8_t> blob,
                               std::span<const std::uint8_t> entropy, bool wait) {
  const auto view = BlobView::of(blob);
  if (!view) return std::nullopt;
  std::vector<Key> known;
  {
    std::lock_guard lock(st->mu);
    known = st->known;
  }
  if (view->names_one_of(known)) return view->open(known, entropy);
  if (auto clear = view->open(known, entropy)) return clear;
  std::vector<Key> fresh;
  {
    std::unique_lock lock(st->mu);
    if (!st->source) return std::nullopt;
    const std::size_t before = st->known.size();
    if (!st->background) {
      st->learn(st->source->keys());
    } else {
      st->relist = true;
      run_fetcher(st);
      if (!wait) return std::nullopt;
      const auto seen = st->listings;
      st->cv.wait(lock, [&] { return st->listings > seen || !st->running || st->stop; });
    }
    fresh.assign(st->known.begin() + static_cast<std::ptrdiff_t>(before), st->known.end());
  }
  return view->open(fresh, entropy);
}

}  // namespace

AesGcmProtector::AesGcmProtector(std::unique_ptr<KeySource> source) : state_(std::make_shared<State>()) {
  state_->background = source && source->may_wait();
  state_->source = std::move(source);
}

AesGcmProtector::~AesGcmProtector() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
}

std::optional<Bytes> AesGcmProtector::protect(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> entropy) {
  std::optional<Key> k;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->background) {
      fetch_here(*state_);
    } else if (!state_->sealing) {
      // Waits for the fetch's next attempt to end, at most.
      start_fetch(state_);
      const auto seen = state_->attempts;
      state_->cv.wait(lock, [&] {
        return state_->sealing || !state_->fetching || state_->attempts > seen || state_->stop;
      });
    }
    k = state_->sealing;
  }
  if (!state_->background) tell_fallback(state_);
  if (!k) return std::nullopt;
  return seal_with(*k, data, entropy);
}

std::optional<Bytes> AesGcmProtector::protect_now(std::span<const std::uint8_t> data,
                                                  std::span<const std::uint8_t> entropy) {
  std::optional<Key> k;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->background) fetch_here(*state_);
    else start_fetch(state_);
    k = state_->sealing;
  }
  if (!state_->background) tell_fallback(state_);
  if (!k) return std::nullopt;
  return seal_with(*k, data, entropy);
}

std::optional<Bytes> AesGcmProtector::unprotect(std::span<const std::uint8_t> blob,
                                                std::span<const std::uint8_t> entropy) {
  return open_blob(state_, blob, entropy, true);
}

std::optional<Bytes> AesGcmProtector::unprotect_now(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> entropy) {
  return open_blob(state_, blob, entropy, false);
}

KeyState AesGcmProtector::key_state() {
  if (!state_->background) {
    KeyState now;
    {
      std::lock_guard lock(state_->mu);
      fetch_here(*state_);
      now = state_->sealing ? KeyState::Ready : KeyState::Unavailable;
    }
    tell_fallback(state_);
    return now;
  }
  std::lock_guard lock(state_->mu);
  if (state_->sealing) return KeyState::Ready;
  if (!state_->started) start_fetch(state_);
  return state_->fetching ? KeyState::Fetching : KeyState::Unavailable;
}

void AesGcmProtector::prepare() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->background) {
      start_fetch(state_);
      return;
    }
    fetch_here(*state_);
  }
  tell_fallback(state_);
}

void AesGcmProtector::when_settled(std::function<void()> then) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->fetching) {
      state_->settled.push_back(std::move(then));
      return;
    }
  }
  then();
}

SettledKey AesGcmProtector::settle_within(std::chrono::milliseconds bound) {
  if (!state_->background) return {key_state(), {}};
  {
    std::unique_lock lock(state_->mu);
    if (!state_->sealing) {
      start_fetch(state_);
      utils::real_clock().wait_for(lock, state_->cv, bound,
                                   [&] { return state_->sealing || !state_->fetching || state_->stop; });
    }
    if (state_->sealing) return {KeyState::Ready, {}};
  }
  // Not come within the bound: the key kept where nothing waits, while the
  // fetching thread may still be asking the source.
  const KeyLookup made = state_->source->create_without_waiting();
  if (!made.key) return {key_state(), {}};
  const auto fallback = fallback_of(made, *state_->source);
  bool told_now = false;
  {
    std::lock_guard lock(state_->mu);
    // A key the fetch brought meanwhile serves as it is.
    if (state_->sealing) return {KeyState::Ready, {}};
    if (fallback && !state_->fallback) {
      state_->fallback = fallback;
      told_now = true;
    }
    state_->take(*made.key);
    state_->taken_at_end = true;
  }
  state_->cv.notify_all();
  if (told_now) tell_fallback(state_);
  return {KeyState::Ready, fallback ? fallback->key_file : std::filesystem::path()};
}

void AesGcmProtector::on_key_fallback(std::function<void(const KeyFallback&)> tell) {
  {
    std::lock_guard lock(state_->mu);
    state_->tell_fallback = std::move(tell);
  }
  // Told now when it happened before anyone listened.
  tell_fallback(state_);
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
  std::string out(kProtectedPrefix);
  utils::append_hex(out, blob);
  return out;
}

bool is_protected_text(std::string_view text) {
  return text.size() > 5 && text.starts_with(kProtectedPrefix);
}

std::optional<Bytes> from_protected_text(std::string_view text) {
  if (!is_protected_text(text)) return std::nullopt;
  return utils::from_hex(text.substr(kProtectedPrefix.size()));
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::string> protect_text_with(std::string_view clear, std::string_view entropy, Protector& protector,
                                             bool wait) {
  auto blob = wait ? protector.protect(bytes_of(clear), bytes_of(entropy))
                   : protector.protect_now(bytes_of(clear), bytes_of(entropy));
  if (!blob) return std::nullopt;
  return to_protected_text(*blob);
}

std::optional<std::string> unprotect_text_with(std::string_view stored, std::string_view entropy,
                                               Protector& protector, bool wait) {
  if (!is_protected_text(stored)) return std::string(stored);
  auto blob = from_protected_text(stored);
  if (!blob) return std::nullopt;
  auto clear = wait ? protector.unprotect(*blob, bytes_of(entropy)) : protector.unprotect_now(*blob, bytes_of(entropy));
  if (!clear) return std::nullopt;
  std::string text(clear->begin(), clear->end());
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> protect_text(std::string_view clear, std::string_view entropy,
                                        Protector& protector) {
  return protect_text_with(clear, entropy, protector, true);
}

std::optional<std::string> unprotect_text(std::string_view stored, std::string_view entropy,
                                          Protector& protector) {
  return unprotect_text_with(stored, entropy, protector, true);
}

std::optional<std::string> protect_text_now(std::string_view clear, std::string_view entropy,
                                            Protector& protector) {
  return protect_text_with(clear, entropy, protector, false);
}

std::optional<std::string> unprotect_text_now(std::string_view stored, std::string_view entropy,
                                              Protector& protector) {
  return unprotect_text_with(stored, entropy, protector, false);
}

}  // namespace velto::dpapi
