// The Secret Service key source (libsecret). Every call runs on a helper
// thread and is waited for at most the source's bound. A lookup that does
// not answer in time keeps running, and its answer is kept when it comes;
// one that ends without an answer is followed by a pause, doubled at each
// such end, before the service is asked again; the lookups still unanswered
// after the give-up time are called off and the service counts as absent.
// A store that fails, or does not finish in time (cancelled then), is not
// tried again by this source: it answers that it cannot store, and the
// caller keeps the key elsewhere.

#include <gio/gfiledescriptorbased.h>
#include <gio/gunixconnection.h>
#include <gio/gunixcredentialsmessage.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixsocketaddress.h>
#include <libsecret/secret.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether an error came from the service itself: it answered the call with
// an error of its own (refused, locked, not supported). Not one the bus or
// the connection gave (no reply, timed out, closed), nor a cancelled call.
bool service_refused(const GError* error) {
  if (error->domain == SECRET_ERROR) return true;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR)) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_IO_ERROR:
    case G_DBUS_ERROR_NO_MEMORY:
      return false;
    default:
      return true;
  }
}

// How a libsecret call ended: a GError that means "no Secret Service here"
// is an answer (no key); a cancelled, timed-out or locked call, or one the
// service refused, is not, and says why.
KeyLookup answer_of(std::optional<Key> key, GError* error) {
  if (!error) return {key};
  const bool no_service = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
  if (no_service) return {};
  return {std::nullopt, true, service_refused(error) ? NotServed::Refused : NotServed::NoAnswer};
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
  // Lookups in a row that ended without an answer, and when the next one is
  // due; none while the last one answered.
  int unanswered_ends = 0;
  std::optional<std::chrono::steady_clock::time_point> ask_again_at;
  bool silent = false;               // a lookup never answered: absent from then on
  NotServed silent_why = NotServed::NoAnswer;
  bool cannot_store = false;         // a store failed or never finished: not tried again
  ~State() {
    if (cancellable) g_object_unref(cancellable);
  }
};

SecretServiceKeySource::SecretServiceKeySource(std::chrono::milliseconds timeout, std::chrono::milliseconds give_up,
                                               std::shared_ptr<utils::Clock> clock, std::chrono::milliseconds retry)
    : timeout_(timeout),
      give_up_(give_up),
      clock_(clock ? std::move(clock) : utils::real_clock_ptr()),
      retry_(retry),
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
  if (st->silent) return {std::nullopt, false, st->silent_why};
  if (st->unanswered_since && clock_->now() - *st->unanswered_since >= give_up_) {
    // Refused, when the last lookup ended with the service's error and none
    // runs since.
    st->silent_why = !st->asking && st->last.not_served ? *st->last.not_served : NotServed::NoAnswer;
    if (st->asking) g_cancellable_cancel(st->cancellable);
    st->silent = true;
    return {std::nullopt, false, st->silent_why};
  }
  if (st->asking) {
    // Someone already waited the bound for this lookup: do not block again.
    if (st->waited_out) return {std::nullopt, true, NotServed::NoAnswer};
  } else {
    // The last lookup ended without an answer: the service is left alone
    // for a while.
    if (st->ask_again_at && clock_->now() < *st->ask_again_at) return st->last;
    st->asking = true;
    st->waited_out = false;
    if (!st->unanswered_since) st->unanswered_since = clock_->now();
    if (st->cancellable) g_object_unref(st->cancellable);
    st->cancellable = g_cancellable_new();
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(st->cancellable));
    std::thread([st, cancellable, clock = clock_, retry = retry_] {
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
        if (!answer.unknown) {
          st->unanswered_since.reset();
          st->unanswered_ends = 0;
          st->ask_again_at.reset();
        } else {
          // retry, 2 retry, 4 retry, ...: the give-up time ends it long
          // before the shift could overflow.
          const int doublings = std::min(st->unanswered_ends++, 20);
          st->ask_again_at = clock->now() + retry * (1 << doublings);
        }
      }
      st->cv.notify_all();
    }).detach();
  }
  if (!clock_->wait_for(lock, st->cv, timeout_, [&] { return !st->asking; })) {
    st->waited_out = true;
    return {std::nullopt, true, NotServed::NoAnswer};
  }
  return st->key ? KeyLookup{st->key} : st->last;
}

KeyLookup SecretServiceKeySource::create() {
  if (!session_bus_present()) return {};
  if (auto existing = load(); existing.key || existing.unknown) return existing;
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->silent) return {std::nullopt, false, st->silent_why};
    if (st->cannot_store) return {std::nullopt, false, NotServed::NotStored};
  }
  // From here on a store that does not succeed is remembered, so that the
  // next caller does not wait for it again.
  auto give_up = [&st] {
    std::lock_guard lock(st->mu);
    st->cannot_store = true;
    return KeyLookup{std::nullopt, false, NotServed::NotStored};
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

void register_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    // What a lookup and a store register on their first call (the bus
    // connection and its authentication, the socket and its streams, the
    // service's proxies), read off GLib's type tree before and after.
    const GType types[] = {
        g_async_result_get_type(),          g_async_initable_get_type(),
        g_initable_get_type(),              g_dbus_interface_get_type(),
        g_seekable_get_type(),              g_pollable_input_stream_get_type(),
        g_pollable_output_stream_get_type(), g_socket_connectable_get_type(),
        g_datagram_based_get_type(),        g_proxy_resolver_get_type(),
        g_file_descriptor_based_get_type(), g_task_get_type(),
        g_cancellable_get_type(),           g_dbus_connection_get_type(),
        g_dbus_proxy_get_type(),            g_dbus_message_get_type(),
        g_dbus_auth_observer_get_type(),    g_dbus_method_invocation_get_type(),
        g_credentials_get_type(),           g_unix_credentials_message_get_type(),
        g_unix_fd_list_get_type(),          g_memory_input_stream_get_type(),
        g_buffered_input_stream_get_type(), g_data_input_stream_get_type(),
        g_data_output_stream_get_type(),    g_socket_get_type(),
        g_socket_client_get_type(),         g_socket_connection_get_type(),
        g_unix_connection_get_type(),       g_tcp_connection_get_type(),
        g_socket_address_get_type(),        g_unix_socket_address_get_type(),
        g_inet_socket_address_get_type(),   g_proxy_address_get_type(),
        secret_service_get_type(),          secret_collection_get_type(),
        secret_item_get_type(),             secret_prompt_get_type(),
        secret_value_get_type(),            secret_retrievable_get_type(),
    };
    for (GType t : types) g_type_ensure(t);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_type_ensure(g_simple_async_result_get_type());
    G_GNUC_END_IGNORE_DEPRECATIONS
    // A socket connection's streams have no type function of their own: a
    // connection over a socket pair makes them.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    ::close(pair[1]);
    // The socket owns the descriptor from here on (a socket that could not
    // be made has closed it as it went).
    GSocket* socket = g_socket_new_from_fd(pair[0], nullptr);
    if (!socket) return;
    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    (void)g_io_stream_get_input_stream(G_IO_STREAM(connection));
    (void)g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_object_unref(connection);
    g_object_unref(socket);
  });
}

}  // namespace velto::dpapi
