/*
 * Turns a finished dictation into a sample, stores it as JSON text and reads it back. build_body
 * trims settings and texts to the limits, to_json wraps that body with the creation time and the
 * edits, and load reverses the path through read_regular_file and from_json. The functions share
 * no state: each works only on its arguments, so none needs a lock or an earlier call. Failures
 * come back as values, an error from the JSON functions and an empty optional from the file
 * functions.
 */
#include "improvement/sample.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "quib_cloud/identity.hpp"
#include "quib_cloud/tidy.hpp"
#include "settings/settings.hpp"
#include "text/text_util.hpp"
#include "utils/utf8.hpp"

namespace velto::improve {

namespace {

// Whether every string and key of `v` (at any depth) is UTF-8.
bool all_text_valid(const json::Value& v) {
  if (const std::string* s = v.as_string()) return utils::is_valid_utf8(*s);
  if (const json::Array* a = v.as_array()) {
    for (const auto& e : *a)
      if (!all_text_valid(e)) return false;
  }
  if (const json::Object* o = v.as_object()) {
    for (const auto& [k, e] : *o)
      if (!utils::is_valid_utf8(k) || !all_text_valid(e)) return false;
  }
  // Numbers, booleans and null hold no text, so they pass.
  return true;
}

json::Error at(const json::Reader& r, json::Error e) { return r.located(std::move(e)); }

}  // namespace

// The loop header has no step for pos because decode_utf8_at moves it past the character it read.
// A two-byte "é" therefore counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) utils::decode_utf8_at(text, pos);
  return n;
}

// The limit counts kept pairs, so a pair that is too long does not use up a place: with most = 2,
// the list (too long, a, b) yields a and b.
Edits pairs_within_limits(const Edits& pairs, std::size_t most) {
  Edits kept;
  for (const auto& p : pairs) {
    if (kept.size() >= most) break;
    if (char_count(p.first) > kMaxEntryChars || char_count(p.second) > kMaxEntryChars) continue;
    kept.push_back(p);
  }
  return kept;
}

// Upper-case digits are refused too, so one id has just one spelling as a file name and in the
// upload URL.
bool is_sample_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sample_id(std::uint64_t time_100ns, std::uint32_t pid, std::uint64_t counter) {
  std::string data = std::to_string(time_100ns);
  // Shifting the bytes out one by one makes the hashed data independent of the machine's byte
  // order: pid 0x1234 adds 34 12 00 00.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((pid >> (8 * i)) & 0xFF));
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((counter >> (8 * i)) & 0xFF));
  // SHA-256 gives 64 hex digits; the first half is kept, which is the length is_sample_id asks
  // for.
  return quib_cloud::sha256_hex(data).substr(0, 32);
}

json::Value build_body(const actions::ImprovementSample& in, const std::string& id, std::uint64_t recorded_at,
                       const BodyContext& ctx) {
  json::Value body{json::Object{}};
  body.set("client_id", id);
  body.set("mode", in.post_process ? "tidy" : "dictation");
  body.set("recorded_at", recorded_at);
  // A length of 0 is sent as 1 and one of 2,000,000 as 1,800,000.
  body.set("duration_ms", std::clamp<std::uint64_t>(in.duration_ms, 1, kMaxDurationMs));
  body.set("audio_type", "audio/flac");
  body.set("raw_text", in.raw_text);
  body.set("tidied_text", in.post_processed_text ? json::Value(*in.post_processed_text) : json::Value());
  body.set("pasted_text", in.delivered_text);
  std::optional<std::string> language;
  // The text is tested after the reduction, so a code made only of digits ends as null and not as
  // an empty string.
  if (in.language) {
    std::string kept = text_util::keep_letters_and_hyphens(*in.language, kMaxLanguageChars);
    if (!kept.empty()) language = std::move(kept);
  }
  body.set("language", language ? json::Value(*language) : json::Value());
  std::string model = text_util::keep_token_chars(ctx.selected_model, kMaxModelChars);
  body.set("model", model.empty() ? json::Value() : json::Value(model));
  body.set("app_version", std::string(settings::kProgramVersion));
  json::Array words;
  for (const auto& w : ctx.custom_words) {
    // Tested before the word is looked at, so skipped words do not count towards the limit and the
    // rest of a long list is not measured.
    if (words.size() >= kMaxListEntries) break;
    if (w.empty() || char_count(w) > kMaxEntryChars) continue;
    words.emplace_back(w);
  }
  body.set("words", json::Value(std::move(words)));
  body.set("corrections", quib_cloud::pair_list(pairs_within_limits(ctx.corrections, kMaxListEntries)));
  // With formatting by application off, both members are absent, not null, and nothing about the
  // focused application enters the body.
  if (ctx.format_by_app) {
    body.set("category", std::string(actions::category_wire_name(ctx.app.category)));
    if (auto name = quib_cloud::safe_app_name(ctx.app)) body.set("app", *name);
  }
  return body;
}

