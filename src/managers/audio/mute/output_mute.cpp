/*
 * Mutes an output and later puts it back as it was. Applying records the output's id and earlier
 * mute state in state_ under mu_, and removal acts on that record instead of asking for the
 * default output again. The applied flag pairs the two, so a repeated apply or remove changes
 * nothing.
 */
#include "managers/audio/mute/output_mute.hpp"

#include "logging/log.hpp"

namespace velto::managers::audio {

std::optional<OutputMuteState> AudioOutputMute::read_default() {
  auto id = output_->default_device();
  if (!id) return std::nullopt;
  auto muted = output_->muted(*id);
  if (!muted) return std::nullopt;
  return OutputMuteState{*id, *muted};
}

void AudioOutputMute::set_muted(const std::string& output, bool muted) { (void)output_->set_muted(output, muted); }

void set_default_output_muted(OutputMuteControl& control, bool muted) {
  if (auto d = control.read_default()) control.set_muted(d->output, muted);
}

std::string optional_bool_text(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

void MuteController::apply_mute(bool mute_while_recording, bool stream_open) {
  if (!mute_while_recording) return;
  std::lock_guard lk(mu_);
  // A second reading while applied would find our own mute, store prev_muted as true, and make the
  // removal leave the output muted.
  if (state_.applied || !stream_open) return;
  auto current = control_->read_default();
  if (!current) {
    // Without the state we could not put it back as it was: leave it alone.
    log::debug(kAudioLogTarget, "Mute not applied (the output's mute state could not be read)");
    return;
  }
  state_.prev_muted = current->muted;
  state_.output = current->output;
  control_->set_muted(current->output, true);
  state_.applied = true;
  log::debug(kAudioLogTarget, "Mute applied (prev_muted={})", optional_bool_text(state_.prev_muted));
}

// The caller holds mu_. False means there was nothing to undo, which keeps remove_mute from
// logging.
bool MuteController::remove_locked() {
  if (!state_.applied) return false;
  // With prev_muted true the output stays muted; with false it is unmuted. The record itself is
  // kept for the log line.
  if (!(state_.prev_muted && *state_.prev_muted) && state_.output) control_->set_muted(*state_.output, false);
  state_.applied = false;
  return true;
}

void MuteController::remove_mute() {
  std::lock_guard lk(mu_);
  if (remove_locked())
    log::debug(kAudioLogTarget, "Mute removed (restored prev_muted={})", optional_bool_text(state_.prev_muted));
}

void MuteController::remove_mute_silently() {
  std::lock_guard lk(mu_);
  remove_locked();
}

MuteState MuteController::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace velto::managers::audio
