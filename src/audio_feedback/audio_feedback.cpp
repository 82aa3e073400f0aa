/*
 * Plays the dictation cues: picks a WAV file by theme, decodes it whole into float samples, scales
 * them by the volume setting and gives them to an output device. play_sound_file does that work on
 * its calling thread, and the blocking calls and the queue's worker all go through it. The
 * environment is a process-wide record behind a mutex, and each use takes a completed copy, so
 * replacing it affects later sounds and not the one playing. A queued sound has its file chosen
 * when it is asked for, but its volume and device when its turn comes.
 */
#include "audio_feedback/audio_feedback.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "audio_toolkit/audio/wav.hpp"
#include "data_folder/data_folder.hpp"
#include "logging/log.hpp"
#include "portable/resources.hpp"
#include "portable/portable.hpp"
#include "settings/settings.hpp"
#include "utils/work_queue.hpp"

namespace velto::audio_feedback {

namespace {

// Guards g_env. It is held while the record is copied or replaced, not while a path is resolved or
// a sound plays.
std::mutex g_env_mu;
FeedbackEnvironment g_env;

// Fills the gaps in the copy, not in g_env, so the stored record keeps showing which members were
// left empty and the defaults are looked up anew on each call.
FeedbackEnvironment environment() {
  std::lock_guard lk(g_env_mu);
  FeedbackEnvironment e = g_env;
  if (!e.output) e.output = platform::audio_out::system();
  if (!e.clock) e.clock = utils::real_clock_ptr();
  if (!e.resolve_resource) e.resolve_resource = portable::resolve_resource;
  if (!e.app_data_path)
    e.app_data_path = [](const platform::shell::AppHandle& app, std::string_view name) {
      return portable::app_data_path(app, name);
    };
  return e;
}

struct DecodedSound {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Loads the whole sound before anything is played; a read error partway discards what was decoded
// so far.
std::expected<DecodedSound, std::string> decode_wav(const std::filesystem::path& path) {
  auto reader = audio_toolkit::wav::WavReader::open(path.string());
  if (!reader) return std::unexpected(reader.error().message);
  DecodedSound out;
  out.sample_rate = reader->spec().sample_rate;
  out.channels = reader->spec().channels;
  // Room for what the file really holds, not what its header claims.
  out.samples.reserve(reader->len_on_disk());
  std::vector<std::int16_t> block(16384);
  for (;;) {
    auto got = reader->read_i16(block);
    if (!got) return std::unexpected(got.error().message);
    if (*got == 0) break;
    // `*got` counts samples across all channels, so the interleaving is kept. Dividing by 32768
    // maps -32768 to -1.0 and 32767 to just under 1.0.
    for (std::size_t i = 0; i < *got; ++i) out.samples.push_back(static_cast<float>(block[i]) / 32768.0f);
  }
  return out;
}

void log_failure(const std::filesystem::path& path, const std::string& error) {
  log::error(kLogTarget, "Failed to play sound '{}': {}", path.string(), error);
}

// The one thread that plays the dictation sounds, one after another in the
// order asked. It lives as long as the process: a sound may still be playing
// while the program exits.
utils::WorkQueue& sound_queue() {
  // The pointer is never deleted, so no destructor runs for the queue at exit. The single worker
  // is what keeps the sounds in order.
  static auto* queue = new utils::WorkQueue(utils::WorkQueue::Options{
      .name = "feedback-sound", .workers = 1, .capacity = kQueuedSounds,
      .overflow = utils::WorkQueue::Overflow::DropOldest, .clock = nullptr});
  return *queue;
}

}  // namespace

void set_environment(FeedbackEnvironment env) {
  std::lock_guard lk(g_env_mu);
  g_env = std::move(env);
}

// Builds the path without testing that the file exists; a missing file shows up later as a decode
// error. When the lookup itself fails, its error text is dropped and the callers here skip the
// sound silently.
std::optional<std::filesystem::path> resolve_sound_path(const platform::shell::AppHandle& app, SoundTheme theme,
                                                        SoundType type) {
  const auto env = environment();
  if (theme == SoundTheme::Custom) {
    auto p = env.app_data_path(app, type == SoundType::Start ? data_folder::kCustomStartSound
                                                                  : data_folder::kCustomStopSound);
    if (!p) return std::nullopt;
    return *p;
  }
  const std::string_view name = json::wire_name(theme);
  auto p = env.resolve_resource(type == SoundType::Start ? fmt::format("resources/{}_start.wav", name)
                                                         : fmt::format("resources/{}_stop.wav", name));
  if (!p) return std::nullopt;
  return std::filesystem::path(*p);
}

std::expected<void, std::string> play_sound_file(const platform::shell::AppHandle&,
                                                 const std::filesystem::path& path) {
  const auto env = environment();
  const auto s = settings::get_settings();
  const float volume = s.audio_feedback_volume;
  const auto wanted = s.selected_output_device;

  // Stays empty for both "use the default" cases: no device chosen, and a chosen name that is not
  // in the list. Failing to list the devices is an error, not a reason to fall back.
  std::optional<std::string> device_id;
  if (!wanted || *wanted == "Default") {
    log::debug(kLogTarget, "Using default device");
  } else {
    auto devices = env.output->devices();
    if (!devices) return std::unexpected(devices.error());
    for (const auto& d : *devices) {
      // The first match wins if two devices share a name.
      if (d.name == *wanted) {
        device_id = d.id;
        break;
      }
    }
    if (!device_id) log::warn(kLogTarget, "Device '{}' not found, using default device", *wanted);
  }
  if (!device_id) {
    auto def = env.output->default_device();
    if (!def) return std::unexpected(def.error());
    device_id = std::move(*def);
  }

  auto sound = decode_wav(path);
  if (!sound) return std::unexpected(sound.error());
  // Both values are divisors in the length calculation below.
  if (sound->channels == 0 || sound->sample_rate == 0) return std::unexpected("the sound has no audio format");
  for (auto& x : sound->samples) x *= volume;

  // Samples divided by channels gives frames: 48000 stereo samples are 24000 frames, which at
  // 48000 Hz last 500,000,000 ns.
  const auto length = std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<double>(sound->samples.size() / sound->channels) * 1e9 / sound->sample_rate));
  const auto t0 = env.clock->now();
  if (auto r = env.output->play(device_id, sound->samples, sound->sample_rate, sound->channels); !r)
    return std::unexpected(r.error());
  // The call holds its thread for the sound's whole length, whatever the
  // output's own buffering.
  const auto played = env.clock->now() - t0;
  // If the output returns after 0.2 s of a 0.5 s sound, the remaining 0.3 s are slept here.
  // Without this, the next queued sound could start over the tail of this one.
  if (played < length) env.clock->sleep_for(length - played);
  return {};
}

