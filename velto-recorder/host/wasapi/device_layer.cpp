/*
 * Wraps the platform's audio endpoints as devices with ids, names and default configurations, and
 * runs input streams on a thread of their own. Opening a stream negotiates the client first, then
 * registers a default-device watch if the device needs one, and starts the thread last, so setup
 * errors go back to the caller while later ones reach the error callback. The stream object and
 * its thread share a mutex-guarded command queue and an event that wakes the thread. Id and name
 * look up the current default device, whereas the data flow, default configuration and stream
 * opening use the endpoint stored in the device.
 */
#include "velto-recorder/host/wasapi/device_layer.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace velto::recorder::host::wasapi {

// The switch has no default case, so a compiler that checks switches over enumerations can point
// out a kind without a text. The last return covers values outside the enumeration.
std::string_view description(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case HostErrorKind::DeviceChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case HostErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case HostErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case HostErrorKind::InvalidInput:
      return "Invalid input or argument.";
    case HostErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case HostErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load.";
    case HostErrorKind::ResourceExhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case HostErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case HostErrorKind::UnsupportedConfig:
      return "The requested stream configuration is not supported by the device.";
    case HostErrorKind::UnsupportedOperation:
      return "The requested operation is not supported.";
    case HostErrorKind::Xrun:
      return "A buffer underrun or overrun occurred.";
    case HostErrorKind::BackendError:
      return "The audio backend returned an unclassified error.";
    case HostErrorKind::Other:
      return "An error occurred.";
  }
  return "An error occurred.";
}

HostErrorKind kind_for_hresult(pw::HRESULT hr) {
  // One unsigned comparison tests both ends of the range: a code below 0x88890001 wraps to a huge
  // index, and 0x88890026 gives 37, the last one accepted. Everything else, such as a general COM
  // error, becomes BackendError.
  const std::uint32_t index = static_cast<std::uint32_t>(hr) - 0x88890001u;
  if (index > 37) return HostErrorKind::BackendError;
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x88890001: case 0x88890002: case 0x88890003: case 0x88890005:
      return HostErrorKind::UnsupportedOperation;
    case 0x88890004: case 0x8889000F:
      return HostErrorKind::DeviceNotAvailable;
    case 0x8889000A:
      return HostErrorKind::DeviceBusy;
    case 0x88890010:
      return HostErrorKind::HostUnavailable;
    case 0x88890008: case 0x8889000E: case 0x88890012: case 0x88890016: case 0x88890019:
    case 0x88890020:
      return HostErrorKind::UnsupportedConfig;
    case 0x88890026:
      return HostErrorKind::StreamInvalidated;
    default:
      return HostErrorKind::BackendError;
  }
}

// An error without its own message falls back to the fixed text of its kind, which is why the
// capture loop can report some errors with std::nullopt.
std::string HostError::text() const { return message ? *message : std::string(description(kind)); }

HostError HostError::from_hresult(pw::HRESULT hr) {
  return HostError{kind_for_hresult(hr), pw::hresult_message(hr)};
}

HostError HostError::with_context(std::string_view context, pw::HRESULT hr) {
  return HostError{kind_for_hresult(hr), fmt::format("{}: {}", context, pw::hresult_message(hr))};
}

// The enumerator's value is used as the index with no range check, so the order of the names must
// follow the order of SampleType.
std::string_view sample_type_name(SampleType t) {
  static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64",
                                               "U8",  "U16", "U24", "U32", "U64",
                                               "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  return names[static_cast<std::size_t>(t)];
}

// This is the size in memory, not the precision: 24-bit samples count as 4 bytes because streams
// carry them in 32-bit containers.
std::size_t sample_bytes(SampleType t) {
  switch (t) {
    case SampleType::I8: case SampleType::U8: case SampleType::DsdU8: return 1;
    case SampleType::I16: case SampleType::U16: case SampleType::DsdU16: return 2;
    case SampleType::I24: case SampleType::U24: case SampleType::I32: case SampleType::U32:
    case SampleType::F32: case SampleType::DsdU32: return 4;
    case SampleType::I64: case SampleType::U64: case SampleType::F64: return 8;
  }
  return 4;
}

