#pragma once
// The delivery thread "velto-recorder-delivery": the capture ring's consumer.
//
// Between recordings it reads the ring and throws the audio away; during a
// recording it resamples to the output rate, cuts chunks of frames-per-chunk
// frames and hands them to the recording's sink. At stop it waits (at most
// the pause-acknowledgement bound) for the audio callback to acknowledge the
// pause, drains the ring, flushes the resampler, logs the recording's
// statistics and sends the StopReport. Ring polls are short real waits
// (10 ms while the ring is empty, 1 ms while waiting for the
// acknowledgement); the bound itself runs on the engine's clock.

#include <chrono>
#include <memory>

#include "velto-recorder/capture/channel.hpp"
#include "velto-recorder/capture/records.hpp"
#include "velto-recorder/capture/ring.hpp"
#include "velto-recorder/resample/capture_resampler.hpp"

namespace velto::recorder::delivery {

inline constexpr std::string_view kLogTarget = "velto_recorder::capture::delivery";

struct DeliveryInputs {
  Channel<DeliveryCommand>::Receiver commands;
  Channel<std::monostate>::Sender exit;  // never sends; disconnects at thread end
  CaptureResampler pipeline;
  Duration pause_ack_bound{};
  RingConsumer ring;
  std::uint16_t ring_channels = 1;
  std::uint32_t device_rate = 0;
  std::uint32_t output_rate = 0;
  std::shared_ptr<EngineShared> shared;
};

// The thread body; a failure escaping the loop is stored as Processing.
void delivery_thread_main(DeliveryInputs inputs);

}  // namespace velto::recorder::delivery