// Both parts are checked before any output is built, so a bad text yields an error and never a
// partial record. The outer object is put together by hand, which fixes the order of its three
// members.
json::Result<std::string> ImproveSample::to_json(const ImproveSample& s) {
  if (!all_text_valid(s.body) || !all_text_valid(quib_cloud::pair_list(s.edits)))
    return std::unexpected(json::Error::custom("a text of the sample is not valid UTF-8"));
  std::string out = "{\"created_at\":";
  json::append_unsigned(out, s.created_at);
  out += ",\"body\":";
  out += s.body.to_string(json::Form::Compact);
  out += ",\"edits\":";
  out += quib_cloud::pair_list(s.edits).to_string(json::Form::Compact);
  out += "}";
  return out;
}

// Accepts an object or an array of the three values. The three lambdas share the reader and the
// sample, so both forms apply the same rules to a value. Input that is neither goes to the object
// branch, where begin_object has to report it.
json::Result<ImproveSample> ImproveSample::from_json(std::string_view text) {
  json::Reader r(text);
  ImproveSample s;
  auto read_body = [&]() -> json::Status {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    if (v->is_null()) {
      s.body = json::Value(json::Object{});
    } else if (v->is_object()) {
      s.body = std::move(*v);
    } else {
      return std::unexpected(at(r, json::Error::invalid_type(v->describe(), json::expected::kMap)));
    }
    return {};
  };
  auto read_edits = [&]() -> json::Status {
    auto e = json::read_string_pair_list(r);
    if (!e) return std::unexpected(e.error());
    s.edits = std::move(*e);
    return {};
  };
  auto read_created = [&]() -> json::Status {
    auto c = r.read_u64();
    if (!c) return std::unexpected(c.error());
    s.created_at = *c;
    return {};
  };
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    int index = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      json::Status st;
      // The position alone decides the meaning. A fourth element is refused with length 4 before
      // its value is read.
      if (index == 0) st = read_created();
      else if (index == 1) st = read_body();
      else if (index == 2) st = read_edits();
      else return std::unexpected(at(r, json::Error::invalid_length(index + 1, "fewer elements in array")));
      if (!st) return std::unexpected(st.error());
      ++index;
    }
    // Two elements are enough, since edits may be missing: [5,{}] gives a sample without edits,
    // while [5] fails with length 1.
    if (index < 2)
      return std::unexpected(at(r, json::Error::invalid_length(index, "struct ImproveSample with 3 elements")));
  } else {
    if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
    bool created = false, body = false, edits = false;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const std::string name(**key);
      // The pointer serves twice: it finds the flag that reveals a repeated member, and its
      // address then selects the reader below. Null stands for an unknown key.
      bool* seen = name == "created_at" ? &created : name == "body" ? &body : name == "edits" ? &edits : nullptr;
      if (!seen) {
        // The value has to be consumed even though it is not wanted, or the next call for a key
        // would start in the middle of it.
        if (auto sk = r.skip_value(); !sk) return std::unexpected(sk.error());
        continue;
      }
      if (*seen) return std::unexpected(at(r, json::Error::duplicate_field(name)));
      *seen = true;
      json::Status st = seen == &created ? read_created() : seen == &body ? read_body() : read_edits();
      if (!st) return std::unexpected(st.error());
    }
    if (!created) return std::unexpected(at(r, json::Error::missing_field("created_at")));
    if (!body) return std::unexpected(at(r, json::Error::missing_field("body")));
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return s;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes it fail on
  // a link. The type is then checked on the open descriptor, so the file tested is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The size is tested before the reserve, so an oversized file costs no memory.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= max_bytes) {
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // The file may have grown since fstat, so the limit is enforced again on what was really
      // read.
      if (data.size() > max_bytes) {
        ok = false;
        break;
      }
    }
    // Only a read that reached the end of the file sets the result; a partial one is dropped, and
    // both ways pass the close below.
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// A missing, oversized or malformed file all give the same empty result, so a caller cannot tell
// them apart. The id goes into the path as it is and should already have passed is_sample_id.
std::optional<ImproveSample> ImproveSample::load(const std::filesystem::path& dir, std::string_view id) {
  auto text = read_regular_file(dir / (std::string(id) + ".json"), kMaxSampleFileBytes);
  if (!text) return std::nullopt;
  auto s = from_json(*text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace velto::improve
