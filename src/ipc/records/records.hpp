// The records the web interface sees: command arguments and replies, event
// payloads, and the few files kept in the same forms. Each is described once,
// by its field table; the table drives its strict reader, its compact writer
// and its type description (type_descriptions.hpp), from which
// tools/ts_bindings writes the TypeScript declarations.
//
// Rules of every table here:
//   - members are written in table order, every one always, an absent value
//     as null; the single exception is `kind` of StreamPhaseEvent, left out
//     when absent;
//   - `required` members are refused when missing ("missing field `k`");
//     `field` members may be missing and keep their default (described as
//     optional, `k?:` in TypeScript);
//   - enumerations travel as their wire names (json/wire_enums.hpp); the
//     unions travel tagged by "kind", "state" or "action", or externally
//     (ModelSource).
//
// Where a module already owns a record (ModelInfo, RetiredModel and
// ModelSource of the model registry, LanguageStatus of the language policy,
// ShortcutBinding, GpuDeviceOption and AvailableAccelerators of the
// settings), its own type is described here, so the owner keeps filling it
// and the interface reads the same form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/records/codecs.hpp"
#include "json/fields.hpp"
#include "json/wire_enums.hpp"
#include "language_detection/policy.hpp"
#include "managers/model/model_info.hpp"
#include "settings/commands.hpp"
#include "settings/settings.hpp"

namespace velto {

// A privacy permission of the onboarding steps (read only).
enum class MacPermission : std::uint8_t { Accessibility, Microphone };

}  // namespace velto

// The names stand in the order of the enumerators, Accessibility (0) first. Nothing else links a
// name to its value, so a new enumerator needs its name at the same position and a larger array
// size.
template <>
struct velto::json::WireNames<velto::MacPermission> {
  static constexpr std::array<std::string_view, 2> names{"accessibility", "microphone"};
};

