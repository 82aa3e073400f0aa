/*
 * Reads, writes and updates the correction records, and decides when a repeated correction becomes
 * a learned term. load_records fills a TrackerState and marks in its hold field whether the file
 * on disk may be replaced; record_corrections changes only the entries in memory; save_records
 * checks the hold before it writes them. The read functions nest as the file does, data over
 * entries over occurrences, and pass an error up at once. A term is built from the correction plus
 * the context that its stored occurrences share.
 */
#include "auto_learn/tracker.hpp"

#include "auto_learn/phonetic.hpp"

#include <set>
#include <system_error>

#include "logging/log.hpp"
#include "text/text_util.hpp"
#include "utils/files.hpp"
#include "utils/utf8.hpp"

namespace velto::auto_learn {
namespace {

constexpr std::string_view kTarget = "velto_app_lib::auto_learn::tracker";

using json::Reader;
using json::Status;
template <class T>
using Result = json::Result<T>;

Status fail(const json::Error& e) { return std::unexpected(e); }

Result<std::optional<std::string>> read_nullable_string(Reader& r) { return r.read_optional_string(); }

Result<Occurrence> read_occurrence(Reader& r) {
  Occurrence o;
  json::SeenFields seen;
  auto walked = json::for_each_member(r, [&](const std::string& key) -> Status {
    // Unknown members are skipped before the duplicate check, so only the three known names are
    // refused when given twice.
    if (key != "left" && key != "right" && key != "at") return r.skip_value();
    if (auto d = seen.mark(r, key); !d) return d;
    auto v = r.read_string();
    if (!v) return fail(v.error());
    (key == "left" ? o.left : key == "right" ? o.right : o.at) = std::move(*v);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!seen.seen("at")) return std::unexpected(r.located(json::Error::missing_field("at")));
  return o;
}

Result<Entry> read_entry(Reader& r) {
  Entry e;
  json::SeenFields seen;
  auto walked = json::for_each_member(r, [&](const std::string& key) -> Status {
    static const std::set<std::string, std::less<>> known = {
        "wrong", "right", "latin", "occurrences", "count", "learned_term", "learned_at", "learned_from",
        "ignored"};
    if (!known.contains(key)) return r.skip_value();
    if (auto d = seen.mark(r, key); !d) return d;
    if (key == "wrong" || key == "right") {
      auto v = r.read_string();
      if (!v) return fail(v.error());
      (key == "wrong" ? e.wrong : e.right) = std::move(*v);
    } else if (key == "latin" || key == "ignored") {
      auto v = r.read_bool();
      if (!v) return fail(v.error());
      (key == "latin" ? e.latin : e.ignored) = *v;
    } else if (key == "occurrences") {
      auto v = json::read_list<Occurrence>(r, read_occurrence);
      if (!v) return fail(v.error());
      e.occurrences = std::move(*v);
    } else if (key == "count") {
      auto v = r.read_u32();
      if (!v) return fail(v.error());
      e.count = *v;
    } else {
      auto v = read_nullable_string(r);
      if (!v) return fail(v.error());
      (key == "learned_term" ? e.learned_term : key == "learned_at" ? e.learned_at : e.learned_from) =
          std::move(*v);
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // The other six members keep the defaults of Entry when absent, so an entry without count or
  // occurrences still loads.
  for (const char* required : {"wrong", "right", "latin"}) {
    if (!seen.seen(required)) return std::unexpected(r.located(json::Error::missing_field(required)));
  }
  return e;
}

Result<TrackerData> read_data(Reader& r) {
  TrackerData d;
  json::SeenFields seen;
  auto walked = json::for_each_member(r, [&](const std::string& key) -> Status {
    if (key != "version" && key != "entries") return r.skip_value();
    if (auto s = seen.mark(r, key); !s) return s;
    if (key == "version") {
      auto v = r.read_u32();
      if (!v) return fail(v.error());
      // Kept as read, without a check on its value; write_records puts the same number back.
      d.version = *v;
      return {};
    }
    auto v = json::read_ordered_map<Entry>(r, read_entry);
    if (!v) return fail(v.error());
    d.entries = std::move(*v);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return d;
}

// The first `n` characters of `s` taken from the end (suffix) or start.
std::vector<char32_t> common_suffix(const std::vector<Occurrence>& occ) {
  // occ must not be empty, because front() is read at once. The left context ends right at the
  // corrected text, so characters are matched from the back: "xab" and "yab" share "ab".
  std::vector<char32_t> suffix = text_util::to_char_list(occ.front().left);
  for (std::size_t k = 1; k < occ.size(); ++k) {
    auto other = text_util::to_char_list(occ[k].left);
    std::size_t n = 0;
    while (n < suffix.size() && n < other.size() &&
           suffix[suffix.size() - 1 - n] == other[other.size() - 1 - n]) {
      ++n;
    }
    suffix.erase(suffix.begin(), suffix.end() - static_cast<std::ptrdiff_t>(n));
  }
  return suffix;
}

// Mirror of common_suffix for the text after the correction, with the same need for a non-empty
// list: "cde" and "cdf" share "cd".
std::vector<char32_t> common_prefix(const std::vector<Occurrence>& occ) {
  std::vector<char32_t> prefix = text_util::to_char_list(occ.front().right);
  for (std::size_t k = 1; k < occ.size(); ++k) {
    auto other = text_util::to_char_list(occ[k].right);
    std::size_t n = 0;
    while (n < prefix.size() && n < other.size() && prefix[n] == other[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

std::string to_string(const std::vector<char32_t>& chars) {
  std::string s;
  for (char32_t c : chars) text_util::push_char(s, c);
  return s;
}

// One ASCII letter is enough; without one the term needs two CJK characters, so a single CJK
// character or digits alone are refused.
bool acceptable_term(std::string_view term) {
  std::size_t cjk = 0;
  for (char32_t c : text_util::to_char_list(term)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    if (is_cjk(c)) ++cjk;
  }
  return cjk >= 2;
}

}  // namespace

namespace tracker {

Result<TrackerData> parse_records(std::string_view text) {
  return json::read_whole<TrackerData>(text, read_data);
}

std::string write_records(const TrackerData& data) {
  return json::to_pretty([&](json::Writer& w) {
    w.begin_object();
    json::field_u64(w, "version", data.version);
    w.key("entries");
    w.begin_object();
    for (const auto& [key, e] : data.entries) {
      w.key(key);
      w.begin_object();
      json::field_string(w, "wrong", e.wrong);
      json::field_string(w, "right", e.right);
      json::field_bool(w, "latin", e.latin);
      w.key("occurrences");
      w.begin_array();
      for (const auto& o : e.occurrences) {
        w.begin_object();
        json::field_string(w, "left", o.left);
        json::field_string(w, "right", o.right);
        json::field_string(w, "at", o.at);
        w.end_object();
      }
      w.end_array();
      json::field_u64(w, "count", e.count);
      json::field_optional_string(w, "learned_term", e.learned_term);
      json::field_optional_string(w, "learned_at", e.learned_at);
      json::field_optional_string(w, "learned_from", e.learned_from);
      json::field_bool(w, "ignored", e.ignored);
      w.end_object();
    }
    w.end_object();
    w.end_object();
  });
}

namespace {

// The backup name: the extension "json" replaced by "json.bak".
std::filesystem::path backup_path(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup.replace_extension("json.bak");
  return backup;
}

// Moves the file that did not parse to the backup name, replacing an older
// backup; the error text when it cannot.
std::optional<std::string> move_aside(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::rename(path, backup_path(path), ec);
  if (!ec) return std::nullopt;
  return "cannot move " + path.string() + " to " + backup_path(path).string() + ": " + ec.message();
}

// The largest records file read: far beyond what counting corrections makes.
constexpr std::uintmax_t kMaxRecordsBytes = 256ull * 1024 * 1024;

}  // namespace

TrackerState load_records(const std::filesystem::path& path) {
  // The early returns below hand back this state with no entries, so the run can go on; hold alone
  // tells save_records what stands in the way.
  TrackerState state{path, {}};
  auto text = utils::read_regular_file(path, kMaxRecordsBytes);
  if (!text) {
    // Not "empty": whatever the file holds stays as it is.
    log::warn(kTarget, "auto-learn: 記錄檔無法讀取，不會覆寫：{}", text.error().message);
    state.hold = TrackerState::Hold::Unreadable;
    state.hold_reason = text.error().message;
    return state;
  }
  // The outer result reports a read error, the inner optional an absent file. hold stays None
  // here, so the first save may create the file.
  if (!*text) return state;  // no file yet: start empty
  auto parsed = parse_records(**text);
  if (!parsed) {
    log::warn(kTarget, "auto-learn: 記錄檔無法讀取，已備份後重新開始：{}", parsed.error().to_string());
    if (auto failed = move_aside(path)) {
      log::warn(kTarget, "auto-learn: {}", *failed);
      state.hold = TrackerState::Hold::MoveAside;
      state.hold_reason = *failed;
    }
    return state;
  }
  state.data = std::move(*parsed);
  return state;
}

std::expected<void, std::string> save_records(TrackerState& state) {
  if (state.hold == TrackerState::Hold::Unreadable)
    return std::unexpected("the records file could not be read and is kept as it is: " + state.hold_reason);
  if (state.hold == TrackerState::Hold::MoveAside) {
    // The file that did not parse is still in place: it goes first.
    if (auto failed = move_aside(state.path)) {
      state.hold_reason = *failed;
      return std::unexpected(*failed);
    }
    // Cleared once the move has succeeded: if the hold stayed, the next save would move the newly
    // written records to the backup name and replace the old file kept there.
    state.hold = TrackerState::Hold::None;
    state.hold_reason.clear();
  }
  auto written = utils::write_file_atomically(state.path, write_records(state.data));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::vector<LearnedTermEvent> record_corrections(TrackerState& state,
                                                 const std::vector<ObservedCorrection>& corrections,
                                                 std::uint32_t threshold, const std::string& now) {
  const std::uint32_t effective = threshold == 0 ? 1 : threshold;
  std::set<std::string> seen;
  std::vector<LearnedTermEvent> out;
  for (const auto& c : corrections) {
    std::string key = session::correction_key(c);
    // A correction repeated within one call counts once, and the first of several with the same
    // key is the one used.
    if (!seen.insert(key).second) continue;
    auto [it, inserted] = state.data.entries.try_emplace(key);
    Entry& e = it->second;
    // wrong and latin stay as first recorded, while right below follows the newest correction.
    if (inserted) {
      e.wrong = c.wrong;
      e.latin = c.latin;
    }
    e.right = c.right;
    // Stops at the largest 32-bit value; wrapping to 0 would put the count below the threshold
    // again.
    if (e.count < UINT32_MAX) ++e.count;
    e.occurrences.push_back({c.left_context, c.right_context, now});
    // The oldest occurrences are at the front, so they go first. The subtraction also covers a
    // loaded list longer than the limit: 25 stored plus this one make 26, and the first 6 are
    // erased.
    if (e.occurrences.size() > kMaxOccurrences) {
      e.occurrences.erase(e.occurrences.begin(),
                          e.occurrences.end() - static_cast<std::ptrdiff_t>(kMaxOccurrences));
    }
    // Ignored and already learned entries have still been counted and given their occurrence
    // above; only the learning step is skipped for them, so a learned entry gives no second event.
    if (e.ignored || e.learned_term || e.count < effective) continue;
    std::string term, wrong_example;
    if (e.latin) {
      term = e.right;
      wrong_example = e.wrong;
    } else {
      // The occurrence just added makes the list non-empty, as both helpers need. At most two
      // characters are taken on each side, the ones nearest the correction: lefts "xab" and "yab"
      // with rights "cd" and "ce" around "R" give "abRc".
      auto left = common_suffix(e.occurrences);
      if (left.size() > 2) left.erase(left.begin(), left.end() - 2);
      auto right = common_prefix(e.occurrences);
      if (right.size() > 2) right.resize(2);
      term = to_string(left) + e.right + to_string(right);
      wrong_example = to_string(left) + e.wrong + to_string(right);
      // Nothing is stored on a refusal, so the next correction with this key tries again with the
      // contexts stored by then.
      if (!acceptable_term(term)) continue;
    }
    // The entry gets copies first, because the event below takes both strings by move.
    e.learned_term = term;
    e.learned_at = now;
    e.learned_from = wrong_example;
    out.push_back({std::move(term), std::move(wrong_example), e.count});
  }
  return out;
}

}  // namespace tracker

// Member names and order come from the Fields table of LearnedTermEvent, so a change there changes
// this payload too.
std::string to_json(const LearnedTermEvent& e) {
  return json::to_compact([&](json::Writer& w) { (void)json::write_record(w, json::Fields<LearnedTermEvent>::table, e); });
}

}  // namespace velto::auto_learn
