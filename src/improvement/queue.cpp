/*
 * Keeps dictation samples in a folder as pairs of files, a JSON record and a FLAC recording under
 * one id. capture_sample builds the record and starts a detached thread, which passes through
 * log_not_queued, encode_and_queue and queue_stream to write the pair. Afterwards attach_edits can
 * rewrite the record, and list_ready_samples sweeps the folder and returns the ids that are old
 * enough. These writers and sweeps, and drop_queue, share the folder under queue_lock.
 */
#include "improvement/queue.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio_toolkit/audio/wav.hpp"
#include "auto_learn/auto_learn.hpp"
#include "improvement/flac.hpp"
#include "logging/log.hpp"
#include "managers/audio/manager.hpp"
#include "platform/shell/store/store.hpp"
#include "utils/files.hpp"
#include "utils/in_flight.hpp"
#include "utils/private_dir.hpp"
#include "utils/utf8.hpp"
#include "platform/system/input_idle.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "settings/settings.hpp"
#include "text/text_util.hpp"

namespace velto::improve {

namespace fs = std::filesystem;

namespace {

// Time of the latest capture_sample call in milliseconds, whether or not a sample came of it; 0
// before the first. user_is_idle measures from it.
std::atomic<std::uint64_t> g_last_dictation{0};
// Goes into each id beside the time and the process id, so two samples taken in the same clock
// unit still differ.
std::atomic<std::uint64_t> g_counter{0};

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDelta100ns = 116444736000000000ull;

// Counts from 1601: one second after the start of 1970 gives 10000000 + 116444736000000000 =
// 116444736010000000. A clock set before 1970 gives 0.
std::uint64_t now_100ns() {
  const auto ns = quib_cloud::clock().system_now().time_since_epoch();
  const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count() / 100;
  if (units < 0) return 0;
  return static_cast<std::uint64_t>(units) + kEpochDelta100ns;
}

std::string write_error(const utils::FileError& e) { return e.message; }

fs::path json_path(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".json"); }
fs::path flac_path(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".flac"); }

// The size of "I.flac" when it is a regular file (a link is not followed).
std::optional<std::uint64_t> flac_size(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  const auto st = fs::symlink_status(flac_path(dir, id), ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(flac_path(dir, id), ec);
  if (ec) return std::nullopt;
  return size;
}

// The file names of the folder, sorted (the listing order of the sweep);
// empty when it cannot be listed.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  // A failure part way ends the loop with the names read so far, so a caller may get a shortened
  // list.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Ids of the "I.json" files in listing order: the entry names that are
// sample ids. Any other name never becomes an id (it would end up in a URL
// path); the sweep deletes its file as a stray.
std::vector<std::string> json_ids(const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (const auto& n : names) {
    if (auto name = queue_entry_name(n); name && is_sample_id(*name)) ids.push_back(std::move(*name));
  }
  return ids;
}

// A sample that loads and whose time is not more than a day ahead.
std::optional<ImproveSample> load_current(const fs::path& dir, std::string_view id, std::uint64_t now) {
  auto s = ImproveSample::load(dir, id);
  // The sweep counts a time ahead of the clock as age 0, so without this bound such a sample could
  // not expire until the clock had passed it.
  if (!s || s->created_at > now + kMaxFutureMs) return std::nullopt;
  return s;
}

}  // namespace

// Not recursive: a function that holds it must not call another one here that takes it, such as
// list_ready_samples or drop_queue. remove_sample takes no lock and relies on its caller.
std::mutex& queue_lock() {
  static std::mutex m;
  return m;
}

// The presence of the consent value decides, whatever it contains. The store is asked at each
// call, so leaving the programme between capture and queueing is noticed.
bool in_programme() { return quib_cloud::CloudStore::load().consent_improve.has_value(); }

