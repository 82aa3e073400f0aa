// Loading, salvage, migrations and writing of the stored settings record.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "logging/log.hpp"
#include "portable/portable.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/shell/store/store.hpp"
#include "settings/settings.hpp"
#include "utils/quote.hpp"

namespace velto::settings {

using json::Object;
using json::Value;

namespace {

// Fixed additional data bound into every protected API key; never change it,
// or stored keys can no longer be opened.
constexpr std::string_view kKeyEntropy = "velto-settings-api-keys!";
static_assert(kKeyEntropy.size() == 24);

// Held across every load, change and write of the record.
std::recursive_mutex g_settings_mu;

std::mutex g_cfg_mu;
std::filesystem::path g_store_path;
std::shared_ptr<dpapi::Protector> g_protector;

// State below is guarded by g_settings_mu.
// Protected keys that could not be opened at the last load (or not yet: the
// data protection key was still being fetched), by provider id: written
// back unchanged until the user stores a new key.
std::map<std::string, std::string, std::less<>> g_unreadable_keys;
// The API keys as the file held them at the last load (sealed, or clear as
// an older run left them), by provider id.
std::map<std::string, std::string, std::less<>> g_stored_keys;
// API keys of the last record written that could not be sealed (the data
// protection key was not at hand), clear, by provider id. They are never
// written so: they are kept here, read back from here, and written sealed
// as soon as they can be, at the latest at the program's orderly end
// (store_pending_keys_at_exit). Meanwhile the file keeps the sealed key it
// held for the provider, if any, and otherwise nothing: a key an older run
// left in clear leaves the file.
std::map<std::string, std::string, std::less<>> g_pending_keys;
// A write of the pending keys waits for the running key fetch to end.
bool g_write_when_settled = false;
// The record in use while the store file cannot be read.
std::optional<AppSettings> g_memory_record;
// The open failure last logged, so that one that lasts is logged once.
std::string g_open_error_logged;
// What was last said to have taken the settings file's place.
std::string g_replacement_logged;
std::weak_ptr<shell::Store> g_damage_logged_for;

// The store, as it was (its generation), whose repaired or migrated record
// could not be written back: a later load of the same content does not try
// again, so a full disk costs one attempt and one line in the log, not one
// per read. A change tries again, and so does a store that holds something
// else. Guarded by g_settings_mu.
struct FailedWriteBack {
  std::weak_ptr<shell::Store> store;
  std::uint64_t generation = 0;
};
std::optional<FailedWriteBack> g_failed_write_back;

// Why the settings cannot be saved (none while they can), and who is told
// when that changes. Guarded by g_settings_mu.
std::optional<std::string> g_save_problem;
std::function<void(const std::optional<std::string>&)> g_save_listener;

void report_save_state(std::optional<std::string> problem) {
  if (problem == g_save_problem) return;
  g_save_problem = std::move(problem);
  if (g_save_listener) g_save_listener(g_save_problem);
}

std::string save_problem(std::string_view reason) {
  return "The settings cannot be saved: " + std::string(reason);
}

std::shared_ptr<dpapi::Protector> protector() {
  {
    std::lock_guard lock(g_cfg_mu);
    if (g_protector) return g_protector;
  }
  return dpapi::default_protector();
}

std::string_view format_name(PostProcessApiFormat f) {
  return f == PostProcessApiFormat::Anthropic ? "Anthropic" : "OpenAi";
}

// ---- API key protection ----------------------------------------------------------

// The keys are sealed and opened without waiting for the data protection
// key: a save may come from the interface's thread, and the key may still be
// on its way from the Secret Service. Until it is at hand, stored keys that
// it would open are kept as stored, and new keys are kept in memory; the
// program's orderly end waits a short bound for the key, then seals those
// with the key file's key, so that none is lost.

// Opens the protected API keys of a stored value in place.
void unprotect_api_keys(Value& stored) {
  g_unreadable_keys.clear();
  g_stored_keys.clear();
  Value* keys = stored.find("post_process_api_keys");
  if (!keys || !keys->is_object()) return;
  std::shared_ptr<dpapi::Protector> p;
  for (auto& [id, v] : *keys->as_object()) {
    std::string* text = v.as_string();
    if (!text) continue;
    if (!text->empty()) g_stored_keys[id] = *text;
    // A key entered since takes its place (merge_pending_keys).
    if (g_pending_keys.contains(id) || !dpapi::is_protected_text(*text)) continue;
    if (!p) p = protector();
    if (auto clear = dpapi::unprotect_text_now(*text, kKeyEntropy, *p)) {
      *text = std::move(*clear);
      continue;
    }
    // Not yet readable: it is tried again at the next read.
    if (p->key_state() != dpapi::KeyState::Fetching)
      log::warn(kLogTarget,
                "The stored API key of provider '{}' cannot be decrypted; it is kept as stored",
                id);
    g_unreadable_keys[id] = *text;
    text->clear();
  }
}

// The keys entered but not stored yet take the place of what the file holds.
void merge_pending_keys(AppSettings& s) {
  for (const auto& [id, clear] : g_pending_keys) s.post_process_api_keys[id] = clear;
}

using KeyMap = std::map<std::string, std::string, std::less<>>;

// Protects the API keys of an encoded record in place. A key that cannot be
// sealed now is never written in clear: it is returned, to be kept pending
// once the record is written (see g_pending_keys).
KeyMap protect_api_keys(Value& encoded) {
  Value* keys = encoded.find("post_process_api_keys");
  KeyMap pending;
  if (keys && keys->is_object()) {
    std::shared_ptr<dpapi::Protector> p;
    for (auto& [id, v] : *keys->as_object()) {
      std::string* text = v.as_string();
      if (!text) continue;
      if (text->empty()) {
        if (auto it = g_unreadable_keys.find(id); it != g_unreadable_keys.end()) *text = it->second;
        continue;
      }
      if (!p) p = protector();
      if (auto sealed = dpapi::protect_text_now(*text, kKeyEntropy, *p)) {
        *text = std::move(*sealed);
        continue;
      }
      const auto stored = g_stored_keys.find(id);
      std::string kept = stored != g_stored_keys.end() && dpapi::is_protected_text(stored->second)
                             ? stored->second
                             : std::string();
      pending[id] = std::exchange(*text, std::move(kept));
    }
  }
  return pending;
}

// Keeps the keys of a written record that could not be sealed, saying so
// for each one new.
void keep_pending_keys(KeyMap pending) {
  for (const auto& [id, clear] : pending) {
    if (auto was = g_pending_keys.find(id); was != g_pending_keys.end() && was->second == clear) continue;
    if (protector()->key_state() == dpapi::KeyState::Fetching)
      log::info(kLogTarget, "The API key of provider '{}' is stored once the data protection key is ready", id);
    else
      log::warn(kLogTarget,
                "The API key of provider '{}' cannot be protected; it is kept until the program ends and "
                "stored once protection works again",
                id);
  }
  g_pending_keys = std::move(pending);
}

// Why the settings are not all saved while keys stay pending because no
// data protection key can be had; none otherwise.
std::optional<std::string> pending_keys_problem() {
  if (g_pending_keys.empty() || protector()->key_state() != dpapi::KeyState::Unavailable) return std::nullopt;
  return save_problem("the API key of provider '" + g_pending_keys.begin()->first +
                      "' cannot be protected; it is kept until the program ends");
}

std::expected<void, std::string> write_locked(const AppSettings& settings);
AppSettings load_locked();

// Once the running key fetch ends, the pending keys are written sealed (on
// the fetching thread), or the reason they cannot be is reported.
void write_pending_keys_when_settled() {
  if (g_pending_keys.empty() || g_write_when_settled) return;
  g_write_when_settled = true;
  protector()->when_settled([] {
    std::lock_guard lock(g_settings_mu);
    g_write_when_settled = false;
    if (g_pending_keys.empty()) return;
    if (protector()->key_state() == dpapi::KeyState::Ready) {
      (void)write_locked(load_locked());
    } else if (auto problem = pending_keys_problem()) {
      report_save_state(std::move(problem));
    }
  });
}

// The pending keys written at the program's end; `settled` says how the
// data protection key was had for them.
void write_pending_keys_at_exit(const dpapi::SettledKey& settled) {
  if (g_pending_keys.empty()) return;  // written by the fetching thread meanwhile
  const KeyMap waiting = g_pending_keys;
  if (settled.state != dpapi::KeyState::Ready) {
    for (const auto& [id, clear] : waiting)
      log::warn(kLogTarget,
                "The API key of provider '{}' cannot be protected; it is not stored and must be entered again",
                id);
    return;
  }
  if (auto r = write_locked(load_locked()); !r) {
    for (const auto& [id, clear] : waiting)
      log::error(kLogTarget, "The API key of provider '{}' could not be stored as the program ends: {}", id, r.error());
    return;
  }
  for (const auto& [id, clear] : waiting) {
    if (g_pending_keys.contains(id)) continue;
    // Why the key file serves is said once, where the key is taken.
    if (settled.key_file.empty())
      log::info(kLogTarget, "The API key of provider '{}' is stored sealed as the program ends", id);
    else
      log::info(kLogTarget, "The API key of provider '{}' is stored sealed with the key file {} as the program ends",
                id, settled.key_file.string());
  }
}

// ---- Store access ---------------------------------------------------------------------

// The store, or why it cannot be opened (reported as the reason the
// settings cannot be saved).
std::expected<std::shared_ptr<shell::Store>, std::string> open_store() {
  auto store = shell::Store::open(store_path());
  if (!store) {
    if (g_open_error_logged != store.error().message) {
      log::error(kLogTarget, "Failed to initialize store: {}; using the default settings in memory",
                 store.error().message);
      g_open_error_logged = store.error().message;
    }
    report_save_state(save_problem(store.error().message));
    return std::unexpected(save_problem(store.error().message));
  }
  g_open_error_logged.clear();
  auto s = *store;
  if (g_damage_logged_for.lock() != s) {
    auto state = s->load_state();
    if (state == shell::StoreLoad::Repaired || state == shell::StoreLoad::Unreadable) {
      log::warn(kLogTarget,
                "The settings store file was damaged; its readable members were kept and the "
                "original is kept aside before it is replaced");
    }
    g_damage_logged_for = s;
  }
  return s;
}

// What took the place of the settings file while the program ran, or
// nothing for a regular file its owner may read and write (or no file).
std::optional<std::string> replaced_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if ((st.st_mode & 0600) != 0600)
    return fmt::format("a file its owner may not read and write (mode {:03o})", st.st_mode & 07777);
  return std::nullopt;
}

// After a write that replaced `what` had taken the file's place (see
// replaced_file): when that was no longer the settings file as the program
// keeps it, the log says so once.
void note_replaced_file(const std::filesystem::path& path, const std::optional<std::string>& what) {
  if (!what) {
    g_replacement_logged.clear();
    return;
  }
  if (*what == g_replacement_logged) return;
  log::warn(kLogTarget,
            "The settings file {} became {} while the program ran; it is replaced with the settings in use",
            path.string(), *what);
  g_replacement_logged = *what;
}

// Where the symbolic link at the settings file's place points, or nothing
// when no link is there. The store never writes through it: it keeps the
// link aside and writes the file in its place.
std::optional<std::string> link_in_place(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return std::nullopt;
  const auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string("a place that cannot be read") : target.string();
}

// Says which copy the store kept aside of what was at the settings file's
// place since it had kept `before`: the link `link` points through, or the
// damaged file; and which older copies went to make room.
void note_aside(const shell::Store& store, std::uint64_t before, const std::optional<std::string>& link) {
  const auto asides = store.asides();
  if (asides.count == before || !asides.last) return;
  const shell::KeptAside& kept = *asides.last;
  if (link)
    log::warn(kLogTarget,
              "The settings file {} is a symbolic link to {}; the link is kept as {} and the settings in use are "
              "written in its place",
              store.path().string(), *link, kept.path.string());
  else
    log::warn(kLogTarget, "The damaged settings store file {} is kept as {}", store.path().string(),
              kept.path.string());
  if (!kept.removed.empty()) {
    std::string names;
    for (const auto& p : kept.removed) names += (names.empty() ? "" : ", ") + p.string();
    log::info(kLogTarget, "Only the {} newest copies of the settings store file are kept; removed {}",
              shell::kKeptAsides, names);
  }
}

// After a write: what it replaced, and the copies it kept aside.
void note_written(const shell::Store& store, std::uint64_t asides_before, const std::optional<std::string>& link,
                  const std::optional<std::string>& replaced) {
  note_replaced_file(store.path(), replaced);
  note_aside(store, asides_before, link);
}

// Writes the record; a record that cannot be written changes nothing, in
// the file or in memory, and its reason is returned and reported.
std::expected<void, std::string> write_locked(const AppSettings& settings) {
  auto store = open_store();
  if (!store) return std::unexpected(store.error());
  const auto replaced = replaced_file((*store)->path());
  const auto link = link_in_place((*store)->path());
  Value encoded = settings.to_json();
  if (!encoded.is_object()) {
    log::error(kLogTarget, "Encoding the settings did not give a JSON object");
    std::abort();
  }
  KeyMap pending = protect_api_keys(encoded);
  const std::uint64_t asides = (*store)->asides().count;
  if (auto r = (*store)->set(std::string(kStoreKey), std::move(encoded)); !r) {
    log::error(kLogTarget, "Failed to write settings: {}", r.error().message);
    report_save_state(save_problem(r.error().message));
    return std::unexpected(save_problem(r.error().message));
  }
  note_written(**store, asides, link, replaced);
  g_failed_write_back.reset();
  keep_pending_keys(std::move(pending));
  report_save_state(pending_keys_problem());
  write_pending_keys_when_settled();
  return {};
}

// Whether the record loaded from the store as it is now was already found
// impossible to write back.
bool write_back_failed_before(const std::shared_ptr<shell::Store>& store, std::uint64_t generation) {
  return g_failed_write_back && g_failed_write_back->store.lock() == store &&
         g_failed_write_back->generation == generation;
}

// Writes back the record a load repaired or migrated from the store's
// content of `generation`; when that fails it is not tried again for the
// same content.
void write_back(const std::shared_ptr<shell::Store>& store, std::uint64_t generation, const AppSettings& s) {
  if (!write_locked(s)) g_failed_write_back = FailedWriteBack{store, generation};
}

// ---- Salvage ------------------------------------------------------------------------------

std::optional<AppSettings> salvage(const Object& stored, bool& dropped) {
  Value defaults = get_default_settings().to_json();
  if (!defaults.is_object()) {
    log::error(kLogTarget, "Encoding the default settings did not give a JSON object");
    std::abort();
  }
  Object merged = std::move(*defaults.as_object());
  for (const auto& [key, value] : stored) {
    // Keys that name no field cannot fail the read and have no place in the
    // record; they are left out.
    if (!AppSettings::read_field_name(key)) continue;
    // The reader has no rule that ties two members together, so a member
    // fails the merged object exactly when it fails on its own.
    Object single;
    single.emplace(key, value);
    if (AppSettings::from_json_object(single)) {
      merged.insert_or_assign(key, value);
    } else {
      log::warn(kLogTarget, "Dropping invalid settings field '{}', keeping its default", key);
      dropped = true;
    }
  }
  auto rec = AppSettings::from_json_object(merged);
  if (!rec) {
    log::warn(kLogTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults",
              rec.error().to_string());
    return std::nullopt;
  }
  return std::move(*rec);
}

// ---- Binding merge and provider re-sync ----------------------------------------------------

bool merge_default_bindings(AppSettings& s) {
  bool changed = false;
  for (auto& [id, binding] : default_bindings()) {
    if (s.bindings.contains(id)) continue;
    s.bindings.emplace(id, binding);
    log::debug(kLogTarget, "Adding missing binding: {}", id);
    changed = true;
  }
  return changed;
}

bool resync_providers(AppSettings& s) {
  bool changed = false;
  for (const auto& p : default_post_process_providers()) {
    auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                           [&](const PostProcessProvider& e) { return e.id == p.id; });
    if (it != s.post_process_providers.end()) {
      if (it->supports_structured_output != p.supports_structured_output) {
        log::debug(kLogTarget, "Updating supports_structured_output for provider '{}' from {} to {}",
                   p.id, it->supports_structured_output, p.supports_structured_output);
        it->supports_structured_output = p.supports_structured_output;
        changed = true;
      }
      if (p.id != "custom" && it->api_format != p.api_format) {
        log::debug(kLogTarget, "Updating api_format for provider '{}' from {} to {}", p.id,
                   format_name(it->api_format), format_name(p.api_format));
        it->api_format = p.api_format;
        changed = true;
      }
    } else {
      s.post_process_providers.push_back(p);
      changed = true;
    }
    if (!s.post_process_api_keys.contains(p.id)) {
      s.post_process_api_keys.emplace(p.id, "");
      changed = true;
    }
    if (!s.post_process_models.contains(p.id)) {
      s.post_process_models.emplace(p.id, "");
      changed = true;
    }
  }
  return changed;
}

