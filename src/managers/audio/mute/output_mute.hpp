#pragma once
// Muting the default output while the user dictates.
//
// OutputMuteControl is what muting needs of the system: the identity and
// mute state of the current default output, and setting the mute of one
// output. AudioOutputMute implements it over platform/audio_out (PulseAudio
// sinks).
//
// MuteController keeps the recording manager's `MuteState` and does the
// muting and its removal:
//   - apply_mute: with the setting on and the stream open, and muting not yet
//     applied, it reads the default output's state and mutes that output.
//     When the state cannot be read, nothing is muted (so nothing can be left
//     muted that was not muted by us).
//   - remove_mute / remove_mute_silently: unless the output was muted before,
//     unmutes the very output that was muted, even when the default output
//     changed meanwhile.
// Nothing here reports an error; failures of the system calls are ignored.
// The caller holds its `stream_open` lock around apply_mute (lock order:
// stream_open, then the controller's own lock); the system calls are made
// under the controller's lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_out/audio_out.hpp"

namespace velto::managers::audio {

inline constexpr std::string_view kAudioLogTarget = "velto_app_lib::managers::audio";

struct OutputMuteState {
  std::string output;  // the output's id
  bool muted = false;
};

class OutputMuteControl {
 public:
  virtual ~OutputMuteControl() = default;
  // The default output and its mute state; absent when any step fails.
  virtual std::optional<OutputMuteState> read_default() = 0;
  // Sets the mute of one output; failures are ignored.
  virtual void set_muted(const std::string& output, bool muted) = 0;
};

class AudioOutputMute final : public OutputMuteControl {
 public:
  explicit AudioOutputMute(std::shared_ptr<platform::audio_out::AudioOutput> output) : output_(std::move(output)) {}
  std::optional<OutputMuteState> read_default() override;
  void set_muted(const std::string& output, bool muted) override;

 private:
  std::shared_ptr<platform::audio_out::AudioOutput> output_;
};

// Sets the mute of the current default output; failures are ignored.
void set_default_output_muted(OutputMuteControl& control, bool muted);

struct MuteState {
  bool applied = false;
  std::optional<bool> prev_muted;
  std::optional<std::string> output;  // the output that was muted
};

class MuteController {
 public:
  explicit MuteController(std::shared_ptr<OutputMuteControl> control) : control_(std::move(control)) {}

  // `mute_while_recording` is the setting as read just before; the caller
  // holds its stream_open lock and passes whether the stream is open.
  void apply_mute(bool mute_while_recording, bool stream_open);
  // Undoes an applied muting and logs it.
  void remove_mute();
  // The same without the log record (stream open and close).
  void remove_mute_silently();

  MuteState state() const;

 private:
  bool remove_locked();
  std::shared_ptr<OutputMuteControl> control_;
  mutable std::mutex mu_;
  MuteState state_;
};

// "Some(true)", "Some(false)" or "None".
std::string optional_bool_text(const std::optional<bool>& v);

}  // namespace velto::managers::audio