std::optional<fs::path> queue_dir(const platform::shell::AppHandle& app) {
  auto dir = portable::app_data_dir(app);
  if (!dir) return std::nullopt;
  return *dir / std::string(kQueueFolderName);
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      quib_cloud::clock().system_now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t last_dictation_ms() { return g_last_dictation.load(); }

void reset_for_tests() {
  g_last_dictation.store(0);
  g_counter.store(0);
}

// ---- Taking a sample ---------------------------------------------------------------

bool capture_sample(const platform::shell::AppHandle& app, const actions::ImprovementSample& input,
                    const actions::FocusedApp& context) {
  // Set before the checks below, so that dictations outside the programme also count as activity.
  g_last_dictation.store(now_ms());
  if (!in_programme()) return false;
  // One text over the limit drops the whole sample; nothing is cut to fit.
  if (char_count(input.raw_text) > kMaxTextChars || char_count(input.delivered_text) > kMaxTextChars ||
      (input.post_processed_text && char_count(*input.post_processed_text) > kMaxTextChars))
    return false;
  if (text_util::trim(input.raw_text).empty()) return false;
  auto dir = queue_dir(app);
  if (!dir) return false;

  // Gathered now because the encoding runs later: a settings change in the meantime does not reach
  // this sample.
  const settings::AppSettings s = settings::get_settings();
  BodyContext ctx;
  ctx.selected_model = s.selected_model;
  ctx.custom_words = s.custom_words;
  ctx.format_by_app = s.format_by_app;
  ctx.app = context;
  if (auto learner = app.try_state<auto_learn::AutoLearn>()) ctx.corrections = learner->load_known_corrections();

  const std::string id = sample_id(now_100ns(), static_cast<std::uint32_t>(::getpid()), g_counter.fetch_add(1));
  ImproveSample sample;
  sample.created_at = now_ms();
  sample.body = build_body(input, id, sample.created_at, ctx);
  // The thread outlives this call, so it owns copies of the folder, id and recording path and
  // takes over the sample. Starting a thread throws when the system cannot provide one.
  try {
    // An orderly end of the program waits for the sample to be queued.
    std::thread encoder([dir = *dir, id, sample = std::move(sample), recording = input.wav_path,
                         hold = utils::in_flight::hold("an improvement sample")]() mutable {
      ::pthread_setname_np(::pthread_self(), "improve-encode");
      log_not_queued(dir, id, sample, recording);
      // Let go only after the pair is written or the failure is logged.
      hold.release();
    });
    encoder.detach();
    // Means that the encoder started, not that the sample was queued; later failures appear only
    // in the log.
    return true;
  } catch (const std::system_error& e) {
    log::warn(kLogTarget, "Improvement program: can't start encoder: {}", e.code().message());
    return false;
  }
}

// Reads and encodes the whole recording without holding queue_lock; only queue_stream takes it, so
// a long encoding does not block the sweep.
std::expected<void, std::string> encode_and_queue(const fs::path& dir, const std::string& id,
                                                  const ImproveSample& sample, const fs::path& recording) {
  namespace wav = audio_toolkit::wav;
  auto reader = wav::WavReader::open(recording.string());
  if (!reader) return std::unexpected(reader.error().message);
  const wav::WavSpec spec = reader->spec();
  if (spec.bits_per_sample != 16 || spec.sample_format != wav::SampleFormat::Int)
    return std::unexpected(std::string("unexpected WAV format"));
  std::vector<std::int16_t> samples(reader->len_on_disk());
  std::size_t got = 0;
  while (true) {
    // The buffer must have room before each read, or a full buffer could not be told from the end
    // of the file. A file of exactly 10000 samples grows it to 20000 for the read that reports the
    // end; a length of 0 starts with 4096.
    if (got == samples.size()) samples.resize(std::max<std::size_t>(samples.size() * 2, 4096));
    auto n = reader->read_i16(std::span(samples).subspan(got));
    if (!n) return std::unexpected(n.error().message);
    if (*n == 0) break;
    got += *n;
  }
  // Cuts the unused room, which would otherwise be encoded as silence at the end.
  samples.resize(got);
  if (samples.empty()) return std::unexpected(std::string("empty recording"));
  auto flac = encode_flac(samples, spec.channels, spec.sample_rate);
  if (!flac) return std::unexpected(flac.error());
  return queue_stream(dir, id, sample, *flac);
}

// Success does not prove that the sample was queued: a recording over the size limit and a user
// who has left the programme both end without an error.
std::expected<void, std::string> queue_stream(const fs::path& dir, const std::string& id,
                                              const ImproveSample& sample, std::string_view flac) {
  if (flac.size() > kMaxFlacBytes) {
    log::debug(kLogTarget, "Improvement program: recording too long to upload, skipped");
    return {};
  }
  std::lock_guard lock(queue_lock());
  // Checked under the lock. When the consent is cleared before drop_queue runs, either this write
  // comes first and is removed by it, or this check comes later and refuses.
  if (!in_programme()) {
    log::debug(kLogTarget, "Improvement program: left the programme; sample not queued");
    return {};
  }
  // The queue holds the user's voice: a private folder.
  if (auto ec = utils::create_private_dirs(dir))
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // The audio goes first because samples are found by their JSON file. If the program ends between
  // the two writes, only a FLAC file without a record remains, and the next sweep deletes it.
  if (auto w = utils::write_file_atomically(flac_path(dir, id), flac); !w) return std::unexpected(write_error(w.error()));
  auto text = ImproveSample::to_json(sample);
  if (!text) return std::unexpected(text.error().to_string());
  if (auto w = utils::write_file_atomically(json_path(dir, id), *text); !w) {
    // Takes back the audio just written. The separate error code keeps the write's own error for
    // the caller.
    std::error_code ec;
    fs::remove(flac_path(dir, id), ec);
    return std::unexpected(write_error(w.error()));
  }
  return {};
}

void log_not_queued(const fs::path& dir, const std::string& id, const ImproveSample& sample,
                    const fs::path& recording) {
  if (auto r = encode_and_queue(dir, id, sample, recording); !r)
    log::warn(kLogTarget, "Improvement program: sample not queued: {}", r.error());
}

// Finds the newest sample within the edit window whose pasted text equals `pasted` exactly, and
// stores the edits in its record. Without a match nothing changes.
void attach_edits(const platform::shell::AppHandle& app, const std::string& pasted, Edits edits) {
  if (edits.empty()) return;
  if (!in_programme()) return;
  auto dir = queue_dir(app);
  if (!dir) return;
  std::lock_guard lock(queue_lock());
  const std::uint64_t now = now_ms();
  // Held at 0, since an unsigned difference below zero would wrap to a huge cutoff and exclude the
  // samples.
  const std::uint64_t cutoff = now > kEditWindowMs ? now - kEditWindowMs : 0;
  std::optional<std::string> best_id;
  std::optional<ImproveSample> best;
  for (const auto& id : json_ids(list_names(*dir))) {
    auto s = load_current(*dir, id, now);
    if (!s || s->created_at < cutoff) continue;
    const json::Value* p = s->body.find("pasted_text");
    if (!p || !p->as_string() || *p->as_string() != pasted) continue;
    // On equal times the later one in name order wins.
    if (!best || s->created_at >= best->created_at) {
      best = std::move(s);
      best_id = id;
    }
  }
  if (!best) return;
  // Replaces edits stored earlier instead of adding to them. Only the JSON file is rewritten; the
  // audio stays as it is.
  best->edits = pairs_within_limits(edits, kMaxEdits);
  auto text = ImproveSample::to_json(*best);
  if (!text) return;
  (void)utils::write_file_atomically(json_path(*dir, *best_id), *text);
}

// ---- The queue -------------------------------------------------------------------

std::optional<std::string> queue_entry_name(const fs::path& entry) {
  constexpr std::string_view kEnding = ".json";
  std::string name = utils::to_valid_utf8(entry.filename().native());
  // "abc.json" gives "abc" and "abc.flac" gives nothing. The result is just a name, which json_ids
  // still tests with is_sample_id.
  if (name.size() <= 4 || !name.ends_with(kEnding)) return std::nullopt;
  name.resize(name.size() - kEnding.size());
  return name;
}

// The record goes first: an interruption then leaves audio without a record, which the sweep
// clears. A file that is already gone is no error.
void remove_sample(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  fs::remove(json_path(dir, id), ec);
  fs::remove(flac_path(dir, id), ec);
}

// Deletes as well as lists. It drops samples that are unreadable, lack audio or are too old, then
// stray files, then the oldest samples over the size limit, and returns what is left and at least
// `min_age_ms` old, oldest first.
std::vector<std::string> list_ready_samples(const fs::path& dir, std::uint64_t now, std::uint64_t min_age_ms) {
  std::lock_guard lock(queue_lock());
  struct Kept {
    std::string id;
    std::uint64_t created_at;
    std::uint64_t size;
  };
  std::vector<Kept> kept;
  for (const auto& id : json_ids(list_names(dir))) {
    const auto size = flac_size(dir, id);
    auto s = load_current(dir, id, now);
    const std::uint64_t age = s && now > s->created_at ? now - s->created_at : 0;
    // Age is also 0 when the record did not load, so the record is tested on its own.
    if (s && size && age <= kMaxAgeMs) {
      kept.push_back({id, s->created_at, *size});
    } else {
      remove_sample(dir, id);
    }
  }
  // Audio without its sample, and anything that is not a sample's file.
  const auto names = list_names(dir);
  for (const auto& n : names) {
    // 32 characters of id and 5 of ending make 37.
    const bool sample_file = n.size() == 37 && is_sample_id(std::string_view(n).substr(0, 32)) &&
                             (n.ends_with(".json") || n.ends_with(".flac"));
    bool orphan = false;
    if (sample_file && n.ends_with(".flac")) {
      std::error_code ec;
      // queue_stream holds the lock across both writes, so audio seen here without a record is not
      // a sample still being queued.
      orphan = !fs::exists(fs::symlink_status(dir / (n.substr(0, 32) + ".json"), ec));
    }
    if (sample_file && !orphan) continue;
    std::error_code ec;
    const auto st = fs::symlink_status(dir / n, ec);
    // Directories stay. For a link, the link itself is removed and not its target.
    if (!ec && !fs::is_directory(st)) fs::remove(dir / n, ec);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.created_at < b.created_at; });
  std::uint64_t total = 0;
  for (const auto& k : kept) total += k.size;
  std::size_t first = 0;
  // Counts the audio only. If the limit were 100, sizes 60, 30 and 40 from oldest to newest would
  // total 130; dropping the 60 leaves 70 and ends the loop.
  while (total > kMaxQueueBytes && first < kept.size()) {
    remove_sample(dir, kept[first].id);
    total -= kept[first].size;
    ++first;
  }
  std::vector<std::string> ready;
  for (std::size_t i = first; i < kept.size(); ++i) {
    const std::uint64_t age = now > kept[i].created_at ? now - kept[i].created_at : 0;
    // A younger sample stays in the folder for a later call.
    if (age >= min_age_ms) ready.push_back(kept[i].id);
  }
  return ready;
}

