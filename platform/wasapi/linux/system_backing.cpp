// The system backing of the endpoint layer on Linux: the PulseAudio backing
// (platform/wasapi/linux/pulse_backing.hpp) on the server libpulse chooses
// (PULSE_SERVER, else the user's session daemon). When no server answers,
// the system has no endpoints: the listing is empty and there is no default
// endpoint, so opening the default microphone reports "No input device found"
// through the usual error path; a server that starts later is found on the
// next call.
#include "platform/wasapi/linux/pulse_backing.hpp"
#include "platform/wasapi/wasapi.hpp"

namespace velto::platform::wasapi {

std::shared_ptr<DeviceEnumerator> system_enumerator() { return pulse::pulse_enumerator(); }

}  // namespace velto::platform::wasapi