// The reader's message for the log: an error of the API key member can quote
// the member itself, so it is not shown.
std::string loggable_error(const Value& stored, const json::Error& e) {
  if (const Value* keys = stored.find("post_process_api_keys")) {
    Object single;
    single.emplace("post_process_api_keys", *keys);
    auto r = AppSettings::from_json_object(single);
    if (!r && r.error().message == e.message) return "[REDACTED]";
  }
  return e.to_string();
}

// ---- Loading ----------------------------------------------------------------------------------

AppSettings load_locked() {
  auto opened = open_store();
  if (!opened) {
    if (!g_memory_record) g_memory_record = get_default_settings();
    return *g_memory_record;
  }
  g_memory_record.reset();
  const std::shared_ptr<shell::Store>& store = *opened;

  const std::uint64_t generation = store->generation();
  auto raw = store->get(kStoreKey);
  const bool tried_before = write_back_failed_before(store, generation);
  if (!raw) {
    // First start: the defaults, no migrations.
    AppSettings s = get_default_settings();
    resync_providers(s);
    g_unreadable_keys.clear();
    g_stored_keys.clear();
    merge_pending_keys(s);
    if (!tried_before) write_back(store, generation, s);
    return s;
  }

  Value stored = std::move(*raw);
  unprotect_api_keys(stored);

  bool migrated = false;
  bool needs_backup = false;
  AppSettings s;
  // The program stores an object. The positional form that the reader also
  // accepts never comes from it, and read here it would turn a damaged file
  // (an empty array) into the defaults without a trace: it is refused like
  // any other value that is not an object.
  auto decoded = stored.is_array()
                     ? std::expected<AppSettings, json::Error>(std::unexpected(json::Error::invalid_type(
                           stored.describe(), "struct AppSettings")))
                     : AppSettings::from_json_value(stored);
  if (decoded) {
    s = std::move(*decoded);
  } else {
    log::warn(kLogTarget, "Failed to parse stored settings ({}); salvaging valid fields",
              loggable_error(stored, decoded.error()));
    migrated = true;
    if (!stored.is_object()) {
      log::warn(kLogTarget, "Stored settings are not a JSON object; falling back to defaults");
      s = get_default_settings();
      needs_backup = true;
    } else {
      bool dropped = false;
      if (auto salvaged = salvage(*stored.as_object(), dropped)) {
        s = std::move(*salvaged);
      } else {
        s = get_default_settings();
        dropped = true;
      }
      needs_backup = dropped;
    }
  }

  merge_pending_keys(s);

  const Object* usable =
      stored.is_object() && !stored.as_object()->empty() ? stored.as_object() : nullptr;
  if (apply_settings_migrations(s, usable)) migrated = true;
  if (merge_default_bindings(s)) migrated = true;
  bool providers_changed = resync_providers(s);

  if ((migrated || providers_changed) && !tried_before) {
    if (needs_backup) {
      const std::uint64_t asides = store->asides().count;
      const auto link = link_in_place(store->path());
      auto b = store->backup_original();
      note_aside(*store, asides, link);
      if (!b) {
        log::error(kLogTarget,
                   "Failed to keep a copy of the settings store before replacing it ({}); the "
                   "store is left unchanged",
                   b.error().message);
        g_failed_write_back = FailedWriteBack{store, generation};
        return s;
      }
    }
    write_back(store, generation, s);
  }
  return s;
}

