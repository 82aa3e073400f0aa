#pragma once
// A scriptable backing of the endpoint layer for tests.
//
// Endpoints are added to a FakeEnumerator with their id, name, data flow and
// mix format. A test then scripts, at any time and from any thread:
//   - a failure code for any step (activate, mix_format, initialize, ...),
//   - a hook that runs inside activate() (to hold an open for as long as the
//     test wants),
//   - packets (push_samples), which wake the stream's event like a device,
//   - a stream failure (the next packet query fails),
// and observes activations, starts, stops and released clients.

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/wasapi/wasapi.hpp"

namespace velto::platform::wasapi::fake {

class FakeEndpoint;

struct EndpointScript {
  std::optional<std::string> id;    // absent: id() fails
  std::optional<std::string> name;  // absent: friendly_name() fails
  DataFlow flow = DataFlow::Capture;
  WaveFormat format;
  // The buffer durations (100-ns units) the client accepts; absent: the
  // client has no such query.
  std::optional<std::pair<std::int64_t, std::int64_t>> buffer_limits;
};

using wasapi::float_format;
// An integer PCM format (container bits, valid bits).
WaveFormat pcm_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                      std::uint16_t valid_bits = 0);

class FakeEndpoint final : public Endpoint, public std::enable_shared_from_this<FakeEndpoint> {
 public:
  explicit FakeEndpoint(EndpointScript script);

  Result<std::string> id() override;
  Result<std::string> friendly_name() override;
  Result<DataFlow> data_flow() override;
  Result<std::shared_ptr<AudioClient>> activate() override;

  // ---- script ----
  // Steps: "activate", "mix_format", "initialize", "buffer_size",
  // "device_period", "stream_latency", "set_event_handle", "capture_client",
  // "audio_clock", "start", "stop", "next_packet_size", "get_buffer",
  // "buffer_size_limits",
  // "release_buffer". A scripted failure stays until cleared.
  void fail(const std::string& step, HRESULT hr);
  void clear_failure(const std::string& step);
  // Runs at the start of every activate() on the calling thread.
  void set_activate_hook(std::function<void()> hook);
  // Runs on the capture thread right after a packet is borrowed and right
  // before it is released (the engine's data callback runs in between).
  void set_packet_hooks(std::function<void()> borrowed, std::function<void()> released);

  // Queues one packet of interleaved samples on the started stream and
  // signals its event. Returns false when no stream is started.
  bool push_bytes(const void* data, std::size_t bytes, std::uint32_t frames, std::uint32_t flags = 0);
  template <class T>
  bool push_samples(std::span<const T> samples, std::uint32_t flags = 0) {
    const auto channels = script_.format.channels ? script_.format.channels : 1;
    return push_bytes(samples.data(), samples.size_bytes(),
                      static_cast<std::uint32_t>(samples.size() / channels), flags);
  }

  // Waits (real time, at most `bound`) until every queued packet was
  // released by the reader.
  bool wait_consumed(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Waits (real time) until a stream is started / no client is alive.
  bool wait_started(std::chrono::milliseconds bound = std::chrono::seconds(5));
  bool wait_released(std::chrono::milliseconds bound = std::chrono::seconds(5));

  int activations() const;
  int starts() const;
  int stops() const;
  int live_clients() const;
  bool started() const;

  // ---- used by the fake client ----
  struct State;
  std::shared_ptr<State> state() const { return state_; }
  const EndpointScript& script() const { return script_; }

 private:
  EndpointScript script_;
  std::shared_ptr<State> state_;
};

class FakeEnumerator final : public DeviceEnumerator {
 public:
  std::shared_ptr<FakeEndpoint> add(EndpointScript script);
  // The default of a flow (nullptr: none).
  void set_default(DataFlow flow, std::shared_ptr<FakeEndpoint> endpoint);
  // A listing failure (kOk clears it).
  void fail_listing(HRESULT hr);
  // The name the backing gives itself ("fake" until set).
  void set_audio_system(std::string name);

  std::string audio_system() const override;

  Result<std::vector<std::shared_ptr<Endpoint>>> endpoints() override;
  Result<std::shared_ptr<Endpoint>> default_endpoint(DataFlow flow) override;
  HRESULT register_default_change(DataFlow flow, std::shared_ptr<Event> event) override;
  void unregister_default_change(const Event* event) override;
  // Registered default-change watches.
  std::size_t watches() const;

 private:
  std::vector<std::pair<DataFlow, std::shared_ptr<Event>>> watches_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeEndpoint>> endpoints_;
  std::shared_ptr<FakeEndpoint> default_capture_;
  std::shared_ptr<FakeEndpoint> default_render_;
  HRESULT listing_failure_ = kOk;
  std::string audio_system_ = "fake";
};

}  // namespace velto::platform::wasapi::fake
