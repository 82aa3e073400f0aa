/*
 * Keeps the cloud client's sign-in, consent and word-sync state in one JSON file, with the tokens
 * sealed on disk and clear in memory. Each setter passes a small change to modify, which reads the
 * file, applies the change and saves the whole record under the store lock. Reading opens the
 * sealed tokens in from_json; save seals them again and moves any that cannot be sealed to the
 * run-only tokens, which the next read puts back. The state found on reading decides whether the
 * file may be replaced: a damaged one is copied aside first, an unreadable one is not touched.
 */
#include "quib_cloud/store.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>

#include "json/fields.hpp"
#include "logging/log.hpp"
#include "platform/shell/store/store.hpp"
#include "utils/files.hpp"
#include "utils/in_flight.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/error.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/token_store.hpp"

namespace velto::quib_cloud {

namespace detail {
// Guards the file and the run-only tokens. It is not recursive: save and read_file_or_default
// expect it to be held already, while load and modify take it and must not be called under it.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace detail

}  // namespace velto::quib_cloud

// The file's members in their order. Read into a record, the token members
// hold the stored texts until from_json opens them; written, the caller has
// put the sealed texts in their place.
template <>
struct velto::json::Fields<velto::quib_cloud::CloudStore> {
  using R = velto::quib_cloud::CloudStore;
  // The unopened token members are not listed, so they reach the file only as the text of
  // device_token or session_token.
  static constexpr auto table =
      record<R>("CloudStore", field("device_token", &R::device_token), field("session_token", &R::session_token),
                field("email", &R::email), field("nickname", &R::nickname),
                field("words_synced_at", &R::words_synced_at), field("words_need_merge", &R::words_need_merge),
                field("machine_seed", &R::machine_seed), field("consent_terms", &R::consent_terms),
                field("consent_improve", &R::consent_improve), field("consent_at", &R::consent_at),
                field("consent_synced", &R::consent_synced));
};

namespace velto::quib_cloud {

namespace {

// Tokens kept for this process only, because they could not be sealed; they
// stand in for a null token of the file at `path`. Guarded by the store lock.
struct RunOnlyTokens {
  // Ties the tokens to one file: they are ignored for another path, and a save to another path
  // drops them.
  std::filesystem::path path;
  std::optional<std::string> device_token;
  std::optional<std::string> session_token;
};
RunOnlyTokens& run_only() {
  static RunOnlyTokens t;
  return t;
}
std::atomic<bool> g_warned_unsealed{false};

// Missing and Read may be saved over at once, Damaged only when its bytes are kept aside,
// Unreadable not at all.
enum class FileState { Missing, Read, Damaged, Unreadable };
struct ReadOutcome {
  CloudStore record;
  FileState state = FileState::Missing;
  std::string bytes;  // the file's bytes (Read, Damaged)
  std::string why;    // Unreadable: what failed
};

// A store is a few hundred bytes; a larger file is not one, and it is left
// alone rather than replaced.
constexpr std::uintmax_t kMaxStoreBytes = 1u << 20;

ReadOutcome read_path(const std::filesystem::path& path) {
  ReadOutcome out;
  auto text = utils::read_regular_file(path, kMaxStoreBytes);
  // The result has two layers: an error means the file could not be read, while a success holding
  // no text means there is no file.
  if (!text) {
    out.state = FileState::Unreadable;
    out.why = text.error().error == EFBIG ? "larger than 1 MiB" : std::strerror(text.error().error);
    return out;
  }
  if (!*text) return out;
  // The bytes are stored before decoding so that a Damaged outcome still carries them for the
  // copy.
  out.bytes = std::move(**text);
  auto decoded = CloudStore::from_json(out.bytes);
  if (!decoded) {
    out.state = FileState::Damaged;
    return out;
  }
  out.record = std::move(*decoded);
  out.state = FileState::Read;
  return out;
}

// Run-only tokens stand in for null file tokens of the same file.
void apply_run_only(const std::filesystem::path& path, CloudStore& r) {
  const auto& ro = run_only();
  if (ro.path != path) return;
  // A sealed text that could not be opened is still the file's token, so the run-only one stands
  // in only when both members are empty.
  if (!r.device_token && !r.unopened_device_token && ro.device_token) r.device_token = ro.device_token;
  if (!r.session_token && !r.unopened_session_token && ro.session_token) r.session_token = ro.session_token;
}

ReadOutcome read_locked(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  ReadOutcome r = read_path(*path);
  if (r.state == FileState::Read || r.state == FileState::Missing) apply_run_only(*path, r.record);
  return r;
}

double now_millis() {
  const auto since = clock().system_now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  if (since.count() < 0) return 0.0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::filesystem::path aside_path(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  // Appends to the whole name rather than replacing the extension: "a.json" becomes "a.json.bak".
  aside += ".bak";
  return aside;
}

// Whether the copy beside the store at `path` holds `bytes`.
bool kept_aside(const std::filesystem::path& path, const std::string& bytes) {
  auto kept = utils::read_regular_file(aside_path(path), kMaxStoreBytes);
  // A copy that is absent or cannot be read counts as not kept, so keep_aside tries to write it
  // again.
  return kept && *kept && **kept == bytes;
}

// Copies the bytes of the damaged store at `path` to "<name>.bak" (once:
// nothing to do when the copy already holds them), with a warning; the
// error when the copy cannot be made.
std::expected<void, std::string> keep_aside(const std::filesystem::path& path, const std::string& bytes) {
  // Comparing the bytes keeps repeated calls from warning again about the same damage. Damage with
  // other bytes replaces the earlier copy.
  if (kept_aside(path, bytes)) return {};
  const auto aside = aside_path(path);
  if (auto w = utils::write_file_atomically(aside, bytes); !w) return std::unexpected(w.error().message);
  log::warn(kStoreLogTarget,
            "The cloud store {} could not be read; a copy was kept as {}. The consent and the sign-in it held are "
            "asked for again",
            path.string(), aside.string());
  return {};
}

// One read, change and write under a single lock, so that two setters cannot overwrite each
// other's members. The returned record contains the change even when it did not reach the disk:
// with no path, an unreadable file or a failed save, only the caller sees it.
template <class F>
CloudStore modify(F&& change) {
  // What the user set here (a consent, a sign-in or sign-out) reaches the
  // disk before an orderly end lets the program go.
  const auto hold = utils::in_flight::hold("a write of the cloud store");
  std::lock_guard<std::mutex> lock(detail::store_mutex());
  const auto path = CloudStore::path();
  ReadOutcome r = read_locked(path);
  change(r.record);
  if (!path) return r.record;
  if (r.state == FileState::Unreadable) {
    log::error(kStoreLogTarget, "Failed to save cloud store: {} cannot be read ({}); it is left as it is",
               path->string(), r.why);
    return r.record;
  }
  // The record read from a damaged file is a default one plus the change, so saving it discards
  // the old contents; without a copy of them the save is given up.
  if (r.state == FileState::Damaged) {
    if (auto kept = keep_aside(*path, r.bytes); !kept) {
      log::error(kStoreLogTarget, "Failed to save cloud store: the damaged file could not be kept aside: {}",
                 kept.error());
      return r.record;
    }
  }
  CloudStore::save(*path, r.record);
  return r.record;
}

// Null equals only null: an empty string is a different value.
bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The sealed form as start-up recognises it: more than 5 bytes, "dpapi:" first.
bool dpapi_form(std::string_view s) { return s.size() >= 6 && s.starts_with("dpapi:"); }

}  // namespace

std::optional<std::filesystem::path> CloudStore::path() {
  auto handle = app();
  if (!handle) return std::nullopt;
  auto dir = portable::app_data_dir(*handle);
  if (!dir) return std::nullopt;
  return *dir / std::string(kStoreFileName);
}

// Fails only when the JSON does not decode as the record. A token that cannot be used does not
// make the file Damaged; it is left null or kept unopened, and the other members stay.
json::Result<CloudStore> CloudStore::from_json(std::string_view bytes) {
  auto file = json::read_whole<CloudStore>(bytes, [](json::Reader& r) {
    return json::read_record(r, json::Fields<CloudStore>::table);
  });
  if (!file) return std::unexpected(file.error());
  CloudStore& s = *file;
  // The token members hold the stored texts: open them.
  auto open = [](std::optional<std::string>& token, std::optional<std::string>& unopened) {
    // The token is emptied first, so each early return below leaves it null instead of holding the
    // stored text.
    std::optional<std::string> stored = std::exchange(token, std::nullopt);
    if (!stored || !token_store::is_acceptable_token(*stored)) return;
    // The opened text is checked again, because an acceptable stored text may still open to an
    // unacceptable token.
    if (auto clear = token_store::unprotect(*stored)) {
      if (token_store::is_acceptable_token(*clear)) token = std::move(*clear);
      return;
    }
    // A sealed text that does not open now is kept as it is, and save writes it back unchanged
    // instead of losing it. Other texts that fail to open are dropped.
    if (token_store::is_well_formed_sealed(*stored)) unopened = std::move(stored);
  };
  open(s.device_token, s.unopened_device_token);
  open(s.session_token, s.unopened_session_token);
  return std::move(*file);
}

std::string CloudStore::to_file_text(const CloudStore& r, const std::optional<std::string>& device_text,
                                     const std::optional<std::string>& session_text) {
  // Both token members of the copy are overwritten, also with null, so the clear tokens of r do
  // not get into the text.
  CloudStore f = r;
  f.device_token = device_text;
  f.session_token = session_text;
  json::Writer w(json::Form::Pretty);
  (void)json::write_record(w, json::Fields<CloudStore>::table, f);
  return w.take();
}

// Reads the file alone: it takes no lock and adds no run-only tokens, and a file in any state but
// Read gives a default record.
CloudStore CloudStore::parse_file(const std::filesystem::path& path) {
  ReadOutcome r = read_path(path);
  if (r.state != FileState::Read) return {};
  return std::move(r.record);
}

CloudStore CloudStore::read_file_or_default() {
  ReadOutcome r = read_locked(path());
  if (r.state == FileState::Damaged || r.state == FileState::Unreadable) return {};
  return std::move(r.record);
}

// Must run under the store lock, since it changes the run-only tokens as well as the file. Returns
// whether the file was written; a token that could not be sealed does not make it false.
bool CloudStore::save(const std::filesystem::path& path, const CloudStore& record) {
  RunOnlyTokens& ro = run_only();
  if (ro.path != path) ro = RunOnlyTokens{path, std::nullopt, std::nullopt};
  bool unsealed = false;
  auto seal = [&](const std::optional<std::string>& token, const std::optional<std::string>& unopened,
                  std::optional<std::string>& kept) -> std::optional<std::string> {
    if (!token) {
      // Without this reset a token removed by a sign-out would come back from the run-only tokens
      // at the next read.
      kept.reset();
      return unopened;
    }
    if (auto sealed = token_store::protect(*token)) {
      kept.reset();
      return sealed;
    }
    // The file gets null for this token and the clear text stays in memory, where apply_run_only
    // finds it at the next read.
    kept = token;
    unsealed = true;
    return std::nullopt;
  };
  const auto device_text = seal(record.device_token, record.unopened_device_token, ro.device_token);
  const auto session_text = seal(record.session_token, record.unopened_session_token, ro.session_token);
  // The exchange lets one warning through for the whole process, however many saves fail to seal.
  if (unsealed && !g_warned_unsealed.exchange(true))
    log::warn(kStoreLogTarget,
              "The cloud tokens cannot be protected on this system; they are kept for this session only");
  const std::string text = to_file_text(record, device_text, session_text);
  if (auto w = utils::write_file_atomically(path, text); !w) {
    log::error(kStoreLogTarget, "Failed to save cloud store: {}", w.error().message);
    return false;
  }
  return true;
}

CloudStore CloudStore::load() {
  std::lock_guard<std::mutex> lock(detail::store_mutex());
  return read_file_or_default();
}

CloudStore CloudStore::set_device_token(std::string token) {
  return modify([&](CloudStore& s) {
    s.device_token = std::move(token);
    s.unopened_device_token.reset();
  });
}

CloudStore CloudStore::finish_words_merge(double synced_at) {
  // Time and mark change in one write, so no reader sees the merge finished with the old sync
  // time.
  return modify([&](CloudStore& s) {
    s.words_synced_at = synced_at;
    s.words_need_merge = false;
  });
}

CloudStore CloudStore::set_words_synced_at(double synced_at) {
  return modify([&](CloudStore& s) { s.words_synced_at = synced_at; });
}

CloudStore CloudStore::record_consent(std::optional<std::string> improve_version) {
  return modify([&](CloudStore& s) {
    // Giving the same consent again keeps its time and its acknowledgement; a changed one gets a
    // new time and counts as unsent.
    if (s.consent_terms == kConsentVersion && same_optional(s.consent_improve, improve_version)) return;
    s.consent_terms = std::string(kConsentVersion);
    s.consent_improve = std::move(improve_version);
    s.consent_at = now_millis();
    s.consent_synced = false;
  });
}

CloudStore CloudStore::mark_consent_synced(std::string_view terms_version,
                                           const std::optional<std::string>& improve_version) {
  return modify([&](CloudStore& s) {
    // The consent may have changed while the request was under way. If version "2" was sent and
    // the user has since withdrawn it, null does not equal "2" and consent_synced stays false, so
    // the newer choice is still due for delivery.
    if (s.consent_terms && *s.consent_terms == terms_version && same_optional(s.consent_improve, improve_version))
      s.consent_synced = true;
  });
}

CloudStore CloudStore::set_session(std::string session_token, std::optional<std::string> email) {
  return modify([&](CloudStore& s) {
    s.session_token = std::move(session_token);
    s.unopened_session_token.reset();
    s.email = std::move(email);
    // A new sign-in starts word sync afresh: a merge is due and the time of the earlier sync no
    // longer counts.
    s.words_need_merge = true;
    s.words_synced_at = 0.0;
  });
}

CloudStore CloudStore::forget_session() {
  return modify([](CloudStore& s) {
    s.session_token.reset();
    // Both forms have to go: with only the clear token removed, save would write the unopened
    // sealed text back and the session would remain in the file.
    s.unopened_session_token.reset();
    s.email.reset();
  });
}

CloudStore CloudStore::forget_session_if(const std::optional<std::string>& sent) {
  return modify([&](CloudStore& s) {
    // Compares with the token the request carried, so a late refusal of an old session does not
    // remove one that was started in the meantime.
    if (s.session_token != sent) return;
    s.session_token.reset();
    s.unopened_session_token.reset();
    s.email.reset();
  });
}

CloudStore CloudStore::set_nickname(std::optional<std::string> nickname) {
  return modify([&](CloudStore& s) { s.nickname = std::move(nickname); });
}

// Goes further than forget_session by clearing the word-sync state too. The device token, the
// consent and the machine seed stay.
CloudStore CloudStore::sign_out(bool forget_nickname) {
  return modify([&](CloudStore& s) {
    s.session_token.reset();
    s.unopened_session_token.reset();
    s.email.reset();
    s.words_synced_at = 0.0;
    s.words_need_merge = false;
    if (forget_nickname) s.nickname.reset();
  });
}

CloudStore CloudStore::ensure_machine_seed(std::string candidate) {
  return modify([&](CloudStore& s) {
    // The first seed stored wins, so callers must use the seed in the returned record and not
    // their own candidate.
    if (!s.machine_seed) s.machine_seed = std::move(candidate);
  });
}

// True means that the store is damaged, also when the copy could not be made; that failure is only
// logged.
bool CloudStore::keep_damaged_aside() {
  std::lock_guard<std::mutex> lock(detail::store_mutex());
  const auto p = path();
  if (!p) return false;
  ReadOutcome r = read_path(*p);
  if (r.state != FileState::Damaged) return false;
  if (auto kept = keep_aside(*p, r.bytes); !kept)
    log::error(kStoreLogTarget, "The cloud store {} could not be read, and could not be kept aside: {}", p->string(),
               kept.error());
  return true;
}

std::optional<std::filesystem::path> CloudStore::damage_behind_lost_consent() {
  std::lock_guard<std::mutex> lock(detail::store_mutex());
  const auto p = path();
  if (!p) return std::nullopt;
  ReadOutcome r = read_path(*p);
  // While the store itself is still damaged, the copy is named only if it holds the same bytes;
  // otherwise the store is.
  if (r.state == FileState::Damaged) return kept_aside(*p, r.bytes) ? aside_path(*p) : *p;
  if (r.state == FileState::Unreadable || r.record.consent_terms) return std::nullopt;
  const auto aside = aside_path(*p);
  // The store may have been replaced by a new one since the damage, and then only the copy shows
  // it. A copy that decodes is not taken as damage.
  if (read_path(aside).state == FileState::Damaged) return aside;
  return std::nullopt;
}

CloudStore::Reprotect CloudStore::reprotect_clear_tokens() {
  std::lock_guard<std::mutex> lock(detail::store_mutex());
  const auto p = path();
  if (!p) return Reprotect::Nothing;
  ReadOutcome r = read_path(*p);
  if (r.state != FileState::Read) return Reprotect::Nothing;
  // The raw text is parsed again because the record holds opened tokens and no longer shows
  // whether the file had them sealed.
  auto root = json::Value::parse(r.bytes);
  if (!root || !root->is_object()) return Reprotect::Nothing;
  auto in_clear = [&](std::string_view key) {
    const json::Value* v = root->find(key);
    return v && v->is_string() && !dpapi_form(*v->as_string());
  };
  if (!in_clear("device_token") && !in_clear("session_token")) return Reprotect::Nothing;
  const bool kept_before = run_only().path == *p && (run_only().device_token || run_only().session_token);
  // Saving is what seals: the record's clear tokens pass through protect on their way to the file.
  // The lock is already held here, so this calls save and not modify.
  if (!save(*p, r.record)) return Reprotect::NotSealed;
  const bool kept_now = run_only().path == *p && (run_only().device_token || run_only().session_token);
  // Tokens held for this run before the save do not count as a new failure: NotSealed needs none
  // before and at least one after.
  return kept_now && !kept_before ? Reprotect::NotSealed : Reprotect::Sealed;
}

}  // namespace velto::quib_cloud
