/*
 * Lists and opens capture devices through the device layer and connects their streams to the
 * engine's callbacks. Opening resolves an id or the default endpoint to a device and a record,
 * reads its default configuration and wraps all of it in a capture device. That object then builds
 * and starts a stream, with small adapters passing blocks and errors on to the engine. Failures
 * reported by the device layer are mostly passed through the classification functions, so callers
 * get backend error kinds.
 */
#include "velto-recorder/backend/wasapi_backend.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "logging/log.hpp"
#include "velto-recorder/backend/classify.hpp"
#include "velto-recorder/backend/permission.hpp"

namespace velto::recorder {

namespace hw = host::wasapi;
namespace pw = platform::wasapi;

namespace {

// Uses the monotonic clock, so a change of the system time cannot distort the result. 1234
// microseconds print as "1.234ms".
std::string elapsed_text(std::chrono::steady_clock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
  return fmt::format("{:.3f}ms", static_cast<double>(us.count()) / 1000.0);
}

std::optional<SampleFormat> engine_format(hw::SampleType t) {
  switch (t) {
    case hw::SampleType::I8: return SampleFormat::I8;
    case hw::SampleType::I16: return SampleFormat::I16;
    case hw::SampleType::I24: return SampleFormat::I24;
    case hw::SampleType::I32: return SampleFormat::I32;
    case hw::SampleType::I64: return SampleFormat::I64;
    case hw::SampleType::U8: return SampleFormat::U8;
    case hw::SampleType::U16: return SampleFormat::U16;
    case hw::SampleType::U24: return SampleFormat::U24;
    case hw::SampleType::U32: return SampleFormat::U32;
    case hw::SampleType::U64: return SampleFormat::U64;
    case hw::SampleType::F32: return SampleFormat::F32;
    case hw::SampleType::F64: return SampleFormat::F64;
    // open_device turns the empty result into an UnsupportedConfig error, so a stream is not built
    // for a type the engine has no tag for.
    default: return std::nullopt;
  }
}

// Re-labels each block with the engine's tag; copies and converts nothing. A
// block of another sample type than the stream was built for is a fault of
// the device layer and stops the program.
class BlockAdapter final : public hw::BlockCallback {
 public:
  BlockAdapter(hw::SampleType type, SampleFormat format, std::unique_ptr<DataCallback> data)
      : type_(type), format_(format), data_(std::move(data)) {}
  void on_block(const hw::SampleBlock& block, const hw::BlockTiming&) noexcept override {
    // The engine reads the untyped data pointer according to format_, so a block of another type
    // would have its bytes misread.
    if (block.type != type_) {
      std::fputs("host supplied incorrect sample type\n", stderr);
      // std::abort need not flush open streams, so the message is pushed out first.
      std::fflush(stderr);
      std::abort();
    }
    data_->run(InputSamples{format_, block.data, block.samples});
  }

 private:
  hw::SampleType type_;
  SampleFormat format_;
  std::unique_ptr<DataCallback> data_;
};

// Translates a running stream's errors into backend errors for the engine's callback. on_error is
// noexcept, so an exception thrown while the text is built or by the callback would terminate the
// program.
class ErrorAdapter final : public hw::StreamErrorCallback {
 public:
  explicit ErrorAdapter(std::unique_ptr<ErrorCallback> error) : error_(std::move(error)) {}
  void on_error(hw::HostError e) noexcept override { error_->run(backend::to_backend_error(e)); }

 private:
  std::unique_ptr<ErrorCallback> error_;
};

// Owns the running device-layer stream, which is destroyed together with this object. check() has
// nothing to poll and reports success; stream errors reach the engine through ErrorAdapter
// instead.
class WasapiCaptureStream final : public CaptureStream {
 public:
  explicit WasapiCaptureStream(std::unique_ptr<hw::WasapiInputStream> s) : stream_(std::move(s)) {}
  void set_recording_active(bool) override {}
  std::expected<void, CaptureBackendError> check() override { return {}; }

 private:
  std::unique_ptr<hw::WasapiInputStream> stream_;
};

// Keeps the configuration read at opening together with the engine tag derived from its sample
// type. Both go into BlockAdapter, which relies on the two describing the same format.
class WasapiCaptureDevice final : public CaptureDevice {
 public:
  WasapiCaptureDevice(hw::WasapiDevice device, InputDevice info, hw::SupportedConfig config, SampleFormat format)
      : device_(std::move(device)), info_(std::move(info)), config_(config), format_(format) {}

