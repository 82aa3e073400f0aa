#pragma once
// Connects the start-up module's input side (velto::coordinator's seam, where
// the shortcut handler and second-instance forwarding send) to the
// coordinator: every input then goes onto the coordinator's one channel on
// the sender's thread, with its send instant, in order with the cancels and
// "pipeline finished" notices sent there.

#include <memory>

#include "signal_handle/coordinator_seam.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace velto::transcription_coordinator {

// Converts one forwarded input.
BindingInput from_forwarded(const coordinator::Input& in);

// Connects the seam to `target`.
void connect_seam(coordinator::TranscriptionCoordinator& seam, TranscriptionCoordinator target);

}  // namespace velto::transcription_coordinator