bool is_string_other_than(const Object* o, std::string_view key, std::string_view other) {
  if (!o) return false;
  auto it = o->find(key);
  if (it == o->end()) return false;
  const std::string* s = it->second.as_string();
  return s && *s != other;
}

bool has_member(const Object* o, std::string_view key) { return o && o->find(key) != o->end(); }

const Value* member(const Object* o, std::string_view key) {
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

}  // namespace

// ---- Migrations -------------------------------------------------------------------------------------

bool apply_settings_migrations(AppSettings& s, const Object* stored) {
  bool flag = false;

  // 1. Onboarding.
  if (!has_member(stored, "onboarding_completed")) {
    s.onboarding_completed = !s.selected_model.empty();
    flag = true;
  }
  // 2. Release notes.
  if (!has_member(stored, "whats_new_last_seen_version")) {
    s.whats_new_last_seen_version.clear();
    flag = true;
  }
  // 3. Activation from the older push_to_talk flag.
  if (!has_member(stored, "shortcut_activation")) {
    if (const Value* ptt = member(stored, "push_to_talk"); ptt && ptt->is_bool()) {
      s.shortcut_activation =
          *ptt->as_bool() ? ShortcutActivation::PushToTalk : ShortcutActivation::Toggle;
      flag = true;
    }
  }
  // 4. Spoken languages of onboarded users.
  if (s.onboarding_completed && s.spoken_languages.empty()) {
    std::vector<std::string> candidates;
    if (s.selected_language != "auto") candidates.push_back(s.selected_language);
    if (!chinese_script_for_locale(s.selected_language) &&
        is_string_other_than(stored, "chinese_script", "as_transcribed"))
      candidates.emplace_back("zh");
    candidates.push_back(s.app_language);
    for (auto& l : os_preferred_languages()) candidates.push_back(l);
    s.spoken_languages = spoken_language_codes(candidates);
    flag = true;
  }
  // 5. Chinese script, absent.
  if (!has_member(stored, "chinese_script")) {
    if (s.selected_language == "zh-Hans") {
      s.chinese_script = ChineseScript::Simplified;
      s.selected_language = "zh";
    } else if (s.selected_language == "zh-Hant") {
      s.chinese_script = ChineseScript::TraditionalTw;
      s.selected_language = "zh";
    } else {
      s.chinese_script = ChineseScript::AsTranscribed;
    }
    flag = true;
  }
  // 6. Chinese script, legacy "traditional".
  if (const Value* cs = member(stored, "chinese_script");
      cs && cs->as_string() && *cs->as_string() == "traditional") {
    if (std::find(s.spoken_languages.begin(), s.spoken_languages.end(), "yue") !=
        s.spoken_languages.end()) {
      s.chinese_script = ChineseScript::TraditionalHk;
    } else {
      ChineseScript pick = ChineseScript::TraditionalTw;
      for (const auto& tag : os_preferred_languages()) {
        auto script = chinese_script_for_locale(tag);
        if (script == ChineseScript::TraditionalTw || script == ChineseScript::TraditionalHk) {
          pick = *script;
          break;
        }
      }
      s.chinese_script = pick;
    }
    flag = true;
  }
  // 7. Schema version steps, falling through.
  std::optional<std::uint64_t> v;
  if (const Value* ver = member(stored, "settings_schema_version"); ver && ver->is_u64())
    v = ver->as_number()->unsigned_value();
  const bool absent = !v;
  if (absent || *v == 0) {
    if (const Value* gd = member(stored, "transcribe_gpu_device");
        gd && gd->is_u64() && gd->as_number()->unsigned_value() >= 1)
      s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
  }
  if (absent || *v <= 1) s.transcribe_gpu_device.reset();
  if (absent || *v <= 2) s.settings_schema_version = kCurrentSchemaVersion;
  if (absent || *v <= 3) {
    bool has_zh_tw = std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                                 [](const LLMPrompt& p) { return p.id == "default_zh_tw_cleanup"; });
    if (!has_zh_tw) s.post_process_prompts.insert(s.post_process_prompts.begin(),
                                                  default_zh_tw_cleanup_prompt());
    if (!s.post_process_selected_prompt_id) s.post_process_selected_prompt_id = "default_zh_tw_cleanup";
  }
  if (absent || *v <= 4) {
    if (s.model_unload_timeout == ModelUnloadTimeout::Min5)
      s.model_unload_timeout = ModelUnloadTimeout::Hour24;
    s.show_tray_icon = true;
    s.settings_schema_version = kCurrentSchemaVersion;
  }
  if (absent || *v <= 5) {
    s.post_process_enabled = true;
    s.post_process_provider_id = default_post_process_provider_id();
    s.settings_schema_version = kCurrentSchemaVersion;
    flag = true;
  }
  // 8. A GPU accelerator needs a device.
  if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && !s.transcribe_gpu_device) {
    s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    flag = true;
  }
  // 9. Overlay style from the older overlay position.
  if (stored == nullptr) {
    s.overlay_style = OverlayStyle::Live;
    flag = true;
  } else if (!has_member(stored, "overlay_style")) {
    const Value* pos = member(stored, "overlay_position");
    bool none = pos && pos->as_string() && *pos->as_string() == "none";
    s.overlay_style = none ? OverlayStyle::None : OverlayStyle::Live;
    flag = true;
  }
  return flag;
}

