/*
 * Turns a device listing into what the audio settings page needs: a list of records, or the
 * channel count of one microphone. Each run_blocking calls the listing it was given once, puts a
 * prefix before the text of a failed listing, and otherwise walks the devices in their listed
 * order.
 */
#include "commands/audio_devices/audio_devices.hpp"

#include "velto-recorder/capture/engine.hpp"
#include "utils/strings.hpp"

namespace velto::commands {

namespace {
AudioDevice synthetic_default() { return AudioDevice{"default", "Default", true}; }

}  // namespace

InputDeviceList system_input_devices() {
  return [] { return recorder::list_input_devices(); };
}

OutputDeviceList system_output_devices() {
  return [] { return platform::audio_out::system()->devices(); };
}

std::expected<std::vector<AudioDevice>, std::string> get_available_microphones::run_blocking(
    const InputDeviceList& list) {
  auto devices = list();
  if (!devices) return std::unexpected("Failed to list audio devices: " + devices.error().to_string());
  std::vector<AudioDevice> out{synthetic_default()};
  for (const auto& d : *devices) {
    // The id becomes the record's index, so an input without one could not be named by it; monitor
    // sources are dropped as well.
    if (d.is_monitor || d.id.empty()) continue;
    out.push_back(AudioDevice{d.id, d.name, false});
  }
  return out;
}

std::expected<std::vector<AudioDevice>, std::string> get_available_output_devices::run_blocking(
    const OutputDeviceList& list) {
  auto devices = list();
  if (!devices) return std::unexpected("Failed to list output devices: " + devices.error());
  // Output devices are numbered by their position in the listing; a device
  // without a readable name is "Unknown".
  std::vector<AudioDevice> out{synthetic_default()};
  // Nothing is skipped here, so the numbers match the listing: its second device is "1" and stands
  // third in the answer, after the synthetic entry.
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const auto& d = (*devices)[i];
    out.push_back(AudioDevice{std::to_string(i), d.name.empty() ? std::string("Unknown") : d.name, false});
  }
  return out;
}

std::expected<std::uint16_t, std::string> get_microphone_channels::run_blocking(const std::string& device_name,
                                                                                const InputDeviceList& list) {
  auto devices = list();
  if (!devices) return std::unexpected("Failed to list audio devices: " + devices.error().to_string());
  // "DEFAULT" picks the device flagged as default too; other names must equal the device's name
  // exactly, and are not compared with its id.
  const bool want_default = utils::equal_ascii_nocase(device_name, "default");
  for (const auto& d : *devices) {
    const bool picked = want_default ? d.is_default : d.name == device_name;
    if (picked) return d.channels.value_or(1);
  }
  // A device that is not listed is no error: it counts as one channel, like a listed one whose
  // count is unknown.
  return 1;
}

}  // namespace velto::commands
