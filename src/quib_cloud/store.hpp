#pragma once
// The cloud account state of this computer: "quib_cloud.json" in the
// application data folder.
//
// There is no copy in memory: every reader loads the whole file, every change
// is a read-modify-write of the whole file under one process-wide lock
// (never held across a network request). The file is written pretty (two
// spaces, eleven members in field order, no final line break) to a private
// temporary sibling (0600), flushed and renamed over the old file (mode 0600).
//
// Tokens: the two tokens are stored sealed (token_store). A sealed token
// that cannot be opened now (the keyring is locked, or the file came from
// another user) reads as absent, and is written back unchanged while nothing
// replaces it, so a locked keyring never costs the token. A token that
// cannot be sealed is not written (null) and is kept for the running process
// only (one warning per process). A token holding a control byte (CR, LF,
// NUL, ...) reads as absent.
//
// Damage: a file that is not a well-formed store (bad JSON, a cut, bad
// UTF-8, a member twice, a member of the wrong type) reads as the empty
// record. It is copied to "quib_cloud.json.bak", with a warning, at start
// (`keep_damaged_aside`) and in any case before the first change replaces
// it. The consent it held is lost with it: the consent state names the copy
// (`damage_behind_lost_consent`) until the user answers again, so that the
// question comes with its reason. A file that cannot be read at all (an I/O
// error) is never replaced: the change is returned but not saved, and
// logged.
//
// Before `init` has handed over the application handle the store has no
// path: loads give the empty record, changes are applied to the empty record
// and nothing is written.
//
// Log target: "velto_app_lib::quib_cloud::store".

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "data_folder/data_folder.hpp"
#include "json/json.hpp"

namespace velto::quib_cloud {

inline constexpr std::string_view kStoreFileName = data_folder::kCloudStore;
// The version text of the terms and of the improvement-programme consent.
inline constexpr std::string_view kConsentVersion = "2026-12-06";

struct CloudStore {
  std::optional<std::string> device_token;
  std::optional<std::string> session_token;
  std::optional<std::string> email;
  std::optional<std::string> nickname;
  double words_synced_at = 0.0;
  bool words_need_merge = false;
  std::optional<std::string> machine_seed;
  std::optional<std::string> consent_terms;
  std::optional<std::string> consent_improve;
  double consent_at = 0.0;
  bool consent_synced = false;

  // A sealed token read from the file that could not be opened; written
  // back as it was while the token itself stays absent.
  std::optional<std::string> unopened_device_token;
  std::optional<std::string> unopened_session_token;

  friend bool operator==(const CloudStore&, const CloudStore&) = default;

  // A consent is stored that the service has not confirmed, and there is a
  // device or a programme consent to send it for.
  bool consent_pending() const {
    return !consent_synced && consent_terms && (consent_improve || device_token);
  }

  // ---- The file ----------------------------------------------------------------
  // The application data folder joined with "quib_cloud.json", or nothing
  // (before `init`, or when the folder cannot be resolved).
  static std::optional<std::filesystem::path> path();
  // Decodes a store file's bytes (see the header comment); tokens are
  // opened. The error is the decoder's.
  static json::Result<CloudStore> from_json(std::string_view bytes);
  // The file's text for `record` (tokens sealed by the caller: see save).
  static std::string to_file_text(const CloudStore& record, const std::optional<std::string>& device_text,
                                  const std::optional<std::string>& session_text);
  // Reads and decodes the file at `path`; any failure gives the empty record.
  static CloudStore parse_file(const std::filesystem::path& path);
  // Reads the file at path() without the lock; any failure gives the empty
  // record. Only for code that holds the lock.
  static CloudStore read_file_or_default();
  // Writes `record` to `path`, sealing its tokens. True when the file was
  // written; failures are logged.
  static bool save(const std::filesystem::path& path, const CloudStore& record);

  // ---- Reading and changing (each under the lock) ---------------------------------
  static CloudStore load();
  static CloudStore set_device_token(std::string token);
  static CloudStore finish_words_merge(double synced_at);
  static CloudStore set_words_synced_at(double synced_at);
  // Consent to the terms (always kConsentVersion) and, when given, to the
  // improvement programme; nothing changes when the same consent is stored.
  static CloudStore record_consent(std::optional<std::string> improve_version);
  static CloudStore mark_consent_synced(std::string_view terms_version,
                                        const std::optional<std::string>& improve_version);
  // Signed in: session and e-mail stored, the next words sync merges.
  static CloudStore set_session(std::string session_token, std::optional<std::string> email);
  static CloudStore forget_session();
  // Forgets the session only while the stored session token is `sent` (the
  // token a refused request carried): a newer sign-in is never undone.
  static CloudStore forget_session_if(const std::optional<std::string>& sent);
  static CloudStore set_nickname(std::optional<std::string> nickname);
  static CloudStore sign_out(bool forget_nickname);
  // Stores `candidate` as the machine seed unless one is stored; saves in
  // any case (when there is a path).
  static CloudStore ensure_machine_seed(std::string candidate);

  // Start-up: copies a damaged store to "<name>.bak" (see Damage above).
  // True when the store was damaged.
  static bool keep_damaged_aside();
  // The file that tells why no consent is stored, when damage is the
  // reason: the copy of a damaged store (or the damaged store itself while
  // no copy could be made), as long as the store holds no consent.
  static std::optional<std::filesystem::path> damage_behind_lost_consent();

  // Start-up: when the file's "device_token" or "session_token" is a string
  // that is not in the sealed form, rewrites the file so that they are.
  enum class Reprotect { Nothing, Sealed, NotSealed };
  static Reprotect reprotect_clear_tokens();
};

}  // namespace velto::quib_cloud
