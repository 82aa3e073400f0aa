#pragma once
// The PulseAudio backing of the endpoint layer.
//
// Mapping:
//   - every source that is not a sink monitor is a capture endpoint; its
//     source name is the endpoint id and its description the friendly name;
//   - every sink is a render endpoint that stands for loopback capture: its
//     stream records the sink's monitor source (is_monitor() is true);
//   - the server's default source (default sink) is the default capture
//     (render) endpoint; register_default_change() signals its event when
//     the server's default of the flow changes (to another device or to
//     none). A stream keeps the device it was opened on;
//   - a stream whose device goes away (module unloaded, card removed) fails
//     with AUDCLNT_E_DEVICE_INVALIDATED; streams are never moved silently.
//
// One libpulse threaded mainloop ("velto-pulse") and one context per
// enumerator. The record stream's read callback copies the server's data
// into a single-producer single-consumer ring owned by the client and
// signals the client's event; the capture thread reads the ring without a
// lock. Server overflows and holes in the data mark the next packet as a
// discontinuity.
//
// Every call that talks to the server is bounded (PulseOptions); a missed
// bound fails with kTimeout. No call waits on the server without a bound.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/wasapi/wasapi.hpp"

namespace velto::platform::wasapi::pulse {

struct PulseOptions {
  // Server address; absent: libpulse's own choice (PULSE_SERVER, the
  // per-user socket, ...). Autospawning is never asked for.
  std::optional<std::string> server;
  std::string client_name = "velto";
  // Bound for connecting to the server.
  std::chrono::milliseconds connect_bound{2000};
  // Bound for one request/reply (listings, stream set-up, cork).
  std::chrono::milliseconds operation_bound{2000};
  // When no server answers, list no endpoints and have no default instead
  // of failing with the connection's code.
  bool empty_when_unreachable = false;
};

// The HRESULT for a libpulse error number (PA_ERR_*). Pulse's own texts are
// not used: the layer above classifies codes, not words.
HRESULT hresult_from_pa_error(int pa_error);

class PulseEndpoint : public Endpoint {
 public:
  // True for a render endpoint, whose capture records the sink's monitor.
  virtual bool is_monitor() const = 0;
  // True for the endpoint that stands for the server's default device.
  virtual bool follows_default() const = 0;
};

class PulseEnumerator : public DeviceEnumerator {
 public:
  std::string audio_system() const override { return "PulseAudio"; }
  // Connects now (within options.connect_bound); the connection is made again
  // on later calls when the server went away.
  static Result<std::shared_ptr<PulseEnumerator>> connect(PulseOptions options);
  // An enumerator that connects on its first call.
  static std::shared_ptr<PulseEnumerator> lazy(PulseOptions options);
};

// The process-wide enumerator (libpulse's default server, empty when no
// server answers).
std::shared_ptr<DeviceEnumerator> pulse_enumerator();

}  // namespace velto::platform::wasapi::pulse