// ---- devices ---------------------------------------------------------------------

namespace {
// The endpoint a device stands for now: a default device follows the
// platform's current default of its flow.
std::expected<std::shared_ptr<pw::Endpoint>, HostError> resolve(const WasapiDevice& d) {
  // A device without an enumerator has no way to ask for the current default, so its stored
  // endpoint is used whatever its kind.
  if (d.kind() == WasapiDevice::Kind::Endpoint || !d.enumerator()) return d.endpoint();
  const auto flow = d.kind() == WasapiDevice::Kind::DefaultInput ? pw::DataFlow::Capture : pw::DataFlow::Render;
  auto e = d.enumerator()->default_endpoint(flow);
  if (!e || !*e) return std::unexpected(HostError{HostErrorKind::DeviceNotAvailable, "Default device not found"});
  return *e;
}
}  // namespace

std::expected<std::string, HostError> WasapiDevice::id() const {
  auto endpoint = resolve(*this);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto r = (*endpoint)->id();
  if (!r) return std::unexpected(HostError::from_hresult(r.error()));
  // Checked here so that callers can treat a returned id as text; malformed bytes turn into an
  // error rather than being passed on.
  if (!utils::is_valid_utf8(*r))
    return std::unexpected(HostError{HostErrorKind::BackendError,
                                     fmt::format("Failed to convert device ID to string: {}", "invalid UTF-8 sequence")});
  return *r;
}

std::expected<std::string, HostError> WasapiDevice::name() const {
  auto endpoint = resolve(*this);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto r = (*endpoint)->friendly_name();
  // An empty name counts as a failed lookup, so a successful result has at least one character.
  if (!r || r->empty()) return std::unexpected(HostError{HostErrorKind::DeviceNotAvailable, "Failed to retrieve device name"});
  return *r;
}

std::expected<pw::DataFlow, HostError> WasapiDevice::data_flow() const {
  auto r = endpoint_->data_flow();
  if (!r) return std::unexpected(HostError::from_hresult(r.error()));
  return *r;
}

// Maps a wave format to a sample type by tag, container width and valid bits. Widths of 24 and 64
// bits, and 32-bit integers, are accepted only with the extensible tag; a plain PCM tag covers
// just 8 and 16 bits. Combinations that match nothing leave the switch and end in
// UnsupportedConfig.
std::expected<SampleType, HostError> sample_type_of(const pw::WaveFormat& f) {
  using F = pw::WaveFormat;
  const bool pcm = f.format_tag == F::kTagPcm ||
                   (f.format_tag == F::kTagExtensible && f.sub_format == F::SubFormat::Pcm);
  const bool extensible = f.format_tag == F::kTagExtensible;
  if (f.format_tag == F::kTagFloat || (extensible && f.sub_format == F::SubFormat::IeeeFloat)) {
    if (f.bits_per_sample == 32) return SampleType::F32;
    if (f.bits_per_sample == 64) return SampleType::F64;
  } else if (pcm) {
    switch (f.bits_per_sample) {
      case 8: return SampleType::U8;
      case 16: return SampleType::I16;
      case 24: if (extensible) return SampleType::I24; break;
      // Here the container is 32 bits wide and the valid bits decide: 24 of them mean I24, any
      // other number is taken as I32.
      case 32: if (extensible) return f.valid_bits_per_sample == 24 ? SampleType::I24 : SampleType::I32; break;
      case 64: if (extensible) return SampleType::I64; break;
      default: break;
    }
  }
  return std::unexpected(
      HostError{HostErrorKind::UnsupportedConfig, "Device audio format could not be mapped to a supported format"});
}

// Converts a duration in 100 ns units to frames, rounded to the nearest. The factor 100 turns
// units into nanoseconds and the added half second's worth does the rounding: 100000 units (10 ms)
// at 48000 Hz give 480 frames. The clamp keeps negative or oversized results from wrapping in the
// cast.
std::uint32_t frames_of(std::int64_t duration, std::uint32_t rate) {
  const std::int64_t frames = (duration * static_cast<std::int64_t>(rate) * 100 + 500'000'000) / 1'000'000'000;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(frames, 0, UINT32_MAX));
}