// ---- Public entry points -------------------------------------------------------------------------------

void set_store_path(std::filesystem::path path) {
  std::lock_guard settings_lock(g_settings_mu);
  std::lock_guard lock(g_cfg_mu);
  g_store_path = std::move(path);
  // What was said about the previous file does not hold for this one.
  g_memory_record.reset();
  g_open_error_logged.clear();
  g_save_problem.reset();
  g_failed_write_back.reset();
  g_unreadable_keys.clear();
  g_stored_keys.clear();
  g_pending_keys.clear();
  g_write_when_settled = false;
}

std::filesystem::path store_path() {
  {
    std::lock_guard lock(g_cfg_mu);
    if (!g_store_path.empty()) return g_store_path;
  }
  return shell::resolve_store_path(portable::store_path(kStoreFileName));
}

void set_protector(std::shared_ptr<dpapi::Protector> p) {
  std::lock_guard settings_lock(g_settings_mu);
  std::lock_guard lock(g_cfg_mu);
  g_protector = std::move(p);
  // A write waiting for the previous protector's key is not owed any more.
  g_write_when_settled = false;
}

namespace {

// The line that says where the data protection key is kept, when that is
// the key file because the Secret Service did not give one.
std::string key_fallback_line(const dpapi::KeyFallback& f) {
  const std::string file = f.key_file.string();
  switch (f.why) {
    case dpapi::NotServed::Refused:
      return "The Secret Service refused to give the data protection key; the key file " + file + " will serve";
    case dpapi::NotServed::NoAnswer:
      return "The Secret Service did not answer when asked for the data protection key; the key file " + file +
             " will serve";
    case dpapi::NotServed::NotStored:
      return "The Secret Service did not store the data protection key; the key file " + file + " will serve";
  }
  return {};
}

}  // namespace

