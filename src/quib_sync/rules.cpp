/*
 * Keeps the application rules current: a stale or missing cache leads to a GET in the background,
 * whose checked reply goes to the cache file and to the capture code. refresh_rules_if_stale
 * decides whether a fetch is due, and fetch_rules does it on its own thread. rules_path gives
 * nothing until init has run with a shell that is still alive; fetched rules are then used but not
 * cached. The kept handle and the fetch throttle are process-wide, each behind its own mutex.
 */
#include "quib_sync/rules.hpp"

#include <mutex>

#include "json/fields.hpp"
#include "logging/log.hpp"
#include "quib_sync/guarded_file.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/request.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "quib_sync/sync.hpp"

namespace velto::quib_context {

namespace {

std::mutex g_app_mu;
// Weak, so the handle kept here does not hold the shell alive.
std::weak_ptr<platform::shell::Shell> g_app;
bool g_app_set = false;

std::mutex g_throttle_mu;
std::optional<std::int64_t> g_last_fetch_start;

std::int64_t unix_now() {
  const auto t = quib_cloud::clock().system_now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  // A clock set before 1970 reads as 0; before_1970 tells that case apart.
  return s < 0 ? 0 : s;
}

bool before_1970() { return quib_cloud::clock().system_now().time_since_epoch().count() < 0; }

actions::AppCategory to_capture(AppCategory c) {
  switch (c) {
    case AppCategory::Email: return actions::AppCategory::Email;
    case AppCategory::Chat: return actions::AppCategory::Chat;
    case AppCategory::Document: return actions::AppCategory::Document;
    case AppCategory::Other: break;
  }
  return actions::AppCategory::Other;
}

std::optional<ipc::CachedRules> decode_cache(std::string_view text) {
  auto rec = json::read_whole<ipc::CachedRules>(
      text, [](json::Reader& r) { return json::read_record(r, json::Fields<ipc::CachedRules>::table); });
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

std::expected<void, std::string> write_cache(const std::filesystem::path& file, const ipc::CachedRules& cached) {
  const quib_sync::FileText old = quib_sync::read_file(file);
  // A cache that decodes but holds another rules version is not counted as damage.
  const bool damaged = old.state == quib_sync::FileState::Read && !decode_cache(old.bytes);
  return quib_sync::replace_file(file, old.state, damaged, cached_rules_text(cached));
}

}  // namespace

void init(const platform::shell::AppHandle& app) {
  std::lock_guard<std::mutex> lock(g_app_mu);
  // The first shell is kept while it lives; another is taken once it is gone.
  if (g_app_set && !g_app.expired()) return;
  g_app = app.shell_ptr();
  g_app_set = true;
}

void reset_for_tests() {
  {
    std::lock_guard<std::mutex> lock(g_app_mu);
    g_app.reset();
    g_app_set = false;
  }
  std::lock_guard<std::mutex> lock(g_throttle_mu);
  g_last_fetch_start.reset();
}

std::optional<std::filesystem::path> rules_path() {
  std::shared_ptr<platform::shell::Shell> shell;
  {
    std::lock_guard<std::mutex> lock(g_app_mu);
    // The strong reference keeps the shell alive during the folder lookup, which runs after the
    // lock is released.
    shell = g_app.lock();
  }
  if (!shell) return std::nullopt;
  auto dir = portable::app_data_dir(platform::shell::AppHandle(std::move(shell)));
  if (!dir) return std::nullopt;
  return *dir / std::string(kRulesFileName);
}

std::optional<ipc::Rules> decode_rules(std::string_view json_text) {
  auto rec = json::read_whole<ipc::Rules>(
      json_text, [](json::Reader& r) { return json::read_record(r, json::Fields<ipc::Rules>::table); });
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

actions::AppRules to_capture_rules(const ipc::Rules& rules) {
  actions::AppRules out;
  out.version = rules.version;
  for (const auto& [name, c] : rules.apps) out.apps[name] = to_capture(c);
  out.browsers = rules.browsers;
  for (const auto& t : rules.titles) out.titles.push_back({t.contains, to_capture(t.category)});
  return out;
}

std::string cached_rules_text(const ipc::CachedRules& cached) {
  return json::to_pretty(
      [&](json::Writer& w) { (void)json::write_record(w, json::Fields<ipc::CachedRules>::table, cached); });
}

std::optional<ipc::CachedRules> load_cached_rules() {
  const auto file = rules_path();
  if (!file) return std::nullopt;
  const quib_sync::FileText text = quib_sync::read_file(*file);
  if (text.state != quib_sync::FileState::Read) return std::nullopt;
  auto out = decode_cache(text.bytes);
  // Another rules version counts as no cache, so refresh_rules_if_stale skips its age test for it.
  if (!out || out->rules.version != 1) return std::nullopt;
  return out;
}

std::optional<actions::AppRules> cached_rules_for_capture() {
  auto cached = load_cached_rules();
  if (!cached) return std::nullopt;
  return to_capture_rules(cached->rules);
}

void refresh_rules_if_stale() {
  if (auto cached = load_cached_rules()) {
    if (before_1970()) return;
    const std::int64_t now = unix_now();
    // A fetch time in the future gives age 0. With a fetch at 1,000,000 the cache is fresh at
    // 1,086,399 (age 86,399) and stale at 1,086,400.
    const std::int64_t age = cached->fetched_at > now ? 0 : now - cached->fetched_at;
    if (age < kStaleAfterSeconds) return;
  }
  {
    std::lock_guard<std::mutex> lock(g_throttle_mu);
    const std::int64_t now = unix_now();
    // Test and update happen under one lock, so two callers at once cannot both start a fetch. A
    // clock that has gone back behind the last start also holds the fetch off.
    if (g_last_fetch_start && (now < *g_last_fetch_start || now - *g_last_fetch_start < kFetchThrottleSeconds))
      return;
    // Set before the fetch runs, so a failed fetch uses up the interval as well.
    g_last_fetch_start = now;
  }
  quib_cloud::sync::spawn_task("quib-rules", [] { fetch_rules(); });
}

void fetch_rules() {
  const quib_cloud::CloudStore store = quib_cloud::CloudStore::load();
  quib_cloud::RequestSpec spec;
  spec.method = quib_cloud::Method::Get;
  spec.path = "/v1/app-rules";
  spec.device_token = store.device_token;
  spec.session_token = store.session_token;
  auto sent = quib_cloud::send_request(spec);
  if (!sent) {
    log::debug(kContextTarget, "Couldn't fetch app rules: {}", quib_cloud::error_text(sent.error()));
    return;
  }
  auto rules = decode_rules(sent->body);
  // A reply refused here leaves the cache file and the rules in use as they were.
  if (!rules || rules->version != 1) {
    log::debug(kContextTarget, "App rules from the server are in a format this version doesn't know");
    return;
  }
  ipc::CachedRules cached{unix_now(), *rules};
  if (const auto file = rules_path()) {
    if (auto w = write_cache(*file, cached); !w) log::warn(kContextTarget, "Couldn't save app rules: {}", w.error());
  }
  // Reached even when the cache could not be written, so the new rules still apply in this
  // process.
  actions::replace_rules(to_capture_rules(*rules));
  log::debug(kContextTarget, "App rules updated");
}

}  // namespace velto::quib_context