// Describes the shared mix format of the stored endpoint. Failing to get the client, the format or
// a known sample type is an error, but missing buffer limits are not: the buffer range is then
// simply filled from the next source that answers.
std::expected<SupportedConfig, HostError> WasapiDevice::default_config() const {
  auto client = endpoint_->activate();
  if (!client)
    return std::unexpected(HostError{kind_for_hresult(client.error()),
                                     fmt::format("Failed to get audio client: {}", pw::hresult_message(client.error()))});
  auto format = (*client)->mix_format();
  if (!format) return std::unexpected(HostError::with_context("Failed to get mix format", format.error()));
  auto type = sample_type_of(*format);
  if (!type) return std::unexpected(type.error());
  SupportedConfig config{format->channels, format->samples_per_sec, *type, {}};
  if (auto limits = (*client)->buffer_size_limits(*format)) {
    config.buffer_range = {true, frames_of(limits->first, format->samples_per_sec),
                           frames_of(limits->second, format->samples_per_sec)};
  } else if (auto period = (*client)->device_period(); period && *period >= 1) {
    // With only the device period known, the range shrinks to a single size. If that query fails
    // too or returns less than 1, the range keeps its initial value.
    const std::uint32_t frames = frames_of(*period, format->samples_per_sec);
    config.buffer_range = {true, frames, frames};
  }
  return config;
}

std::expected<std::vector<WasapiDevice>, HostError> Host::devices() const {
  auto list = enumerator_->endpoints();
  if (!list) return std::unexpected(HostError::with_context("Failed to enumerate audio endpoints", list.error()));
  std::vector<WasapiDevice> out;
  out.reserve(list->size());
  for (auto& e : *list) out.emplace_back(e, WasapiDevice::Kind::Endpoint);
  return out;
}

std::optional<WasapiDevice> Host::default_input_device() const {
  auto e = enumerator_->default_endpoint(pw::DataFlow::Capture);
  if (!e) return std::nullopt;
  // The enumerator goes along with the device so that id and name can follow later changes of the
  // default, and so that a stream opened on it can register a watch.
  return WasapiDevice(*e, WasapiDevice::Kind::DefaultInput, enumerator_);
}

// ---- input streams ---------------------------------------------------------------