void prepare_protection() {
  // Whoever fetches the key first (these settings or the cloud account),
  // the log says once when it is kept in the key file in the Secret
  // Service's stead.
  protector()->on_key_fallback([](const dpapi::KeyFallback& f) { log::warn(kLogTarget, "{}", key_fallback_line(f)); });
  // Only stored sealed keys need the key now. Without any, it is fetched (and
  // made, where none exists yet) when the first key is entered: a keyring is
  // not asked at every start for a key that nothing uses, nor, where it has
  // no keyring to keep one in, to prompt the user for a new keyring's
  // password.
  std::lock_guard lock(g_settings_mu);
  auto opened = open_store();
  if (!opened) return;
  const auto raw = (*opened)->get(kStoreKey);
  const Value* keys = raw ? raw->find("post_process_api_keys") : nullptr;
  if (!keys || !keys->is_object()) return;
  for (const auto& [id, v] : *keys->as_object()) {
    if (const std::string* text = v.as_string(); text && dpapi::is_protected_text(*text)) {
      protector()->prepare();
      return;
    }
  }
}

void store_pending_keys_at_exit(std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(g_settings_mu);
    if (g_pending_keys.empty()) return;
  }
  // Waited for without the settings' lock: a key that comes meanwhile has
  // the fetching thread write the keys, under that lock.
  const dpapi::SettledKey settled = protector()->settle_within(bound);
  std::lock_guard lock(g_settings_mu);
  write_pending_keys_at_exit(settled);
}

AppSettings get_settings() {
  std::lock_guard lock(g_settings_mu);
  return load_locked();
}

std::expected<void, std::string> write_settings(AppSettings settings) {
  std::lock_guard lock(g_settings_mu);
  return write_locked(settings);
}

std::expected<AppSettings, std::string> update(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(g_settings_mu);
  AppSettings s = load_locked();
  change(s);
  if (auto r = write_locked(s); !r) return std::unexpected(r.error());
  return s;
}

void set_save_state_listener(std::function<void(const std::optional<std::string>&)> listener) {
  std::lock_guard lock(g_settings_mu);
  g_save_listener = std::move(listener);
  if (g_save_listener) g_save_listener(g_save_problem);
}

std::expected<std::string, std::string> binding_for_reset(std::string_view id) {
  AppSettings s = get_settings();
  auto it = s.bindings.find(id);
  if (it == s.bindings.end())
    return std::unexpected("Binding with id '" + utils::quote_bounded(id) + "' not found");
  return it->second.default_binding;
}

}  // namespace velto::settings
