/*
 * Converts captured blocks to float, writes them into the ring, and sorts stream errors by kind.
 * The block's format tag picks one instance of a shared template, so the format is decided once
 * per block rather than once per sample; a tag beyond the table drops the block uncounted. Samples
 * are committed to the ring before a pause is acknowledged, so a thread that sees the
 * acknowledgement also sees the last samples written. Errors take a separate path: they become a
 * counter, nothing at all, or a command.
 */
#include "velto-recorder/capture/transport.hpp"

#include <algorithm>

namespace velto::recorder::transport {

namespace {

// Sample conversions: integer offsets in integer arithmetic, then the value
// as float times a power of two.
constexpr float k7 = 1.0f / 128.0f;
constexpr float k15 = 1.0f / 32768.0f;
constexpr float k23 = 1.0f / 8388608.0f;
constexpr float k31 = 1.0f / 2147483648.0f;
constexpr float k63 = 1.0f / 9223372036854775808.0f;

// Subtracting the midpoint modulo 256 and rereading the byte as signed centres the value: 0
// becomes -128 and gives -1.0, 128 gives 0.0, 255 gives 127/128.
struct ConvU8 {
  using T = std::uint8_t;
  float operator()(T x) const { return static_cast<float>(static_cast<std::int8_t>(static_cast<std::uint8_t>(x - 128u))) * k7; }
};
struct ConvI8 {
  using T = std::int8_t;
  float operator()(T x) const { return static_cast<float>(x) * k7; }
};
struct ConvU16 {
  using T = std::uint16_t;
  float operator()(T x) const { return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(x - 32768u))) * k15; }
};
struct ConvI16 {
  using T = std::int16_t;
  float operator()(T x) const { return static_cast<float>(x) * k15; }
};
// Expects the value in the low 24 bits. An x of 0 wraps below zero and reads back as -8388608,
// giving -1.0.
struct ConvU24 {
  using T = std::uint32_t;
  float operator()(T x) const { return static_cast<float>(static_cast<std::int32_t>(x - 8388608u)) * k23; }
};
struct ConvI24 {
  using T = std::int32_t;
  float operator()(T x) const { return static_cast<float>(x) * k23; }
};
struct ConvU32 {
  using T = std::uint32_t;
  float operator()(T x) const { return static_cast<float>(static_cast<std::int32_t>(x - 2147483648u)) * k31; }
};
// A float holds 24 significant bits, so large values round: 2147483647 becomes 2147483648.0f and
// the result is exactly 1.0.
struct ConvI32 {
  using T = std::int32_t;
  float operator()(T x) const { return static_cast<float>(x) * k31; }
};
struct ConvU64 {
  using T = std::uint64_t;
  float operator()(T x) const {
    return static_cast<float>(static_cast<std::int64_t>(x - 9223372036854775808ull)) * k63;
  }
};
struct ConvI64 {
  using T = std::int64_t;
  float operator()(T x) const { return static_cast<float>(x) * k63; }
};
struct ConvF32 {
  using T = float;
  float operator()(T x) const { return x; }
};
struct ConvF64 {
  using T = double;
  float operator()(T x) const { return static_cast<float>(x); }
};

template <class Conv>
void write_typed(const void* data, std::size_t count, std::uint16_t n, ChannelMode mode, RingProducer& ring,
                 EngineShared& shared) noexcept {
  using T = typename Conv::T;
  const Conv conv;
  const T* x = static_cast<const T*>(data);
  if (n == 0) return;
  const std::size_t frames = count / n;
  // Counted before the pause check, so the callback count keeps rising while a pause holds back
  // the samples.
  if (count >= n) shared.callbacks.fetch_add(1, std::memory_order_relaxed);
  if (shared.pause_requested.load(std::memory_order_acquire) &&
      shared.pause_acknowledged.load(std::memory_order_acquire))
    return;
  const std::size_t h = mode.kind == ChannelMode::Kind::All ? n : 1;
  // Only whole frames are taken, so channels can't shift against each other. With 1000 free
  // samples, stereo in All mode has room for 500 frames; a block of 512 then drops 12.
  const std::size_t k = std::min(ring.free_samples() / h, frames);
  float* slots = ring.slots();
  const std::size_t cap = ring.capacity();
  std::size_t pos = ring.write_slot();
  switch (mode.kind) {
    case ChannelMode::Kind::All:
      for (std::size_t i = 0; i < k * n; ++i) {
        slots[pos] = conv(x[i]);
        if (++pos == cap) pos = 0;
      }
      break;
    case ChannelMode::Kind::Average: {
      const float div = static_cast<float>(n);
      for (std::size_t f = 0; f < k; ++f) {
        const T* fr = x + f * n;
        // Negative zero is the exact identity of float addition: a frame made up of -0.0 samples
        // keeps its sign, which a +0.0 start would lose.
        float sum = -0.0f;
        for (std::uint16_t c = 0; c < n; ++c) sum += conv(fr[c]);
        slots[pos] = sum / div;
        if (++pos == cap) pos = 0;
      }
      break;
    }
    case ChannelMode::Kind::Single: {
      const std::size_t c = mode.index < n ? mode.index : 0;
      for (std::size_t f = 0; f < k; ++f) {
        slots[pos] = conv(x[f * n + c]);
        if (++pos == cap) pos = 0;
      }
      break;
    }
  }
  ring.commit(k * h);
  if (k < frames) shared.dropped_frames.fetch_add(frames - k, std::memory_order_relaxed);
  // The flag is read again here, so a request that arrived during this block is acknowledged at
  // its end; later blocks then return early.
  if (shared.pause_requested.load(std::memory_order_acquire))
    shared.pause_acknowledged.store(true, std::memory_order_release);
}

using Writer = void (*)(const void*, std::size_t, std::uint16_t, ChannelMode, RingProducer&, EngineShared&) noexcept;
// Indexed by the format's tag.
constexpr Writer kWriters[] = {
    &write_typed<ConvU8>,  &write_typed<ConvI8>,  &write_typed<ConvU16>, &write_typed<ConvI16>,
    &write_typed<ConvU24>, &write_typed<ConvI24>, &write_typed<ConvU32>, &write_typed<ConvI32>,
    &write_typed<ConvU64>, &write_typed<ConvI64>, &write_typed<ConvF32>, &write_typed<ConvF64>,
};

}  // namespace

void write_samples(const InputSamples& block, std::uint16_t device_channels, ChannelMode mode, RingProducer& ring,
                   EngineShared& shared) noexcept {
  const auto tag = static_cast<std::size_t>(block.format);
  if (tag >= std::size(kWriters)) return;
  kWriters[tag](block.data, block.count, device_channels, mode, ring, shared);
}

void EngineErrorCallback::run(CaptureBackendError error) noexcept {
  switch (error.kind) {
    case CaptureBackendErrorKind::Xrun:
      if (shared_->callbacks.load(std::memory_order_relaxed) != 0)
        shared_->xruns.fetch_add(1, std::memory_order_relaxed);
      return;
    case CaptureBackendErrorKind::RealtimeDenied:
      return;
    default:
      // run is noexcept, so an exception leaving it would end the process.
      try {
        (void)commands_.send(DeviceCommand{DeviceCommand::StreamError{std::move(error)}});
      } catch (...) {
        // Out of memory on the error path: the watchdog still sees the stall.
      }
  }
}

}  // namespace velto::recorder::transport
