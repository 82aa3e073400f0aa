// The system backing of the endpoint layer on Linux.
//
// Until the PulseAudio backing lands here, the system has no endpoints: the
// listing is empty and there is no default endpoint, so opening the default
// microphone reports "No input device found" through the usual error path.
#include "platform/wasapi/wasapi.hpp"

namespace velto::platform::wasapi {

namespace {
class NoEndpoints final : public DeviceEnumerator {
 public:
  Result<std::vector<std::shared_ptr<Endpoint>>> endpoints() override {
    return std::vector<std::shared_ptr<Endpoint>>{};
  }
  Result<std::shared_ptr<Endpoint>> default_endpoint(DataFlow) override {
    return std::unexpected(kNotFound);
  }
};
}  // namespace

std::shared_ptr<DeviceEnumerator> system_enumerator() {
  static std::shared_ptr<DeviceEnumerator> e = std::make_shared<NoEndpoints>();
  return e;
}

}  // namespace velto::platform::wasapi