  const InputDevice& info() const override { return info_; }
  DeviceFormat format() const override { return DeviceFormat{config_.sample_rate, config_.channels}; }

  std::expected<std::unique_ptr<CaptureStream>, CaptureBackendError> build_and_start(
      std::unique_ptr<DataCallback> data, std::unique_ptr<ErrorCallback> error) override {
    // Half the sample rate is half a second of frames: 48000 Hz gives 24000. An odd rate rounds
    // down, so 11025 Hz gives 5512.
    const std::uint32_t frames = config_.sample_rate / 2;
    log::debug(kBackendLogTarget, "requesting {}-frame (500 ms) capture buffer from {}", frames, info_.backend);
    const auto t0 = std::chrono::steady_clock::now();
    hw::StreamSettings settings{config_.channels, config_.sample_rate, hw::BufferRequest{true, frames}};
    // Both callbacks are moved into adapters here. They are used up even when building fails, so
    // another attempt needs new ones.
    auto stream = hw::create_raw_input_stream(device_, settings, config_.sample_type,
                                              std::make_unique<BlockAdapter>(config_.sample_type, format_, std::move(data)),
                                              std::make_unique<ErrorAdapter>(std::move(error)));
    if (!stream) return std::unexpected(backend::step_error(stream.error(), "Failed to build input stream"));
    const std::string build = elapsed_text(t0);
    const auto t1 = std::chrono::steady_clock::now();
    // If starting fails, the local stream is destroyed on return, so no half-started stream is
    // left behind.
    if (auto played = (*stream)->play(); !played)
      return std::unexpected(backend::step_error(played.error(), "Failed to start microphone stream"));
    log::debug(kBackendLogTarget, "build_stream={} play={}", build, elapsed_text(t1));
    return std::make_unique<WasapiCaptureStream>(std::move(*stream));
  }

