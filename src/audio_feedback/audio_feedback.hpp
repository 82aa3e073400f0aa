#pragma once
// Feedback sounds: the short sounds that mark the start and the end of a
// dictation, and the settings page's test sound.
//
// Each sound is a WAV file picked by the sound theme and the kind of sound:
//   marimba, pop: "resources/{theme}_start.wav" / "resources/{theme}_stop.wav"
//                 beside the executable;
//   custom:       "custom_start.wav" / "custom_stop.wav" in the application
//                 data folder (the portable data folder in portable mode).
// Every sound reads the settings again, plays on the output device named by
// `selected_output_device` (unset or "Default": the system default; a name
// no device has: the default, with a warning) at `audio_feedback_volume`,
// and returns only when the sound's length has passed (on the module's
// clock). play_feedback_sound returns at once and hands the sound to one
// player thread shared by all of them: sounds play in the order asked, and
// while one plays at most kQueuedSounds wait; past that the oldest waiting
// sound is skipped (with a warning), so a burst cannot pile up threads.
// Failures are only logged ("Failed to play sound '{}': {}").
//
// Log target: "velto_app_lib::audio_feedback".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/wire_enums.hpp"
#include "platform/audio_out/audio_out.hpp"
#include "platform/shell/shell.hpp"
#include "utils/clock.hpp"

namespace velto::audio_feedback {

inline constexpr std::string_view kLogTarget = "velto_app_lib::audio_feedback";
// Sounds of play_feedback_sound that may wait while another one plays.
inline constexpr std::size_t kQueuedSounds = 4;

enum class SoundType { Start, Stop };

// What the module uses of the rest of the program; any member left empty
// takes its production default.
struct FeedbackEnvironment {
  std::shared_ptr<platform::audio_out::AudioOutput> output;  // platform::audio_out::system()
  std::shared_ptr<utils::Clock> clock;                       // the real clock
  // Relative resource path -> full path (beside the executable).
  std::function<std::expected<std::string, std::string>(const std::string&)> resolve_resource;
  // File name -> path in the application data folder (portable::app_data_path).
  std::function<std::expected<std::filesystem::path, std::string>(const platform::shell::AppHandle&,
                                                                  std::string_view)>
      app_data_path;
};

// Replaces the process-wide environment (start-up wiring, tests).
void set_environment(FeedbackEnvironment env);

std::optional<std::filesystem::path> resolve_sound_path(const platform::shell::AppHandle& app, SoundTheme theme,
                                                        SoundType type);
// Plays the file to the end on the calling thread.
std::expected<void, std::string> play_sound_file(const platform::shell::AppHandle& app,
                                                 const std::filesystem::path& path);
void play_feedback_sound_blocking(const platform::shell::AppHandle& app, SoundType type);
void play_feedback_sound(const platform::shell::AppHandle& app, SoundType type);
// Ignores the `audio_feedback` switch.
void play_test_sound(const platform::shell::AppHandle& app, SoundType type);

}  // namespace velto::audio_feedback
