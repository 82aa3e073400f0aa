#pragma once
// The capture backend over the device layer (host/wasapi): device ids
// "wasapi:<endpoint id>" (or "<name>#<occurrence>" when the endpoint id is
// unreadable), half-second capture buffers, and the consent store read
// through platform/registry. It checks consent only when a running stream
// loses its device (no preflight).

#include <memory>

#include "platform/registry/registry.hpp"
#include "platform/wasapi/wasapi.hpp"
#include "velto-recorder/backend/backend.hpp"
#include "velto-recorder/host/wasapi/device_layer.hpp"

namespace velto::recorder {

class WasapiBackend final : public CaptureBackend {
 public:
  WasapiBackend(std::shared_ptr<platform::wasapi::DeviceEnumerator> enumerator,
                std::shared_ptr<platform::registry::Registry> registry);

  // The process-wide backend over the system's endpoints and registry.
  static std::shared_ptr<WasapiBackend> shared();

  std::expected<std::vector<InputDevice>, CaptureBackendError> list_input_devices() override;
  std::expected<std::unique_ptr<CaptureDevice>, CaptureBackendError> open_device(
      const std::optional<std::string>& id) override;
  MicrophoneConsent microphone_consent() override;
  bool consent_preflight() override { return false; }

  struct Listed {
    InputDevice record;
    host::wasapi::WasapiDevice device;
    std::optional<std::string> endpoint_id;
  };
  std::expected<std::vector<Listed>, CaptureBackendError> enumerate_input_devices(bool with_channels);

 private:
  host::wasapi::Host host_;
  std::shared_ptr<platform::registry::Registry> registry_;
};

inline constexpr std::string_view kBackendLogTarget = "velto_recorder::backend::wasapi";

}  // namespace velto::recorder