void play_feedback_sound_blocking(const platform::shell::AppHandle& app, SoundType type) {
  const auto s = settings::get_settings();
  if (!s.audio_feedback) return;
  auto path = resolve_sound_path(app, s.sound_theme, type);
  if (!path) return;
  if (auto r = play_sound_file(app, *path); !r) log_failure(*path, r.error());
}

void play_feedback_sound(const platform::shell::AppHandle& app, SoundType type) {
  const auto s = settings::get_settings();
  if (!s.audio_feedback) return;
  auto path = resolve_sound_path(app, s.sound_theme, type);
  if (!path) return;
  // The job owns copies of the handle and the path, because the caller's references may be gone by
  // the time the worker runs it.
  const auto posted = sound_queue().post([app, p = *path] {
    if (auto r = play_sound_file(app, p); !r) log_failure(p, r.error());
  });
  // DroppedOldest still means that this sound was queued; an earlier one made room for it. Only a
  // refused post is logged as a failure of this sound.
  if (posted == utils::WorkQueue::Posted::DroppedOldest)
    log::warn(kLogTarget, "Too many feedback sounds waiting; the oldest one is skipped");
  else if (!utils::WorkQueue::accepted(posted))
    log_failure(*path, "the sound player is not running");
}

// Runs on the calling thread and not through the queue, so the caller waits for the full length
// and the sound may overlap a queued one.
void play_test_sound(const platform::shell::AppHandle& app, SoundType type) {
  const auto s = settings::get_settings();
  auto path = resolve_sound_path(app, s.sound_theme, type);
  if (!path) return;
  if (auto r = play_sound_file(app, *path); !r) log_failure(*path, r.error());
}

}  // namespace velto::audio_feedback
