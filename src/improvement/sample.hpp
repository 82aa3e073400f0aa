#pragma once
// One improvement sample: what a finished dictation contributes to the
// improvement programme, as built right after the dictation and as kept in
// the queue folder ("<id>.json" beside "<id>.flac").
//
// The body (build_body) is one JSON object whose members are written in
// ascending byte order of their keys:
//   "app"          the focused application's executable name, only when
//                  formatting by application is on and the name is safe
//   "app_version"  the program's version
//   "audio_type"   "audio/flac"
//   "category"     the application's category, only with formatting by
//                  application on
//   "client_id"    the sample id
//   "corrections"  the learned corrections [[from, term], ...], pairs with a
//                  side over 200 characters left out, at most 3000
//   "duration_ms"  the recording's length, 1 to 1,800,000
//   "language"     the language code reduced to ASCII letters and "-", at
//                  most 16 of them; null when nothing is left
//   "mode"         "tidy" when the dictation asked for the AI cleanup, else
//                  "dictation"
//   "model"        the selected model reduced to ASCII letters, digits and
//                  " _.:+()-", at most 64 of them; null when nothing is left
//   "pasted_text", "raw_text"  the delivered and the recognised text
//   "recorded_at"  milliseconds since 1970
//   "tidied_text"  the AI cleanup's text, or null
//   "words"        the custom words, empty ones and ones over 200
//                  characters left out, at most 3000
// Characters are Unicode scalar values; a limit counts the kept ones.
//
// The sample file is compact JSON with exactly "created_at" (unsigned
// milliseconds since 1970), "body" and "edits" ([[wrong, right], ...]), in
// this order. The reader wants "created_at" and "body" (an object; null reads
// as an empty one), takes a missing "edits" as none, skips other members,
// also reads the three values as an array in that order, and refuses a
// member given twice.
//
// Sample ids are 32 lower-case hexadecimal digits; a file name in the queue
// that is not one never becomes an id (it ends up in a URL path).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/focused_app.hpp"
#include "actions/ports.hpp"
#include "json/json.hpp"

namespace velto::improve {

inline constexpr std::string_view kLogTarget = "velto_app_lib::quib_cloud::improve";

using Edit = std::pair<std::string, std::string>;
using Edits = std::vector<Edit>;

// Limits of a sample.
inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr std::uint64_t kMaxDurationMs = 1800000;
inline constexpr std::size_t kMaxLanguageChars = 16;
inline constexpr std::size_t kMaxModelChars = 64;
inline constexpr std::size_t kMaxListEntries = 3000;
inline constexpr std::size_t kMaxEntryChars = 200;
inline constexpr std::size_t kMaxEdits = 200;

// What the body takes from the settings and the learner.
struct BodyContext {
  std::string selected_model;
  std::vector<std::string> custom_words;
  bool format_by_app = false;
  Edits corrections;
  actions::FocusedApp app;
};

struct ImproveSample {
  std::uint64_t created_at = 0;
  json::Value body;
  Edits edits;

  // Compact JSON (see the header comment); the writer's error for a text
  // that is not UTF-8.
  static json::Result<std::string> to_json(const ImproveSample& sample);
  static json::Result<ImproveSample> from_json(std::string_view text);
  // "<dir>/<id>.json" read whole and decoded; nothing on any failure.
  static std::optional<ImproveSample> load(const std::filesystem::path& dir, std::string_view id);
};

json::Value build_body(const actions::ImprovementSample& input, const std::string& id, std::uint64_t recorded_at,
                       const BodyContext& context);

// The first 32 hex digits of SHA-256 over the time as decimal text (100 ns
// units since 1601, the form the service's other clients use), the process
// id (4 bytes, little-endian) and the counter (8 bytes, little-endian).
std::string sample_id(std::uint64_t time_100ns, std::uint32_t pid, std::uint64_t counter);
// 32 lower-case hexadecimal digits.
bool is_sample_id(std::string_view text);

// The largest sample file or audio file read back from the queue.
inline constexpr std::size_t kMaxSampleFileBytes = 64u << 20;

// The whole of a regular file (never a FIFO, device or folder; a link is
// not followed) of at most `max_bytes`; nothing otherwise or on an error.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The first `most` pairs whose sides are at most kMaxEntryChars long.
Edits pairs_within_limits(const Edits& pairs, std::size_t most);

// Unicode scalar values in `text` (ill-formed bytes count as U+FFFD).
std::size_t char_count(std::string_view text);

}  // namespace velto::improve
