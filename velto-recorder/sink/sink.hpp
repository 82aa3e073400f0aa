#pragma once
// The sink side of a recording: what the capture engine hands out.
//
// A RecordingSink is moved into the engine by Recorder::start and comes back
// in the StopReport. While the engine holds it, on_chunk is called on the
// engine's delivery thread, one chunk at a time, in capture order. A sink may
// throw from on_chunk; the engine catches it, ends the recording with the
// SinkPanicked outcome and keeps running.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::recorder {

// One block of output audio. `samples` is always channels x frames-per-chunk
// long; `frames` real frames are at its front (fewer only in the zero-padded
// last chunk of a recording).
struct AudioChunk {
  std::span<const float> samples;
  std::size_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

class RecordingSink {
 public:
  virtual ~RecordingSink();
  // Delivery thread only. May throw to end the recording.
  virtual void on_chunk(const AudioChunk& chunk) = 0;
};

}  // namespace velto::recorder
