#pragma once
// Bodies of the audio settings page's device commands:
// get_available_microphones, get_available_output_devices and
// get_microphone_channels. Each lists the devices afresh (nothing is cached)
// and may block for as long as the listing takes, so the commands run them on
// the blocking pool. The listings are injectable for tests; the defaults are
// the capture engine's input list and the audio output's device list.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "ipc/records/records.hpp"
#include "platform/audio_out/audio_out.hpp"
#include "velto-recorder/backend/recorder_error.hpp"

namespace velto::commands {

// The interface's record; `index` is "default" for the synthetic entry, an
// input device's id, or an output device's position ("0", "1", ...).
using AudioDevice = ipc::AudioDevice;

using InputDeviceList = std::function<std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError>()>;
using OutputDeviceList = std::function<platform::audio_out::Result<std::vector<platform::audio_out::OutputDevice>>()>;

InputDeviceList system_input_devices();
OutputDeviceList system_output_devices();

namespace get_available_microphones {
std::expected<std::vector<AudioDevice>, std::string> run_blocking(const InputDeviceList& list = system_input_devices());
}

namespace get_available_output_devices {
std::expected<std::vector<AudioDevice>, std::string> run_blocking(
    const OutputDeviceList& list = system_output_devices());
}

namespace get_microphone_channels {
std::expected<std::uint16_t, std::string> run_blocking(const std::string& device_name,
                                                       const InputDeviceList& list = system_input_devices());
}

}  // namespace velto::commands
