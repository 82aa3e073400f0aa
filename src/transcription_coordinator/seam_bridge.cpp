/*
 * Turns each input arriving at the seam into one coordinator message: the connected callback
 * converts the fields, wraps them as kind Input and sends them to the target it holds.
 */
#include "transcription_coordinator/seam_bridge.hpp"

namespace velto::transcription_coordinator {

BindingInput from_forwarded(const coordinator::Input& in) {
  BindingInput out;
  out.binding_id = in.binding_id;
  out.shortcut = in.shortcut;
  out.pressed = in.pressed;
  out.skip_debounce = in.instant;
  out.hold_threshold = std::chrono::milliseconds(in.hold_threshold_ms);
  out.at = in.stamped;
  // There is no default case, so a mode outside these three would leave `activation` as
  // BindingInput initialises it.
  switch (in.mode) {
    case coordinator::ActivationMode::Toggle: out.activation = Activation::Toggle; break;
    case coordinator::ActivationMode::PushToTalk: out.activation = Activation::PushToTalk; break;
    case coordinator::ActivationMode::HoldOrToggle: out.activation = Activation::HoldOrToggle; break;
  }
  return out;
}

void connect_seam(coordinator::TranscriptionCoordinator& seam, TranscriptionCoordinator target) {
  seam.connect([target = std::move(target)](coordinator::Input in) {
    CoordinatorMessage m;
    m.kind = CoordinatorMessage::Kind::Input;
    m.input = from_forwarded(in);
    target.send(std::move(m));
  });
}

}  // namespace velto::transcription_coordinator