void drop_queue() {
  auto app = quib_cloud::app();
  if (!app) return;
  auto dir = queue_dir(*app);
  if (!dir) return;
  std::lock_guard lock(queue_lock());
  std::error_code ec;
  const auto st = fs::symlink_status(*dir, ec);
  // With no folder there is nothing to remove, and no log line claims a removal.
  if (ec || !fs::exists(st)) return;
  fs::remove_all(*dir, ec);
  if (ec) {
    log::warn(kLogTarget, "Improvement program: couldn't remove the queue: {}", ec.message());
  } else {
    log::info(kLogTarget, "Improvement program: removed samples not yet uploaded");
  }
}

// ---- Idleness --------------------------------------------------------------------

bool user_is_idle(const platform::shell::AppHandle& app) {
  // Idle needs three things: no recording in progress, no dictation for kIdleMs, and no input for
  // as long. When the input times are unknown, the user counts as active.
  if (auto recorder = app.try_state<managers::audio::AudioRecordingManager>(); recorder && recorder->is_recording())
    return false;
  const std::uint64_t now = now_ms();
  const std::uint64_t last = g_last_dictation.load();
  // A clock set back behind the last dictation gives 0 here, which counts as active.
  if ((now > last ? now - last : 0) < kIdleMs) return false;
  const auto input = platform::system::last_input_times();
  if (!input) return false;
  // The 32-bit difference stays right when the tick counter wraps: a last input at 4294967000 and
  // a present tick of 1000 give 1296.
  return static_cast<std::uint32_t>(input->tick_now - input->last_input_tick) >= kIdleMs;
}

}  // namespace velto::improve