namespace {
// Play and Pause switch a running thread between its two states; Terminate ends its loop for good.
enum class StreamCommand : std::uint8_t { Play = 0, Pause = 1, Terminate = 2 };

// Everything the capture thread needs from a negotiated client. It is filled in by
// setup_capture_client and then moved into the thread's run state.
struct ClientSetup {
  std::shared_ptr<pw::AudioClient> client;
  std::shared_ptr<pw::CaptureClient> capture;
  std::shared_ptr<pw::AudioClock> clock;
  std::shared_ptr<pw::Event> event;
  std::uint32_t buffer_frames = 0;
  std::uint32_t period_frames = 0;
  std::size_t bytes_per_frame = 0;
  SampleType sample_type = SampleType::F32;
};

// Builds the format to request from the client, roughly the reverse of sample_type_of. Types
// without a case here, such as I8 or the DSD types, are refused before any device is touched.
std::expected<pw::WaveFormat, HostError> wave_format_for(SampleType t, const StreamSettings& s) {
  pw::WaveFormat f;
  f.channels = s.channels;
  f.samples_per_sec = s.sample_rate;
  switch (t) {
    case SampleType::I16: f.format_tag = pw::WaveFormat::kTagPcm; f.bits_per_sample = 16; break;
    case SampleType::U8: f.format_tag = pw::WaveFormat::kTagPcm; f.bits_per_sample = 8; break;
    case SampleType::I24:
      // Requests 24 valid bits in a 32-bit container. Such samples sit in the upper bits of each
      // word, so the capture loop shifts them down before delivery.
      f.format_tag = pw::WaveFormat::kTagExtensible; f.bits_per_sample = 32; f.valid_bits_per_sample = 24;
      break;
    case SampleType::I32: case SampleType::I64:
      f.format_tag = pw::WaveFormat::kTagExtensible;
      f.bits_per_sample = t == SampleType::I32 ? 32 : 64;
      f.valid_bits_per_sample = f.bits_per_sample;
      break;
    case SampleType::F32: case SampleType::F64:
      f.format_tag = pw::WaveFormat::kTagExtensible;
      f.bits_per_sample = t == SampleType::F32 ? 32 : 64;
      f.valid_bits_per_sample = f.bits_per_sample;
      f.sub_format = pw::WaveFormat::SubFormat::IeeeFloat;
      break;
    default:
      return std::unexpected(HostError{HostErrorKind::UnsupportedConfig,
                                       "Stream configuration could not be converted to a compatible format"});
  }
  // The extensible structure adds 22 bytes to the basic wave format, and this field has to
  // announce them.
  if (f.format_tag == pw::WaveFormat::kTagExtensible) f.cb_size = 22;
  // One frame holds a sample of each channel: stereo with 32-bit containers gives 2 * 4 = 8 bytes,
  // and 48000 Hz then gives 384000 bytes per second.
  f.block_align = static_cast<std::uint16_t>(s.channels * (f.bits_per_sample / 8));
  f.avg_bytes_per_sec = s.sample_rate * f.block_align;
  return f;
}

// Checks the settings, then activates and initializes the client. The order matters: the buffer
// size, capture service and clock can only be obtained from an initialized client. An early return
// drops the pointers gathered so far.
std::expected<ClientSetup, HostError> setup_capture_client(const WasapiDevice& device,
                                                           const StreamSettings& s, SampleType t) {
  if (s.channels == 0) return std::unexpected(HostError{HostErrorKind::InvalidInput, "channel count must be at least 1"});
  if (s.sample_rate == 0) return std::unexpected(HostError{HostErrorKind::InvalidInput, "sample rate must be at least 1 Hz"});
  if (s.buffer.fixed && s.buffer.frames == 0)
    return std::unexpected(HostError{HostErrorKind::InvalidInput, "buffer size must be greater than 0"});
  auto format = wave_format_for(t, s);
  if (!format) return std::unexpected(format.error());

  ClientSetup out;
  auto client = device.endpoint()->activate();
  if (!client) {
    auto e = HostError::from_hresult(client.error());
    return std::unexpected(HostError{e.kind, fmt::format("Failed to build audio client: {}", e.text())});
  }
  out.client = *client;
  // Converts frames to 100 ns units, rounded to the nearest: 480 frames at 48000 Hz give 100000,
  // and 512 frames give 106667. Zero leaves the size to the audio engine. The earlier check for a
  // sample rate of 0 protects this division.
  const std::int64_t duration =
      s.buffer.fixed ? static_cast<std::int64_t>((static_cast<std::uint64_t>(s.buffer.frames) * 10000000u +
                                                  s.sample_rate / 2) / s.sample_rate)
                     : 0;
  std::uint32_t flags = pw::kStreamFlagEventCallback;
  // Capturing from a playback endpoint works only in loopback mode. If the flow can't be
  // determined, the flag stays off and the endpoint is opened as an ordinary input.
  if (auto flow = device.data_flow(); flow && *flow == pw::DataFlow::Render) flags |= pw::kStreamFlagLoopback;
  if (auto hr = out.client->initialize(flags, duration, 0, *format); pw::failed(hr))
    return std::unexpected(HostError::with_context("Failed to initialize audio client", hr));
  auto buffer = out.client->buffer_size();
  if (!buffer) return std::unexpected(HostError::with_context("Failed to get buffer size", buffer.error()));
  out.buffer_frames = *buffer;
  auto period = out.client->device_period();
  // The whole buffer stands in as the period when the device doesn't report a positive one.
  out.period_frames = out.buffer_frames;
  if (period && *period > 0) {
    out.period_frames = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(*period) * s.sample_rate * 100 + 500000000) / 1000000000);
  }
  auto event = pw::Event::create();
  if (!event) return std::unexpected(HostError::with_context("Failed to create event", event.error()));
  out.event = *event;
  // A client initialized for event callbacks needs its event before it is started; the capture
  // loop starts it only on a Play command, long after this point.
  if (auto hr = out.client->set_event_handle(out.event); pw::failed(hr))
    return std::unexpected(HostError::with_context("Failed to set event handle", hr));
  auto capture = out.client->capture_client();
  if (!capture) return std::unexpected(HostError::with_context("Failed to get capture client", capture.error()));
  out.capture = *capture;
  auto clock = out.client->audio_clock();
  if (!clock) return std::unexpected(HostError::with_context("Failed to get audio clock", clock.error()));
  out.clock = *clock;
  // The value isn't kept, but a client that can't report its latency is rejected.
  auto latency = out.client->stream_latency();
  if (!latency) return std::unexpected(HostError::with_context("Failed to get stream latency", latency.error()));
  out.bytes_per_frame = format->block_align;
  out.sample_type = t;
  return out;
}

