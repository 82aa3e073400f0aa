#pragma once
// Moves the inputs that second-instance forwarding queues on the start-up
// module's input channel (velto::coordinator::InputChannel) onto the
// coordinator's own channel, keeping their send instants.
//
// One thread ("coord-bridge") blocks on that channel; it wakes only when an
// input arrives (its wait is re-armed every hour) and ends when the channel
// is closed.

#include <memory>

#include "signal_handle/coordinator_seam.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace velto::transcription_coordinator {

// Converts one forwarded input.
BindingInput from_forwarded(const coordinator::Input& in);

// Starts the bridge thread (detached).
void start_seam_bridge(std::shared_ptr<coordinator::TranscriptionCoordinator> seam, TranscriptionCoordinator target);

}  // namespace velto::transcription_coordinator
