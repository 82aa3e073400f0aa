// The Secret Service key source (libsecret). Every call runs on a helper
// thread and is waited for at most the source's bound; a call that does not
// answer in time is cancelled and the helper thread is left to finish alone.

#include <libsecret/secret.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dpapi/dpapi.hpp"

namespace velto::dpapi {

namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.velto.app.DataProtectionKey",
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

std::string to_hex(const Key& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : key) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

std::optional<Key> from_hex(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  Key key{};
  if (s.size() != key.size() * 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = val(s[2 * i]);
    int lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// Runs `work(cancellable)` on a helper thread, waiting at most `bound`;
// sets `timed_out` when the bound passed.
std::optional<Key> bounded(std::chrono::milliseconds bound, std::atomic<bool>& timed_out,
                           std::function<std::optional<Key>(GCancellable*)> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Key> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread helper([shared, work = std::move(work)] {
    auto r = work(shared->cancellable);
    std::lock_guard lock(shared->mu);
    shared->result = r;
    shared->done = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  bool finished = shared->cv.wait_for(lock, bound, [&] { return shared->done; });
  if (finished) {
    lock.unlock();
    helper.join();
    return shared->result;
  }
  g_cancellable_cancel(shared->cancellable);
  lock.unlock();
  helper.detach();
  timed_out = true;
  return std::nullopt;
}

}  // namespace

SecretServiceKeySource::SecretServiceKeySource(std::chrono::milliseconds timeout)
    : timeout_(timeout) {}

std::optional<Key> SecretServiceKeySource::load() {
  if (!session_bus_present() || unresponsive_) return std::nullopt;
  return bounded(timeout_, unresponsive_, [](GCancellable* cancellable) -> std::optional<Key> {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), cancellable, &error, "purpose",
                                                kPurpose, nullptr);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    auto key = from_hex(secret);
    secret_password_free(secret);
    return key;
  });
}

std::optional<Key> SecretServiceKeySource::create() {
  if (!session_bus_present() || unresponsive_) return std::nullopt;
  if (auto existing = load()) return existing;
  if (unresponsive_) return std::nullopt;
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  auto stored = bounded(timeout_, unresponsive_, [key](GCancellable* cancellable) -> std::optional<Key> {
    GError* error = nullptr;
    std::string hex = to_hex(key);
    gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                             "Velto data protection key", hex.c_str(),
                                             cancellable, &error, "purpose", kPurpose, nullptr);
    if (error) g_error_free(error);
    if (!ok) return std::nullopt;
    return key;
  });
  if (!stored) return std::nullopt;
  // Read it back so that a key stored by a racing process wins.
  if (auto back = load()) return back;
  return std::nullopt;
}

}  // namespace velto::dpapi