std::chrono::nanoseconds from_100ns(std::uint64_t units) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(units) * 100);
}
}  // namespace

// State used by both the stream object and its thread. The mutex guards the command queue and
// thread_alive; the events and the watch fields are set before the thread starts and stay
// unchanged, so they are read without it.
struct WasapiInputStream::Shared {
  std::mutex mu;
  std::deque<StreamCommand> commands;
  bool thread_alive = true;
  std::shared_ptr<pw::Event> command_event;
  // The default-device watch (default devices only).
  std::shared_ptr<pw::DeviceEnumerator> watch_enumerator;
  std::shared_ptr<pw::Event> watch_event;
  pw::DataFlow watch_flow = pw::DataFlow::Capture;
};

namespace {
// Owned by the capture thread alone once it runs, so the client and both callbacks are destroyed
// there and not on the thread that closes the stream.
struct RunState {
  ClientSetup setup;
  std::shared_ptr<WasapiInputStream::Shared> shared;
  std::unique_ptr<BlockCallback> data;
  std::unique_ptr<StreamErrorCallback> error;
};

// Handles waiting commands first, then sleeps until an event fires. Returning ends the stream: the
// thread then marks itself dead and later play or pause calls fail. Errors that end the loop are
// reported to the error callback first, while a discontinuity or a changed default device is
// reported and the loop goes on.
void run_capture_loop(RunState& st) {
  auto& s = st.setup;
  std::vector<std::int32_t> conversion;
  // One word per sample of a full buffer, allocated up front so that packets don't cause
  // allocations. A 480-frame stereo buffer with 8-byte frames needs 3840 / 4 = 960 words, plus
  // one.
  if (s.sample_type == SampleType::I24) conversion.resize(s.buffer_frames * s.bytes_per_frame / 4 + 1);
  bool playing = false;
  // The order gives the wait result its meaning: 0 is a command, 1 is audio, 2 is the
  // default-device watch. The third entry is null without a watch, and handle_count then leaves it
  // out.
  pw::Event* handles[3] = {st.shared->command_event.get(), s.event.get(), st.shared->watch_event.get()};
  const std::size_t handle_count = st.shared->watch_event ? 3 : 2;
  for (;;) {
    // Commands.
    for (;;) {
      StreamCommand cmd;
      {
        // The lock covers only the removal from the queue. Starting, stopping and the callbacks
        // run without it, so a callback may call play or pause without deadlocking.
        std::lock_guard lk(st.shared->mu);
        if (st.shared->commands.empty()) break;
        cmd = st.shared->commands.front();
        st.shared->commands.pop_front();
      }
      // Commands queued after this one are not run. The client isn't stopped explicitly; it is let
      // go with the run state.
      if (cmd == StreamCommand::Terminate) return;
      // The playing flag makes a repeated Play or Pause harmless, since starting a started client
      // would be an error that ends the stream.
      if (cmd == StreamCommand::Play && !playing) {
        if (auto hr = s.client->start(); pw::failed(hr)) {
          st.error->on_error(HostError::with_context("Failed to start audio client", hr));
          return;
        }
        playing = true;
      } else if (cmd == StreamCommand::Pause && playing) {
        if (auto hr = s.client->stop(); pw::failed(hr)) {
          st.error->on_error(HostError::with_context("Failed to stop audio client", hr));
          return;
        }
        playing = false;
      }
    }
    auto w = pw::wait_any(std::span<pw::Event* const>(handles, handle_count), std::chrono::milliseconds(1000));
    if (!w) {
      st.error->on_error(HostError{HostErrorKind::StreamInvalidated, "Failed to wait for audio event"});
      return;
    }
    if (*w >= 2) {
      // The default device of the watched flow changed or went away.
      const bool has_default = st.shared->watch_enumerator->default_endpoint(st.shared->watch_flow).has_value();
      // The lookup tells whether a replacement exists: if so, the stream needs rebuilding,
      // otherwise there is no device to turn to. The loop keeps running either way, and closing
      // the stream is left to its owner.
      st.error->on_error(HostError{has_default ? HostErrorKind::StreamInvalidated : HostErrorKind::DeviceNotAvailable,
                                   std::nullopt});
      continue;
    }
    // A command event needs no work here, because the next pass starts by draining the queue.
    if (*w != 1) continue;
    // Drain every ready packet.
    for (;;) {
      // One audio event can stand for several packets, so the loop reads until the size is 0;
      // otherwise a backlog would stay behind.
      auto size = s.capture->next_packet_size();
      if (!size) {
        st.error->on_error(HostError::from_hresult(size.error()));
        return;
      }
      if (*size == 0) break;
      std::uint64_t pos = 0, qpc = 0;
      if (auto hr = s.clock->position(pos, qpc); pw::failed(hr)) {
        st.error->on_error(HostError::with_context("Failed to get clock position", hr));
        return;
      }
      pw::CapturePacket p;
      if (auto hr = s.capture->get_buffer(p); pw::failed(hr)) {
        st.error->on_error(HostError::from_hresult(hr));
        return;
      }
      // A discontinuity flag on a packet at position 0 isn't reported, as no earlier samples exist
      // that could have been lost.
      if ((p.flags & pw::kBufferFlagDataDiscontinuity) && p.device_position != 0)
        st.error->on_error(HostError{HostErrorKind::Xrun, std::nullopt});
      const std::size_t bytes = static_cast<std::size_t>(p.frames) * s.bytes_per_frame;
      // The count covers samples of all channels, not frames: 480 stereo frames of 8 bytes are
      // 3840 bytes, or 960 samples of 4 bytes.
      SampleBlock block{p.data, bytes / sample_bytes(s.sample_type), s.sample_type};
      if (s.sample_type == SampleType::I24 && p.data) {
        // Bounded by the conversion buffer, so an unexpectedly large packet is cut short instead
        // of overrunning it.
        const std::size_t words = std::min(bytes / 4, conversion.size());
        std::memcpy(conversion.data(), p.data, words * 4);
        // The signed shift keeps the sign while moving the 24 valid bits down: 0x7FFFFF00 becomes
        // 8388607 and 0x80000000 becomes -8388608.
        for (std::size_t i = 0; i < words; ++i) conversion[i] >>= 8;
        block.data = conversion.data();
        block.samples = words;
      }
      // The callback must finish with the data before it returns: the packet is released right
      // after, and the conversion buffer is overwritten by the next one.
      st.data->on_block(block, BlockTiming{from_100ns(qpc), from_100ns(p.qpc_position)});
      if (auto hr = s.capture->release_buffer(p.frames); pw::failed(hr)) {
        st.error->on_error(HostError::with_context("Failed to release capture buffer", hr));
        return;
      }
    }
  }
}
}  // namespace