namespace velto::ipc {

// An 8-bit count (a job's percent).
struct U8Codec {
  // The kind puts the member among the integers for code that describes the record without reading
  // a value.
  static constexpr json::FieldKind kind = json::FieldKind::Integer;
  // The C++ member is a std::uint8_t, which can hold 0 to 255. The type does not stop a percent at
  // 100, so the code that fills it has to keep to that range.
  static json::Result<std::uint8_t> read(json::Reader& r) { return r.read_u8(); }
  // Goes out through the unsigned number writer, so 45 travels as the number 45 and not as the
  // character with that code.
  static void write(json::Writer& w, std::uint8_t v) { w.write_unsigned(v); }
};

// ---- Dictation and streaming events ---------------------------------------

struct QuibDictationResult {
  std::string raw;
  // After a failed AI pass this holds the raw text again, so a reader can show final_text without
  // looking at the flags first.
  std::string final_text;
  // By the meanings given in the table, ai_used stands for a pass that succeeded and ai_failed for
  // one that was asked for and failed. At most one of them is true, and both stay false when no
  // pass was requested.
  bool ai_used = false;
  bool ai_failed = false;
  // The defaulted comparison takes in every member in declaration order, so a member added later
  // is compared without touching this line. The same holds for the other records below.
  friend bool operator==(const QuibDictationResult&, const QuibDictationResult&) = default;
};

struct RecordingStateEvent {
  RecordingPhase phase = RecordingPhase::Started;
  friend bool operator==(const RecordingStateEvent&, const RecordingStateEvent&) = default;
};

struct TranscriptionCompleteEvent {
  TranscriptionOutcome outcome = TranscriptionOutcome::Typed;
  // Both durations are fractional numbers named in seconds, whereas duration_ms of
  // KeyboardDiagnosticReport is a whole number named in milliseconds. Convert before comparing the
  // two.
  double audio_seconds = 0.0;
  double wait_seconds = 0.0;
  // The doubles are compared exactly, without a tolerance, and a NaN makes the event unequal even
  // to itself.
  friend bool operator==(const TranscriptionCompleteEvent&, const TranscriptionCompleteEvent&) = default;
};

struct StreamTextEvent {
  // Neither text is optional, so a part with nothing in it travels as an empty string and not as
  // null.
  std::string committed;
  std::string tentative;
  friend bool operator==(const StreamTextEvent&, const StreamTextEvent&) = default;
};

// `kind` is present only in the working phase; the writer leaves the key out
// when it is absent.
struct StreamPhaseEvent {
  StreamPhase phase = StreamPhase::Working;
  // The writer goes by whether this is set and does not look at `phase`. Code that reuses an event
  // for another phase has to reset it, or the key still goes out.
  std::optional<StreamWorkKind> kind;
  friend bool operator==(const StreamPhaseEvent&, const StreamPhaseEvent&) = default;
};

// ---- Notices ----------------------------------------------------------------

struct Notice {
  NoticeCode code = NoticeCode::TranscriptionFailed;
  NoticeLevel level = NoticeLevel::Error;
  NoticeSource source = NoticeSource::Dictation;
  // Null and missing are not the same here. The table marks the member as required, so a notice
  // without detail must carry "detail": null, and one that lacks the key is refused. This applies
  // to every optional member whose table entry is `required`.
  std::optional<std::string> detail;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct NoticesChanged {
  // Each event carries the complete list and not a difference, so a receiver can replace its own
  // copy without knowing the previous event.
  std::vector<Notice> notices;  // newest first
  std::optional<Notice> raised;  // null after a dismissal
  friend bool operator==(const NoticesChanged&, const NoticesChanged&) = default;
};

// ---- Models, devices, permission -------------------------------------------

struct ModelLoadStatus {
  // The two members are not tied together by the type: is_loaded may be true while current_model
  // is null. The code that fills the record has to keep them in agreement.
  bool is_loaded = false;
  std::optional<std::string> current_model;
  friend bool operator==(const ModelLoadStatus&, const ModelLoadStatus&) = default;
};

struct AudioDevice {
  // The index is text, so a device numbered 3 travels as "3". A receiver must compare it as a
  // string.
  std::string index;
  std::string name;
  bool is_default = false;
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

struct CustomSounds {
  bool start = false;
  bool stop = false;
  friend bool operator==(const CustomSounds&, const CustomSounds&) = default;
};

struct WindowsMicrophonePermissionStatus {
  // A default-constructed status claims support while all four access values are still Unknown.
  // Code that finds the check unsupported has to clear this flag itself.
  bool supported = true;
  PermissionAccess overall_access = PermissionAccess::Unknown;
  PermissionAccess device_access = PermissionAccess::Unknown;
  PermissionAccess app_access = PermissionAccess::Unknown;
  PermissionAccess desktop_app_access = PermissionAccess::Unknown;
  friend bool operator==(const WindowsMicrophonePermissionStatus&, const WindowsMicrophonePermissionStatus&) = default;
};

// ---- Shortcuts and keyboard -------------------------------------------------

struct BindingResponse {
  // Starts as a failure, so a response returned before anything was filled in does not pass for a
  // success. ImplementationChangeResult below starts the other way round.
  bool success = false;
  // The binding and the error are independent optionals and both keys are always written. A
  // refusal, for example, goes out with "success": false, "binding": null and the text under
  // "error".
  std::optional<settings::ShortcutBinding> binding;
  std::optional<std::string> error;
  friend bool operator==(const BindingResponse&, const BindingResponse&) = default;
};

struct ImplementationChangeResult {
  // Starts as a success with nothing reset, so a failing path must clear the flag explicitly.
  bool success = true;
  std::vector<std::string> reset_bindings;
  friend bool operator==(const ImplementationChangeResult&, const ImplementationChangeResult&) = default;
};

struct SecureInputStatus {
  bool enabled = false;
  bool sustained = false;
  // The process id and the name are separate optionals, so one can be known without the other. A
  // receiver must handle an id whose name is null.
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  bool fallback_active = false;
  // The three lists sort binding ids by how much of each shortcut still works: the same as before,
  // widened to either side, or not at all. An empty group is written as an empty array, not as
  // null, so a receiver can loop over each list without a check.
  std::vector<std::string> covered_bindings;
  std::vector<std::string> degraded_bindings;
  std::vector<std::string> uncovered_bindings;
  bool recorder_blocked = false;
  friend bool operator==(const SecureInputStatus&, const SecureInputStatus&) = default;
};

struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  // The counters are unsigned 32-bit numbers of events. A field naming a key would break the
  // promise that the table makes in the text for this member.
  std::uint32_t key_down = 0;
  std::uint32_t key_up = 0;
  std::uint32_t flags_changed = 0;
  std::uint32_t mouse = 0;
  std::uint32_t duration_ms = 0;
  friend bool operator==(const KeyboardDiagnosticReport&, const KeyboardDiagnosticReport&) = default;
};

// ---- History and transcription jobs ----------------------------------------

struct HistoryEntry {
  // The id is 64 bits wide here, while a JavaScript number is exact only up to 2^53
  // (9007199254740992). Ids have to stay below that to survive JSON.parse unchanged.
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  // Kept beside transcription_text instead of replacing it, so both versions stay available. Null
  // means that there is no processed version.
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  // Separate from post_processed_text because the text alone cannot tell the cases apart: true
  // with a null text means that processing was asked for but no result is recorded, false with a
  // null text that it was not asked for.
  bool post_process_requested = false;
  std::optional<std::string> source_name;
  std::optional<std::string> language;
  // Independent of `language`: an entry may have a known language and still hold null here, as the
  // table says of entries made before the source was recorded.
  std::optional<LanguageSource> language_source;
  std::optional<std::string> app_name;
  std::optional<std::string> app_label;
  std::optional<AppCategory> app_category;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct PaginatedHistory {
  std::vector<HistoryEntry> entries;  // newest first
  // Only tells whether another page follows; there is no total. A receiver that needs the rest has
  // to keep asking until this is false.
  bool has_more = false;
  friend bool operator==(const PaginatedHistory&, const PaginatedHistory&) = default;
};

namespace history_update {
// Added and Updated have the same members but stay separate types. The variant alternative then
// selects the "action" name, and std::get_if by type keeps working, which it would not if one type
// stood twice in the variant.
struct Added {
  HistoryEntry entry;
  friend bool operator==(const Added&, const Added&) = default;
};
struct Updated {
  HistoryEntry entry;
  friend bool operator==(const Updated&, const Updated&) = default;
};
// Carries the id alone, so a receiver must look the entry up in its own list and has to cope with
// an id that it has not loaded.
struct Deleted {
  std::int64_t id = 0;
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
// Names the entry but not its new value. A receiver has to flip its own copy or read the entry
// again, and handling the same event twice would flip it back.
struct Toggled {
  std::int64_t id = 0;
  friend bool operator==(const Toggled&, const Toggled&) = default;
};
}  // namespace history_update
using HistoryUpdatePayload =
    std::variant<history_update::Added, history_update::Updated, history_update::Deleted, history_update::Toggled>;

namespace job_status {
// Without members, two Queued values always compare equal, so comparing two statuses comes down to
// whether they hold the same alternative. As the first alternative it is also what a
// default-constructed status holds.
struct Queued {
  friend bool operator==(const Queued&, const Queued&) = default;
};
struct Running {
  // Travels through U8Codec, named in this type's table.
  std::uint8_t percent = 0;
  friend bool operator==(const Running&, const Running&) = default;
};
struct Finished {
  friend bool operator==(const Finished&, const Finished&) = default;
};
struct Failed {
  // A plain string and not an optional: a failed job always has this key, even if the text is
  // empty.
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace job_status
using TranscriptionJobStatus = std::variant<job_status::Queued, job_status::Running, job_status::Finished, job_status::Failed>;

struct TranscriptionJob {
  std::int64_t entry_id = 0;
  // Default-constructs to Queued. A running job nests its status as an object of its own, as in
  // {"entry_id":5,"status":{"state":"running","percent":40}}.
  TranscriptionJobStatus status;
  friend bool operator==(const TranscriptionJob&, const TranscriptionJob&) = default;
};

// ---- Language and auto-learn ------------------------------------------------

// The tagged forms of the language policy's LanguageStatus and
// AutoUnavailableReason (the policy keeps them as flat structs).
namespace language_status {
// Each kind is a struct that holds just the fields belonging to it, so a selected status cannot
// carry a reason by accident, as the flat struct could.
struct Selected {
  std::string language;
  friend bool operator==(const Selected&, const Selected&) = default;
};
struct Auto {
  friend bool operator==(const Auto&, const Auto&) = default;
};
struct DetectorMissing {
  std::string fallback;
  friend bool operator==(const DetectorMissing&, const DetectorMissing&) = default;
};
// This struct and the next two are the reasons. They appear only inside AutoUnavailable, never as
// a status of their own.
struct OneLanguage {
  friend bool operator==(const OneLanguage&, const OneLanguage&) = default;
};
struct Undetectable {
  std::vector<std::string> languages;
  friend bool operator==(const Undetectable&, const Undetectable&) = default;
};
struct NoMatch {
  friend bool operator==(const NoMatch&, const NoMatch&) = default;
};
using Reason = std::variant<OneLanguage, Undetectable, NoMatch>;
// Holds a variant within a variant. Both levels use "kind" as their tag, which does not clash
// because the reason is an object under its own key:
// {"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}}.
struct AutoUnavailable {
  std::string language;
  Reason reason;
  friend bool operator==(const AutoUnavailable&, const AutoUnavailable&) = default;
};
using Status = std::variant<Selected, Auto, DetectorMissing, AutoUnavailable>;

// Picks the alternative from the flat `kind` and copies only the fields of that kind. For
// Selected, whatever is left in `fallback` or `reason` is dropped, so a round trip through
// from_tagged returns defaults there.
Status to_tagged(const language_detection::policy::LanguageStatus& s);
// Goes the other way and cannot fail, since each alternative has a matching kind. A
// DetectorMissing with fallback "en" gives the DetectorMissing kind with `fallback` set to "en"
// and the other fields untouched.
language_detection::policy::LanguageStatus from_tagged(const Status& s);
}  // namespace language_status

struct AutoLearnRecord {
  // Repeats the two members below in joined form. Nothing in the record rebuilds it, so code that
  // changes `wrong` or `right` has to set the key again.
  std::string key;  // "wrong→right"
  std::string wrong;
  std::string right;
  std::uint32_t count = 0;
  std::optional<std::string> learned_term;
  bool ignored = false;
  std::optional<std::string> last_seen;
  friend bool operator==(const AutoLearnRecord&, const AutoLearnRecord&) = default;
};

// Payload of "auto-learn-learned".
struct LearnedTermEvent {
  std::string term;
  std::string wrong_example;
  std::uint32_t count = 0;
  friend bool operator==(const LearnedTermEvent&, const LearnedTermEvent&) = default;
};

// One sighting of a correction in the auto-learn store.
struct Occurrence {
  // All three members are required by the table, so one incomplete sighting makes the reading of
  // the whole entry fail.
  std::string left;
  std::string right;
  std::string at;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

// One tracked correction in the auto-learn store.
struct Entry {
  std::string wrong;
  std::string right;
  bool latin = false;
  std::vector<Occurrence> occurrences;  // oldest first
  // A number of its own, not derived from `occurrences`. An entry stored with two occurrences but
  // without this key reads as 0, so code that needs the two to agree must see to it after loading.
  std::uint32_t count = 0;
  // This and the two members after it may be missing from a stored entry and then read as null,
  // the same as an entry that wrote null itself.
  std::optional<std::string> learned_term;
  std::optional<std::string> learned_at;
  std::optional<std::string> learned_from;
  bool ignored = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Payload of "velto-keys-event" (the shortcut editor's key capture).
struct KeyEventPayload {
  std::vector<std::string> modifiers;  // in the order ctrl, alt, shift, super, fn
  std::optional<std::string> key;      // null when only modifiers are held
  // False is the default and stands for a release, so a press must set it.
  bool is_key_down = false;
  // Empty only if `modifiers` is empty and `key` is null. With shift alone held, `key` is null but
  // this text is not empty, so test this member and not `key` to learn whether anything is held.
  std::string hotkey_string;  // empty when neither a modifier nor a key is held
  friend bool operator==(const KeyEventPayload&, const KeyEventPayload&) = default;
};

// ---- Cloud account and consent ----------------------------------------------

// The signed-in user of the cloud service's replies.
struct UserInfo {
  std::string email;
  // May be left out of the reply as well as be null, and both read as no nickname. The email has
  // no such leeway.
  std::optional<std::string> nickname;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// The cloud service's status reply; other keys are skipped.
struct StatusResponse {
  std::optional<UserInfo> user;  // null or missing when nobody is signed in
  // Both flags are required, so a reply that lacks one is an error and is not quietly read as
  // false. A reply holding just the two flags is complete and means that nobody is signed in.
  bool ai_enabled = false;
  bool login_available = false;
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct CloudStatus {
  bool started = false;
  bool active = false;
  std::optional<std::string> email;
  std::optional<std::string> nickname;
  bool login_available = false;
  bool ai_enabled = false;
  // Setting this does not clear the other members, which then hold what was last known. Read it
  // before presenting them as the present state.
  bool offline = false;
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};

struct LoginStarted {
  // Neither member is optional, so the record can only describe a login that did start. A failure
  // has to reach the interface some other way.
  std::string code;
  std::string url;
  friend bool operator==(const LoginStarted&, const LoginStarted&) = default;
};

struct AccountSession {
  std::string id;
  // Milliseconds kept as a double, the number type of JavaScript. Whole milliseconds stay exact up
  // to 2^53, far beyond any present-day time.
  double created_at = 0.0;
  double last_used_at = 0.0;
  std::optional<std::string> client;       // older records lack it
  std::optional<std::string> device_name;  // older records lack it
  bool current = false;
  friend bool operator==(const AccountSession&, const AccountSession&) = default;
};

struct AccountInfo {
  std::string email;
  // Stricter than the nickname of UserInfo: here the table requires the key, so a reply has to say
  // null when there is no nickname.
  std::optional<std::string> nickname;
  double created_at = 0.0;
  std::vector<AccountSession> sessions;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct ConsentState {
  bool needed = false;
  bool improve = false;
  // While no consent is stored because the file that kept it was damaged:
  // the copy of that file kept aside.
  std::optional<std::string> damaged_store;
  friend bool operator==(const ConsentState&, const ConsentState&) = default;
};

struct ConsentResult {
  // False is not a failure of the command: the choice still has to reach the server, and the
  // interface need not ask the user again.
  bool synced = false;
  friend bool operator==(const ConsentResult&, const ConsentResult&) = default;
};

// ---- Statistics and app rules ------------------------------------------------

struct StatsDay {
  // Year first and zero-padded, so sorting the text also sorts the days.
  std::string day;  // "%Y-%m-%d"
  std::uint64_t ms = 0;
  std::uint64_t chars = 0;
  std::uint64_t count = 0;
  std::uint64_t ai_chars = 0;                          // older uploads lack it
  // Null means that the hourly split is unknown, which differs from 24 zeros. Code that adds days
  // up should keep the two apart, since the totals above may be non-zero while this is null.
  std::optional<std::vector<std::uint64_t>> hours;  // 24 counters, or null
  friend bool operator==(const StatsDay&, const StatsDay&) = default;
};

// Exactly 24 counters, one per local hour.
struct HoursCodec {
  // Describes the member as an ordinary array; the fixed length is known only to the reader.
  static constexpr json::FieldKind kind = json::FieldKind::Array;
  static json::Result<std::vector<std::uint64_t>> read(json::Reader& r);
  // Writes the vector as it stands, without checking its size. The code that fills it has to keep
  // 24 elements, because `read` refuses any other length when the text comes back.
  static void write(json::Writer& w, const std::vector<std::uint64_t>& v) {
    json::Codec<std::vector<std::uint64_t>>::write(w, v);
  }
};

struct DayStats {
  std::uint64_t ms = 0;
  std::uint64_t chars = 0;
  std::uint64_t count = 0;
  std::uint64_t ai_chars = 0;
  // The parentheses choose the constructor that takes a count and a value: 24 elements, each 0.
  // Braces would make a vector of the two elements 24 and 0, which HoursCodec refuses when read
  // back. The default lets an untouched DayStats be written and read again.
  std::vector<std::uint64_t> hours = std::vector<std::uint64_t>(24, 0);
  friend bool operator==(const DayStats&, const DayStats&) = default;
};

struct TitleRule {
  std::string contains;
  // The default matters only for rules built in code. In JSON the key is required, so a rule
  // without a category is refused and does not become Other.
  AppCategory category = AppCategory::Other;
  friend bool operator==(const TitleRule&, const TitleRule&) = default;
};

struct Rules {
  // Applies to rules built in code. The table requires the key, so a text without a version is
  // refused and not taken as version 1.
  std::uint32_t version = 1;
  // The map keeps its keys sorted, so equal rules give the same text whatever the order of
  // insertion. std::less<> lets `find` take a std::string_view without building a string first.
  std::map<std::string, AppCategory, std::less<>> apps;  // program file name -> category
  std::vector<std::string> browsers;
  std::vector<TitleRule> titles;
  friend bool operator==(const Rules&, const Rules&) = default;
};

struct CachedRules {
  // Sits beside the rules and not among them, so the nested object keeps the same form as a Rules
  // record that travels alone.
  std::int64_t fetched_at = 0;
  Rules rules;
  friend bool operator==(const CachedRules&, const CachedRules&) = default;
};

// The reply of commands whose result is an optional text: the string, or null.
std::string optional_string_to_json(const std::optional<std::string>& text);

}  // namespace velto::ipc

// ---------------------------------------------------------------------------
// Names, tables and union forms

namespace velto::ipc {

// The primary template is declared without a definition. An enumeration that is used through
// TsName but has no line here therefore stops the build and does not end up with an empty name.
template <> struct TsName<RecordingPhase> { static constexpr std::string_view value = "RecordingPhase"; };
template <> struct TsName<TranscriptionOutcome> { static constexpr std::string_view value = "TranscriptionOutcome"; };
template <> struct TsName<StreamPhase> { static constexpr std::string_view value = "StreamPhase"; };
template <> struct TsName<StreamWorkKind> { static constexpr std::string_view value = "StreamWorkKind"; };
template <> struct TsName<LanguageSource> { static constexpr std::string_view value = "LanguageSource"; };
template <> struct TsName<NoticeCode> { static constexpr std::string_view value = "NoticeCode"; };
template <> struct TsName<NoticeLevel> { static constexpr std::string_view value = "NoticeLevel"; };
template <> struct TsName<NoticeSource> { static constexpr std::string_view value = "NoticeSource"; };
template <> struct TsName<MacPermission> { static constexpr std::string_view value = "MacPermission"; };
template <> struct TsName<PermissionAccess> { static constexpr std::string_view value = "PermissionAccess"; };
template <> struct TsName<AppCategory> { static constexpr std::string_view value = "AppCategory"; };
// The setting enumerations.
template <> struct TsName<SoundTheme> { static constexpr std::string_view value = "SoundTheme"; };
// None of the setting enumerations in this group stands in InterfaceTypes, so a walk over that
// list does not visit them as entries of their own.
template <> struct TsName<TypingTool> { static constexpr std::string_view value = "TypingTool"; };
template <> struct TsName<VadBackend> { static constexpr std::string_view value = "VadBackend"; };
template <> struct TsName<PasteMethod> { static constexpr std::string_view value = "PasteMethod"; };
template <> struct TsName<OverlayStyle> { static constexpr std::string_view value = "OverlayStyle"; };
template <> struct TsName<AutoSubmitKey> { static constexpr std::string_view value = "AutoSubmitKey"; };
template <> struct TsName<ChineseScript> { static constexpr std::string_view value = "ChineseScript"; };
template <> struct TsName<OverlayPosition> { static constexpr std::string_view value = "OverlayPosition"; };
template <> struct TsName<ClipboardHandling> { static constexpr std::string_view value = "ClipboardHandling"; };
template <> struct TsName<ModelUnloadTimeout> { static constexpr std::string_view value = "ModelUnloadTimeout"; };
template <> struct TsName<ShortcutActivation> { static constexpr std::string_view value = "ShortcutActivation"; };
template <> struct TsName<PostProcessApiFormat> { static constexpr std::string_view value = "PostProcessApiFormat"; };
template <> struct TsName<LanguageDetectionMode> { static constexpr std::string_view value = "LanguageDetectionMode"; };
template <> struct TsName<KeyboardImplementation> { static constexpr std::string_view value = "KeyboardImplementation"; };
template <> struct TsName<RecordingRetentionPeriod> { static constexpr std::string_view value = "RecordingRetentionPeriod"; };
template <> struct TsName<TranscribeAcceleratorSetting> { static constexpr std::string_view value = "TranscribeAcceleratorSetting"; };
template <> struct TsName<Theme> { static constexpr std::string_view value = "Theme"; };
template <> struct TsName<LogLevel> { static constexpr std::string_view value = "LogLevel"; };

}  // namespace velto::ipc

namespace velto::json {

// The names pair with the alternatives of the variant by position: index 2 is Deleted and
// "deleted", so id 7 gives {"action":"deleted","id":7}. Reordering the variant without reordering
// this array would send events under the wrong action.
template <>
struct UnionNames<ipc::HistoryUpdatePayload> {
  static constexpr std::string_view name = "HistoryUpdatePayload";
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = "action";
  static constexpr std::array<std::string_view, 4> variants{"added", "updated", "deleted", "toggled"};
};
// Here the tag is "state", so a queued job is just {"state":"queued"}. The order must follow the
// alternatives of TranscriptionJobStatus.
template <>
struct UnionNames<ipc::TranscriptionJobStatus> {
  static constexpr std::string_view name = "TranscriptionJobStatus";
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 4> variants{"queued", "running", "finished", "failed"};
};
// The interface name differs from the C++ name Status. It also serves the policy's flat
// LanguageStatus, for which type_name looks up this entry.
template <>
struct UnionNames<ipc::language_status::Status> {
  static constexpr std::string_view name = "LanguageStatus";
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> variants{"selected", "auto", "detector_missing", "auto_unavailable"};
};
// Reason goes by a longer name in the interface. A new reason needs an alternative in the variant,
// a name at the same position here, a field table below and a case in both conversion functions.
template <>
struct UnionNames<ipc::language_status::Reason> {
  static constexpr std::string_view name = "AutoUnavailableReason";
  static constexpr Tagging tagging = Tagging::Internal;
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> variants{"one_language", "undetectable", "no_match"};
};

// Writes one Fields specialisation. The first argument after the type is the interface name, and
// the rest are the members in wire order, so moving an entry changes the written text. R stands
// for the record, which keeps the member pointers short. The semicolon after each use closes the
// struct. The macro only works inside velto::json, where Fields, `record` and the member helpers
// are found without a prefix.
#define VELTO_IPC_TABLE(TYPE, ...)                         \
  template <>                                              \
  struct Fields<TYPE> {                                    \
    using R = TYPE;                                        \
    static constexpr auto table = record<R>(__VA_ARGS__); \
  }

VELTO_IPC_TABLE(ipc::QuibDictationResult, "QuibDictationResult",
                required("raw", &R::raw).documented(" 語音辨識出來的原始文字"),
                required("final_text", &R::final_text).documented(" 最後打出來的文字（有用 AI 整理時是整理後的文字）"),
                required("ai_used", &R::ai_used).documented(" 這次有用 AI 整理，而且成功了"),
                required("ai_failed", &R::ai_failed).documented(" 這次要求 AI 整理但失敗了（打出來的是原始文字）"));
VELTO_IPC_TABLE(ipc::RecordingStateEvent, "RecordingStateEvent", required("phase", &R::phase));
VELTO_IPC_TABLE(ipc::TranscriptionCompleteEvent, "TranscriptionCompleteEvent", required("outcome", &R::outcome),
                required("audio_seconds", &R::audio_seconds), required("wait_seconds", &R::wait_seconds));
VELTO_IPC_TABLE(ipc::StreamTextEvent, "StreamTextEvent", required("committed", &R::committed),
                required("tentative", &R::tentative));
// `kind` is the one `field` here: the reader accepts an event without it and leaves the optional
// empty. The writer that omits it is the Codec specialisation further down, because a table alone
// would write null.
VELTO_IPC_TABLE(ipc::StreamPhaseEvent, "StreamPhaseEvent", required("phase", &R::phase),
                field("kind", &R::kind).documented(" Present only when `phase` is `Working`."));

VELTO_IPC_TABLE(ipc::Notice, "Notice", required("code", &R::code), required("level", &R::level),
                required("source", &R::source),
                required("detail", &R::detail)
                    .documented(" What only the back end knows, such as a model name or an error text."));
VELTO_IPC_TABLE(ipc::NoticesChanged, "NoticesChanged",
                required("notices", &R::notices).documented(" Every active notice, newest first."),
                required("raised", &R::raised).documented(" `None` when a notice was cleared."));

VELTO_IPC_TABLE(ipc::ModelLoadStatus, "ModelLoadStatus", required("is_loaded", &R::is_loaded),
                required("current_model", &R::current_model));
VELTO_IPC_TABLE(ipc::AudioDevice, "AudioDevice", required("index", &R::index), required("name", &R::name),
                required("is_default", &R::is_default));
VELTO_IPC_TABLE(ipc::CustomSounds, "CustomSounds", required("start", &R::start), required("stop", &R::stop));
VELTO_IPC_TABLE(ipc::WindowsMicrophonePermissionStatus, "WindowsMicrophonePermissionStatus",
                required("supported", &R::supported), required("overall_access", &R::overall_access),
                required("device_access", &R::device_access), required("app_access", &R::app_access),
                required("desktop_app_access", &R::desktop_app_access));
// The record belongs to the settings module and only its table is here. The member pointers tie
// the two together: renaming a member there breaks the build at this line, while the wire name in
// quotes stays as it is.
VELTO_IPC_TABLE(settings::GpuDeviceOption, "GpuDeviceOption", required("id", &R::id), required("name", &R::name),
                required("total_vram_mb", &R::total_vram_mb));
// The devices are described through the GpuDeviceOption table above, so a member added there also
// changes what this record sends.
VELTO_IPC_TABLE(settings::AvailableAccelerators, "AvailableAccelerators", required("transcribe", &R::transcribe),
                required("gpu_devices", &R::gpu_devices));


VELTO_IPC_TABLE(ipc::BindingResponse, "BindingResponse", required("success", &R::success),
                required("binding", &R::binding), required("error", &R::error));
VELTO_IPC_TABLE(ipc::ImplementationChangeResult, "ImplementationChangeResult", required("success", &R::success),
                required("reset_bindings", &R::reset_bindings)
                    .documented(" List of binding IDs that were reset to defaults due to incompatibility"));
// Where a text spans lines, each line after "\n" starts with its own blank. ts_doc then writes a
// block and puts " *" before every line, so without the blank the words would touch the star.
VELTO_IPC_TABLE(ipc::SecureInputStatus, "SecureInputStatus",
                required("enabled", &R::enabled).documented(" Secure input is currently enabled (live check)"),
                required("sustained", &R::sustained)
                    .documented(" Enabled continuously long enough to be considered stuck (not just a\n"
                                " password field gaining momentary focus)"),
                required("culprit_pid", &R::culprit_pid), required("culprit_name", &R::culprit_name),
                required("fallback_active", &R::fallback_active)
                    .documented(" Carbon fallback registrations are currently active"),
                required("covered_bindings", &R::covered_bindings)
                    .documented(" Binding ids shadow-registered with identical semantics"),
                required("degraded_bindings", &R::degraded_bindings)
                    .documented(" Side-specific binding ids widened to match either side while shadowed"),
                required("uncovered_bindings", &R::uncovered_bindings)
                    .documented(" Binding ids that cannot fire at all (e.g. fn+key, registration failure)"),
                required("recorder_blocked", &R::recorder_blocked)
                    .documented(" The user tried to record a shortcut while secure input was active.\n"
                                " Treated as user impact even when every binding is covered, so the\n"
                                " warning banner appears and explains why recording refused."));
VELTO_IPC_TABLE(ipc::KeyboardDiagnosticReport, "KeyboardDiagnosticReport",
                required("secure_input_enabled", &R::secure_input_enabled), required("culprit_pid", &R::culprit_pid),
                required("culprit_name", &R::culprit_name),
                required("key_down", &R::key_down)
                    .documented(" Counts only — key identity is deliberately never captured."),
                required("key_up", &R::key_up), required("flags_changed", &R::flags_changed),
                required("mouse", &R::mouse), required("duration_ms", &R::duration_ms));

// All fifteen members are `required`, the optional ones too. A text in this form must therefore
// name each key and use null for what is unknown; an entry that leaves out "app_name" is refused.
VELTO_IPC_TABLE(ipc::HistoryEntry, "HistoryEntry", required("id", &R::id), required("file_name", &R::file_name),
                required("timestamp", &R::timestamp), required("saved", &R::saved), required("title", &R::title),
                required("transcription_text", &R::transcription_text),
                required("post_processed_text", &R::post_processed_text),
                required("post_process_prompt", &R::post_process_prompt),
                required("post_process_requested", &R::post_process_requested),
                required("source_name", &R::source_name)
                    .documented(" The name of the file this entry was transcribed from; `None` for a\n dictation."),
                required("language", &R::language).documented(" The language it was transcribed in, when known."),
                required("language_source", &R::language_source)
                    .documented(" How that language was chosen; `None` before it was recorded."),
                required("app_name", &R::app_name)
                    .documented(" 在哪個軟體說的：程式名稱（例如 `line.exe`）。檔案轉錄、0.3 以前的紀錄是 `None`。"),
                required("app_label", &R::app_label).documented(" 那個軟體的顯示名稱（例如 LINE、Google Chrome）"),
                required("app_category", &R::app_category).documented(" 那個軟體的類型（郵件、聊天、文件、其他）"));
VELTO_IPC_TABLE(ipc::PaginatedHistory, "PaginatedHistory", required("entries", &R::entries),
                required("has_more", &R::has_more));
// The tables of the alternatives carry the name of the union and not one of their own. The
// "action" tag is not listed as a member either, since it comes from UnionNames; adding it here
// would put the key in the object twice.
VELTO_IPC_TABLE(ipc::history_update::Added, "HistoryUpdatePayload", required("entry", &R::entry));
VELTO_IPC_TABLE(ipc::history_update::Updated, "HistoryUpdatePayload", required("entry", &R::entry));
VELTO_IPC_TABLE(ipc::history_update::Deleted, "HistoryUpdatePayload", required("id", &R::id));
VELTO_IPC_TABLE(ipc::history_update::Toggled, "HistoryUpdatePayload", required("id", &R::id));
// A table with a name and no members is still needed: it makes Queued a record whose object holds
// nothing but the tag.
VELTO_IPC_TABLE(ipc::job_status::Queued, "TranscriptionJobStatus");
// Uses `custom` so that the member goes through U8Codec in both directions.
VELTO_IPC_TABLE(ipc::job_status::Running, "TranscriptionJobStatus",
                custom<ipc::U8Codec>("percent", &R::percent, true));
VELTO_IPC_TABLE(ipc::job_status::Finished, "TranscriptionJobStatus");
VELTO_IPC_TABLE(ipc::job_status::Failed, "TranscriptionJobStatus", required("error", &R::error));
VELTO_IPC_TABLE(ipc::TranscriptionJob, "TranscriptionJob", required("entry_id", &R::entry_id),
                required("status", &R::status));

VELTO_IPC_TABLE(ipc::language_status::Selected, "LanguageStatus", required("language", &R::language));
VELTO_IPC_TABLE(ipc::language_status::Auto, "LanguageStatus");
VELTO_IPC_TABLE(ipc::language_status::DetectorMissing, "LanguageStatus", required("fallback", &R::fallback));
// `reason` is itself a tagged union, so its object is read by the names under
// AutoUnavailableReason. An unavailable status without a reason is refused.
VELTO_IPC_TABLE(ipc::language_status::AutoUnavailable, "LanguageStatus", required("language", &R::language),
                required("reason", &R::reason));
VELTO_IPC_TABLE(ipc::language_status::OneLanguage, "AutoUnavailableReason");
VELTO_IPC_TABLE(ipc::language_status::Undetectable, "AutoUnavailableReason", required("languages", &R::languages));
VELTO_IPC_TABLE(ipc::language_status::NoMatch, "AutoUnavailableReason");
// Every key must be present here, unlike the stored Entry below, whose later members may be
// missing. The two records share several names but are not interchangeable when read.
VELTO_IPC_TABLE(ipc::AutoLearnRecord, "AutoLearnRecord", required("key", &R::key).documented(" 「錯→對」，例如「則→澤」"),
                required("wrong", &R::wrong), required("right", &R::right),
                required("count", &R::count).documented(" 累計修正次數"),
                required("learned_term", &R::learned_term).documented(" 已加入自訂詞彙的詞（還在累計中則為 null）"),
                required("ignored", &R::ignored), required("last_seen", &R::last_seen).documented(" 最近一次修正的時間"));
VELTO_IPC_TABLE(ipc::LearnedTermEvent, "LearnedTermEvent", required("term", &R::term),
                required("wrong_example", &R::wrong_example), required("count", &R::count));
VELTO_IPC_TABLE(ipc::Occurrence, "Occurrence", required("left", &R::left), required("right", &R::right),
                required("at", &R::at));
// The store keeps older entries: everything but the correction itself may be
// missing and takes its default.
VELTO_IPC_TABLE(ipc::Entry, "Entry", required("wrong", &R::wrong), required("right", &R::right),
                required("latin", &R::latin), field("occurrences", &R::occurrences), field("count", &R::count),
                field("learned_term", &R::learned_term), field("learned_at", &R::learned_at),
                field("learned_from", &R::learned_from), field("ignored", &R::ignored));

// `key` is required though it may be null, so an event with only modifiers has to write "key":
// null.
VELTO_IPC_TABLE(ipc::KeyEventPayload, "KeyEventPayload", required("modifiers", &R::modifiers),
                required("key", &R::key), required("is_key_down", &R::is_key_down),
                required("hotkey_string", &R::hotkey_string));
// `field` on an optional member accepts three forms of the reply: a text, null and no key at all.
// The last two give the same empty value.
VELTO_IPC_TABLE(ipc::UserInfo, "UserInfo", required("email", &R::email), field("nickname", &R::nickname));
VELTO_IPC_TABLE(ipc::StatusResponse, "StatusResponse", field("user", &R::user),
                required("ai_enabled", &R::ai_enabled), required("login_available", &R::login_available));
VELTO_IPC_TABLE(ipc::CloudStatus, "CloudStatus", required("started", &R::started).documented(" 這台電腦註冊過（用過雲端功能）"),
                required("active", &R::active).documented(" 現在可以用 AI 整理"),
                required("email", &R::email).documented(" 綁定的 Google 帳號"),
                required("nickname", &R::nickname).documented(" 暱稱（英文）"),
                required("login_available", &R::login_available).documented(" 伺服器已開放 Google 登入"),
                required("ai_enabled", &R::ai_enabled).documented(" 管理員沒有按緊急停止"),
                required("offline", &R::offline).documented(" 連不上伺服器（顯示上次知道的資訊）"));
VELTO_IPC_TABLE(ipc::LoginStarted, "LoginStarted",
                required("code", &R::code).documented(" 瀏覽器登入頁會顯示同一組代碼，讓使用者確認"),
                required("url", &R::url));
// Only `client` and `device_name` may be missing. One session that lacks any other key makes the
// reading of the whole AccountInfo fail.
VELTO_IPC_TABLE(ipc::AccountSession, "AccountSession", required("id", &R::id).documented(" 代號（登出這台時用）"),
                required("created_at", &R::created_at).documented(" 登入時間（毫秒）"),
                required("last_used_at", &R::last_used_at).documented(" 上次使用（毫秒）"),
                field("client", &R::client).documented(" 程式名稱、版本和作業系統，例如 \"Quibquibquib/0.2.2 (Windows)\"；舊紀錄沒有"),
                field("device_name", &R::device_name).documented(" 電腦名稱；舊紀錄沒有"),
                required("current", &R::current).documented(" 就是現在這台電腦"));
VELTO_IPC_TABLE(ipc::AccountInfo, "AccountInfo", required("email", &R::email), required("nickname", &R::nickname),
                required("created_at", &R::created_at).documented(" 加入時間（毫秒）"),
                required("sessions", &R::sessions));
VELTO_IPC_TABLE(ipc::ConsentState, "ConsentState",
                required("needed", &R::needed).documented(" 要先顯示同意畫面：還沒同意，或文件改版了"),
                required("improve", &R::improve).documented(" 目前加入改善計畫"),
                required("damaged_store", &R::damaged_store)
                    .documented(" 同意紀錄的檔案壞了才要重新同意時：壞檔留下的副本路徑"));
VELTO_IPC_TABLE(ipc::ConsentResult, "ConsentResult",
                required("synced", &R::synced).documented(" 伺服器已經記下（沒網路時是 false，之後會自動補送）"));

// The two `field` members take different defaults when missing: `ai_chars` becomes 0, while
// `hours` becomes null. A receiver can thus still see that the hours are unknown, but not that the
// AI count was.
VELTO_IPC_TABLE(ipc::StatsDay, "StatsDay", required("day", &R::day), required("ms", &R::ms),
                required("chars", &R::chars), required("count", &R::count),
                field("ai_chars", &R::ai_chars).documented(" 用 AI 整理打出來的字數"),
                field("hours", &R::hours).documented(" 每小時的字數（24 個）；舊版 App 上傳的日期沒有"));
// Stricter than StatsDay: the hours cannot be null, and HoursCodec demands exactly 24 of them. A
// StatsDay without hours has to be given 24 counters before it can become a DayStats.
VELTO_IPC_TABLE(ipc::DayStats, "DayStats", required("ms", &R::ms), required("chars", &R::chars),
                required("count", &R::count), required("ai_chars", &R::ai_chars),
                custom<ipc::HoursCodec>("hours", &R::hours, true));
VELTO_IPC_TABLE(ipc::TitleRule, "TitleRule", required("contains", &R::contains), required("category", &R::category));
VELTO_IPC_TABLE(ipc::Rules, "Rules", required("version", &R::version), required("apps", &R::apps),
                required("browsers", &R::browsers), required("titles", &R::titles));
VELTO_IPC_TABLE(ipc::CachedRules, "CachedRules", required("fetched_at", &R::fetched_at), required("rules", &R::rules));

#undef VELTO_IPC_TABLE

// StreamPhaseEvent leaves `kind` out when it is absent.
template <>
struct Codec<ipc::StreamPhaseEvent> {
  // Keeps the kind of an ordinary record, so only the writing differs from what the table would
  // do.
  static constexpr FieldKind kind = FieldKind::Record;
  // Reading needs no special case: `kind` is a `field` in the table, so an event without the key
  // is accepted.
  static Result<ipc::StreamPhaseEvent> read(Reader& r) { return read_record(r, Fields<ipc::StreamPhaseEvent>::table); }
  static void write(Writer& w, const ipc::StreamPhaseEvent& e) {
    w.begin_object();
    // The members are written by hand here, so this function does not follow the table. A member
    // added to StreamPhaseEvent must be added in both places, in the same order, or it is read but
    // never written.
    w.key("phase");
    write_enum(w, e.phase);
    // An absent kind skips both the key and the value. Writing the key first and then finding
    // nothing to write would leave a broken object.
    if (e.kind) {
      w.key("kind");
      write_enum(w, *e.kind);
    }
    w.end_object();
  }
};

// The language policy's flat status travels in its tagged form.
template <>
struct Codec<language_detection::policy::LanguageStatus> {
  // Marked as a variant although the C++ type is a flat struct, because the form on the wire is
  // the tagged union.
  static constexpr FieldKind kind = FieldKind::Variant;
  static Result<language_detection::policy::LanguageStatus> read(Reader& r) {
    // The tagged reader does all the checking, such as unknown kinds and missing members, so the
    // flat struct is built only from a complete status.
    auto v = Codec<ipc::language_status::Status>::read(r);
    // The error has to be wrapped anew because the two results hold different value types; it is
    // moved, so its details are kept.
    if (!v) return std::unexpected(std::move(v).error());
    return ipc::language_status::from_tagged(*v);
  }
  static void write(Writer& w, const language_detection::policy::LanguageStatus& s) {
    // Converts first and writes the temporary variant, so the text has the same form as a Status
    // written directly. Fields that do not belong to the current kind never reach the interface.
    Codec<ipc::language_status::Status>::write(w, ipc::language_status::to_tagged(s));
  }
};

}  // namespace velto::json

