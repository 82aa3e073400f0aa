// The Secret Service key source (libsecret). Every call runs on a helper
// thread and is waited for at most the source's bound. A lookup that does
// not answer in time keeps running, and its answer is kept when it comes;
// one still unanswered after the give-up time is cancelled and the service
// counts as absent. A store that fails, or does not finish in time
// (cancelled then), is not tried again by this source: it answers that it
// cannot store, and the caller keeps the key elsewhere.

#include <libsecret/secret.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dpapi/dpapi.hpp"
#include "utils/hex.hpp"

namespace velto::dpapi {

namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "tw.ornel.quibquibquib.DataProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "dpapi";

bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The key stored as hex text (digits of either case).
std::optional<Key> from_hex(const char* text) {
  Key key{};
  const auto bytes = text ? utils::from_hex(text) : std::nullopt;
  if (!bytes || bytes->size() != key.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// How a libsecret call ended: a GError that means "no Secret Service here"
// is an answer (no key); a cancelled, timed-out or locked call is not.
KeyLookup answer_of(std::optional<Key> key, GError* error) {
  if (!error) return {key};
  const bool no_service = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
  return {std::nullopt, !no_service};
}

}  // namespace

// Shared with the helper threads, which may outlive the source.
struct SecretServiceKeySource::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Key> key;            // found: kept for good
  bool asking = false;               // a lookup is running
  bool waited_out = false;           // a caller gave up waiting for it
  // Since when the lookups have gone without an answer (one still running,
  // or ended unknown: timed out, cancelled, locked); none once one answers.
  std::optional<std::chrono::steady_clock::time_point> unanswered_since;
  GCancellable* cancellable = nullptr;  // of the running lookup
  KeyLookup last;                    // the answer of the last finished lookup
  bool silent = false;               // a lookup never answered: absent from then on
  bool cannot_store = false;         // a store failed or never finished: not tried again
  ~State() {
    if (cancellable) g_object_unref(cancellable);
  }
};

SecretServiceKeySource::SecretServiceKeySource(std::chrono::milliseconds timeout, std::chrono::milliseconds give_up,
                                               std::shared_ptr<utils::Clock> clock)
    : timeout_(timeout),
      give_up_(give_up),
      clock_(clock ? std::move(clock) : utils::real_clock_ptr()),
      state_(std::make_shared<State>()) {}

bool SecretServiceKeySource::may_wait() const { return session_bus_present(); }

KeyLookup SecretServiceKeySource::load() {
  if (!session_bus_present()) return {};
  auto st = state_;
  std::unique_lock lock(st->mu);
  if (st->key) return {st->key};
  // A service that never answered is taken for absent: no key is kept
  // there, and the caller keeps its own elsewhere. A key sealed there names
  // itself, so what was sealed under this service's key (in another run)
  // still opens whenever it answers again.
  if (st->silent) return {};
  if (st->unanswered_since && clock_->now() - *st->unanswered_since >= give_up_) {
    if (st->asking) g_cancellable_cancel(st->cancellable);
    st->silent = true;
    return {};
  }
  if (st->asking) {
    // Someone already waited the bound for this lookup: do not block again.
    if (st->waited_out) return {std::nullopt, true};
  } else {
    st->asking = true;
    st->waited_out = false;
    if (!st->unanswered_since) st->unanswered_since = clock_->now();
    if (st->cancellable) g_object_unref(st->cancellable);
    st->cancellable = g_cancellable_new();
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(st->cancellable));
    std::thread([st, cancellable] {
      GError* error = nullptr;
      gchar* secret = secret_password_lookup_sync(key_schema(), cancellable, &error, "purpose", kPurpose, nullptr);
      std::optional<Key> key = secret ? from_hex(secret) : std::nullopt;
      if (secret) secret_password_free(secret);
      KeyLookup answer = answer_of(key, error);
      if (error) g_error_free(error);
      g_object_unref(cancellable);
      {
        std::lock_guard done(st->mu);
        st->asking = false;
        st->last = answer;
        if (answer.key) st->key = answer.key;
        if (!answer.unknown) st->unanswered_since.reset();
      }
      st->cv.notify_all();
    }).detach();
  }
  if (!clock_->wait_for(lock, st->cv, timeout_, [&] { return !st->asking; })) {
    st->waited_out = true;
    return {std::nullopt, true};
  }
  return st->key ? KeyLookup{st->key} : st->last;
}

KeyLookup SecretServiceKeySource::create() {
  if (!session_bus_present()) return {};
  if (auto existing = load(); existing.key || existing.unknown) return existing;
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->cannot_store || st->silent) return {};
  }
  // From here on a store that does not succeed is remembered, so that the
  // next caller does not wait for it again.
  auto give_up = [&st] {
    std::lock_guard lock(st->mu);
    st->cannot_store = true;
    return KeyLookup{};
  };
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return {};
  struct Store {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    KeyLookup result;
  };
  auto store = std::make_shared<Store>();
  GCancellable* cancellable = g_cancellable_new();
  g_object_ref(cancellable);
  std::thread([store, key, cancellable] {
    GError* error = nullptr;
    const std::string hex = utils::to_hex(key);
    const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                   "Velto data protection key", hex.c_str(), cancellable, &error,
                                                   "purpose", kPurpose, nullptr);
    KeyLookup r = answer_of(ok ? std::optional<Key>(key) : std::nullopt, error);
    if (error) g_error_free(error);
    g_object_unref(cancellable);
    {
      std::lock_guard done(store->mu);
      store->done = true;
      store->result = r;
    }
    store->cv.notify_all();
  }).detach();
  std::unique_lock lock(store->mu);
  const bool finished = clock_->wait_for(lock, store->cv, timeout_, [&] { return store->done; });
  if (!finished) {
    // A service that takes a store but never finishes it (one started on
    // demand with no keyring to put the key in, or waiting for a password
    // no one types) would hold every caller for the whole bound. The store
    // is called off and not tried again. Should it have gone through all the
    // same, both keys are kept: what either sealed names its key and opens.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    return give_up();
  }
  g_object_unref(cancellable);
  // A store that failed (no service after all, refused, an error) is not
  // tried again either.
  if (!store->result.key) return give_up();
  lock.unlock();
  // Read it back so that a key stored by a racing process wins.
  return load();
}

}  // namespace velto::dpapi