WasapiInputStream::WasapiInputStream(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

// Queues Terminate without looking at thread_alive, since a command left for a finished thread
// does no harm. It then wakes the thread and waits for it, so after a join neither callback can
// run any more.
WasapiInputStream::~WasapiInputStream() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->commands.push_back(StreamCommand::Terminate);
  }
  shared_->command_event->signal();
  if (thread_.joinable()) {
    // The stream may be destroyed from inside one of its own callbacks. A thread can't join
    // itself, so it is detached and finishes alone; its run state holds its own reference to the
    // shared state.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  // The registration is found by its event, which shared_ still keeps alive at this point.
  if (shared_->watch_enumerator) shared_->watch_enumerator->unregister_default_change(shared_->watch_event.get());
}

namespace {
// Success means the command was queued, not carried out: a failing start or stop shows up later in
// the error callback. Checking thread_alive and pushing happen under one lock, so once the thread
// has marked itself dead no command is accepted.
std::expected<void, HostError> queue(const std::shared_ptr<WasapiInputStream::Shared>& s, StreamCommand c) {
  {
    std::lock_guard lk(s->mu);
    if (!s->thread_alive)
      return std::unexpected(HostError{HostErrorKind::StreamInvalidated, "Stream command channel closed"});
    s->commands.push_back(c);
  }
  s->command_event->signal();
  return {};
}
}  // namespace