 private:
  hw::WasapiDevice device_;
  InputDevice info_;
  hw::SupportedConfig config_;
  SampleFormat format_;
};

}  // namespace

WasapiBackend::WasapiBackend(std::shared_ptr<pw::DeviceEnumerator> enumerator,
                             std::shared_ptr<platform::registry::Registry> registry)
    : host_(std::move(enumerator)), registry_(std::move(registry)) {}

std::shared_ptr<WasapiBackend> WasapiBackend::shared() {
  // Built on the first call and shared by later ones; C++ makes this initialization safe when
  // several threads arrive at once.
  static std::shared_ptr<WasapiBackend> b =
      std::make_shared<WasapiBackend>(pw::system_enumerator(), platform::registry::system());
  return b;
}

std::expected<std::vector<WasapiBackend::Listed>, CaptureBackendError> WasapiBackend::enumerate_input_devices(
    bool with_channels) {
  // Finding the default is optional: if the device or its id cannot be read, the listing goes on
  // and no record is marked as default. A failure to list the devices does end the call.
  std::optional<std::string> default_id;
  if (auto d = host_.default_input_device()) {
    if (auto id = d->id()) default_id = *id;
  }
  auto devices = host_.devices();
  if (!devices) return std::unexpected(backend::to_backend_error(devices.error()));
  std::vector<Listed> out;
  std::map<std::string, std::uint32_t> seen;
  const std::string audio_system = host_.audio_system();
  for (auto& dev : *devices) {
    auto flow = dev.data_flow();
    // A device whose direction cannot be read is skipped like a playback device. This comes before
    // the counting below, so skipped devices do not use up occurrence numbers.
    if (!flow || *flow != pw::DataFlow::Capture) continue;
    InputDevice r;
    auto name = dev.name();
    r.name = name ? *name : "Unknown";
    // A new map entry starts at zero, so two devices named "Mic" get 0 and 1. Devices with a
    // readable endpoint id are counted too, and unnamed ones share the count of "Unknown".
    r.occurrence = seen[r.name]++;
    auto eid = dev.id();
    if (eid) {
      r.id = "wasapi:" + *eid;
      r.id_is_stable = true;
      r.is_default = default_id && *default_id == *eid;
    } else {
      // This id depends on the listing order: "Mic#1" may mean another device after one is added
      // or removed. That is why id_is_stable keeps its false default.
      r.id = r.name + "#" + std::to_string(r.occurrence);
    }
    r.backend = audio_system;
    // Reading the configuration is an extra query per device, so callers can leave it out. If it
    // fails, channels stays empty and the device is still listed.
    if (with_channels) {
      if (auto cfg = dev.default_config()) r.channels = cfg->channels;
    }
    out.push_back(Listed{std::move(r), dev, eid ? std::optional<std::string>(*eid) : std::nullopt});
  }
  return out;
}

// Asks for channel counts and keeps only the records, dropping the device handles and endpoint ids
// that open_device works with.
std::expected<std::vector<InputDevice>, CaptureBackendError> WasapiBackend::list_input_devices() {
  auto listed = enumerate_input_devices(true);
  if (!listed) return std::unexpected(listed.error());
  std::vector<InputDevice> out;
  for (auto& l : *listed) out.push_back(std::move(l.record));
  return out;
}

std::expected<std::unique_ptr<CaptureDevice>, CaptureBackendError> WasapiBackend::open_device(
    const std::optional<std::string>& id) {
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<hw::WasapiDevice> device;
  InputDevice record;
  // Only an absent id selects the default device. A given id is compared with freshly built
  // records, so both the "wasapi:" form and the "<name>#<occurrence>" form can match, and an id
  // that is no longer listed gives DeviceUnavailable rather than the default.
  if (id) {
    auto listed = enumerate_input_devices(false);
    if (!listed) return std::unexpected(listed.error());
    for (auto& l : *listed) {
      if (l.record.id == *id) {
        device = l.device;
        record = l.record;
        break;
      }
    }
    if (!device)
      return std::unexpected(CaptureBackendError{"No input device with ID " + *id, CaptureBackendErrorKind::DeviceUnavailable});
  } else {
    auto d = host_.default_input_device();
    if (!d) return std::unexpected(CaptureBackendError{"No input device found", CaptureBackendErrorKind::DeviceUnavailable});
    device = *d;
    auto eid = d->id();
    bool found = false;
    if (eid) {
      // The listing supplies the same record a caller would see there, including its occurrence
      // number. If it fails or lacks the endpoint, opening still goes on with the record built
      // below.
      if (auto listed = enumerate_input_devices(false)) {
        for (auto& l : *listed) {
          if (l.endpoint_id && *l.endpoint_id == *eid) {
            record = l.record;
            found = true;
            break;
          }
        }
      }
    }
    if (!found) {
      auto name = d->name();
      // Built from the device alone: occurrence stays 0, and the id is empty and marked unstable
      // when the endpoint id cannot be read.
      record = InputDevice{};
      record.id = eid ? "wasapi:" + *eid : std::string();
      record.name = name ? *name : "Unknown";
      record.backend = host_.audio_system();
      record.is_default = true;
      record.id_is_stable = eid.has_value();
    }
  }
  log::debug(kBackendLogTarget, "resolve_device={}", elapsed_text(t0));
  const auto t1 = std::chrono::steady_clock::now();
  auto flow = device->data_flow();
  // The default device has not been through the listing's direction filter, so the check is made
  // here for both paths. UnsupportedOperation has no case in category_for and therefore starts as
  // Other.
  if (!flow || *flow != pw::DataFlow::Capture) {
    return std::unexpected(backend::step_error(
        hw::HostError{hw::HostErrorKind::UnsupportedOperation, "Device does not support input"},
        "Failed to fetch preferred config"));
  }
  auto config = device->default_config();
  if (!config) return std::unexpected(backend::step_error(config.error(), "Failed to fetch preferred config"));
  log::debug(kBackendLogTarget, "fetch_config={}", elapsed_text(t1));
  auto format = engine_format(config->sample_type);
  if (!format) {
    return std::unexpected(CaptureBackendError{
        fmt::format("Unsupported sample format: {}", hw::sample_type_name(config->sample_type)),
        CaptureBackendErrorKind::UnsupportedConfig});
  }
  // The listings above were made without channel counts, so the count comes from the configuration
  // the stream will use. It has to be set before the record is moved into the device.
  record.channels = config->channels;
  return std::make_unique<WasapiCaptureDevice>(*device, std::move(record), *config, *format);
}

// Nothing is cached: each call reads the consent values again, so a changed privacy setting shows
// up on the next call.
MicrophoneConsent WasapiBackend::microphone_consent() { return permission::read_microphone_consent(*registry_); }

}  // namespace velto::recorder
