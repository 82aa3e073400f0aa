#pragma once
// The stream's two callbacks and the ring writers.
//
// The data callback runs on the platform's capture thread for every block:
// it dispatches on the block's sample format to a writer that converts each
// sample to float, keeps all channels, their mean or one channel, writes the
// whole frames that fit straight into the ring and counts the rest as
// dropped. It never blocks, locks or allocates. It also counts callbacks for
// the watchdog and answers the delivery thread's pause request.
//
// The error callback counts overruns (once audio has flowed), ignores a
// refused real-time priority and forwards every other stream error to the
// device thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velto-recorder/backend/backend.hpp"
#include "velto-recorder/capture/records.hpp"
#include "velto-recorder/capture/ring.hpp"

namespace velto::recorder::transport {

// One writer per sample format (the block's samples, their count, the
// device channel count n >= 1).
void write_samples(const InputSamples& block, std::uint16_t device_channels, ChannelMode mode,
                   RingProducer& ring, EngineShared& shared) noexcept;

class EngineDataCallback final : public DataCallback {
 public:
  EngineDataCallback(ChannelMode mode, RingProducer ring, std::shared_ptr<EngineShared> shared,
                     std::uint16_t device_channels)
      : mode_(mode), ring_(std::move(ring)), shared_(std::move(shared)), channels_(device_channels) {}
  void run(const InputSamples& block) noexcept override {
    write_samples(block, channels_, mode_, ring_, *shared_);
  }

 private:
  ChannelMode mode_;
  RingProducer ring_;
  std::shared_ptr<EngineShared> shared_;
  std::uint16_t channels_;
};

class EngineErrorCallback final : public ErrorCallback {
 public:
  EngineErrorCallback(Channel<DeviceCommand>::Sender commands, std::shared_ptr<EngineShared> shared)
      : commands_(std::move(commands)), shared_(std::move(shared)) {}
  void run(CaptureBackendError error) noexcept override;

 private:
  Channel<DeviceCommand>::Sender commands_;
  std::shared_ptr<EngineShared> shared_;
};

}  // namespace velto::recorder::transport