std::expected<void, HostError> WasapiInputStream::play() { return queue(shared_, StreamCommand::Play); }
std::expected<void, HostError> WasapiInputStream::pause() { return queue(shared_, StreamCommand::Pause); }

std::expected<std::unique_ptr<WasapiInputStream>, HostError> create_raw_input_stream(
    const WasapiDevice& device, const StreamSettings& settings, SampleType sample_type,
    std::unique_ptr<BlockCallback> data_callback, std::unique_ptr<StreamErrorCallback> error_callback) {
  auto setup = setup_capture_client(device, settings, sample_type);
  if (!setup) return std::unexpected(setup.error());
  auto shared = std::make_shared<WasapiInputStream::Shared>();
  auto cmd_event = pw::Event::create();
  if (!cmd_event) return std::unexpected(HostError::with_context("Failed to create input stream event", cmd_event.error()));
  shared->command_event = *cmd_event;
  // Only devices that stand for a default are watched; a stream on a fixed endpoint has no default
  // to follow.
  if (device.kind() != WasapiDevice::Kind::Endpoint && device.enumerator()) {
    auto watch = pw::Event::create();
    if (!watch) return std::unexpected(HostError::from_hresult(watch.error()));
    const auto flow = device.kind() == WasapiDevice::Kind::DefaultOutput ? pw::DataFlow::Render : pw::DataFlow::Capture;
    if (auto hr = device.enumerator()->register_default_change(flow, *watch); pw::failed(hr))
      return std::unexpected(HostError::from_hresult(hr));
    shared->watch_enumerator = device.enumerator();
    shared->watch_event = *watch;
    shared->watch_flow = flow;
  }

  auto state = std::make_unique<RunState>();
  state->setup = std::move(*setup);
  state->shared = shared;
  state->data = std::move(data_callback);
  state->error = std::move(error_callback);
  std::thread thread;
  try {
    thread = std::thread([st = std::move(state)]() mutable {
      run_capture_loop(*st);
      {
        // Set before the run state is released, so commands are already refused while the client
        // and callbacks are being torn down.
        std::lock_guard lk(st->shared->mu);
        st->shared->thread_alive = false;
      }
      // Releasing the run state releases the client and both callbacks.
      st.reset();
    });
  } catch (const std::system_error& e) {
    // No stream object exists yet whose destructor could undo the registration, so it has to
    // happen here. The run state, moved into the lambda, is destroyed as the exception unwinds.
    if (shared->watch_enumerator) shared->watch_enumerator->unregister_default_change(shared->watch_event.get());
    return std::unexpected(
        HostError{HostErrorKind::ResourceExhausted, fmt::format("Failed to create audio thread: {}", e.what())});
  }
  // The thread is still joinable, so its handle stays valid even if the loop has already returned.
  // The result is ignored: a name the system refuses leaves the stream working.
  pthread_setname_np(thread.native_handle(), std::string(kCaptureThreadName).c_str());
  return std::make_unique<WasapiInputStream>(std::move(shared), std::move(thread));
}

}  // namespace velto::recorder::host::wasapi
