#include "transcription_coordinator/seam_bridge.hpp"

#include <pthread.h>

#include <thread>

#include "logging/log.hpp"

namespace velto::transcription_coordinator {

BindingInput from_forwarded(const coordinator::Input& in) {
  BindingInput out;
  out.binding_id = in.binding_id;
  out.shortcut = in.shortcut;
  out.pressed = in.pressed;
  out.skip_debounce = in.instant;
  out.hold_threshold = std::chrono::milliseconds(in.hold_threshold_ms);
  out.at = in.stamped;
  switch (in.mode) {
    case coordinator::ActivationMode::Toggle: out.activation = Activation::Toggle; break;
    case coordinator::ActivationMode::PushToTalk: out.activation = Activation::PushToTalk; break;
    case coordinator::ActivationMode::HoldOrToggle: out.activation = Activation::HoldOrToggle; break;
  }
  return out;
}

void start_seam_bridge(std::shared_ptr<coordinator::TranscriptionCoordinator> seam, TranscriptionCoordinator target) {
  std::thread([seam = std::move(seam), target = std::move(target)] {
    pthread_setname_np(pthread_self(), "coord-bridge");
    auto& clock = utils::real_clock();
    for (;;) {
      auto in = seam->channel().recv_for(clock, std::chrono::hours(1));
      if (!in) {
        if (seam->channel().closed()) break;
        continue;
      }
      CoordinatorMessage m;
      m.kind = CoordinatorMessage::Kind::Input;
      m.input = from_forwarded(*in);
      target.send(std::move(m));
    }
    log::debug(kLogTarget, "Forwarded input bridge ended");
  }).detach();
}

}  // namespace velto::transcription_coordinator
