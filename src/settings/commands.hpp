#pragma once
// Bodies of the two commands that sit beside the settings record:
// `get_available_accelerators` and `change_vad_backend_setting`. The command
// dispatcher runs them on the blocking pool; the managers they need are
// reached through the two small interfaces below, which the transcription and
// recording managers implement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/wire_enums.hpp"

namespace velto::settings {

struct GpuDeviceOption {
  std::string id;
  std::string name;
  std::uint64_t total_vram_mb = 0;
  friend bool operator==(const GpuDeviceOption&, const GpuDeviceOption&) = default;
};

struct AvailableAccelerators {
  std::vector<std::string> transcribe;
  std::vector<GpuDeviceOption> gpu_devices;
  // {"transcribe":[...],"gpu_devices":[{"id":..,"name":..,"total_vram_mb":..}]}
  std::string to_json() const;
  friend bool operator==(const AvailableAccelerators&, const AvailableAccelerators&) = default;
};

// One compute device as the engine reports it.
struct ComputeDevice {
  std::string key;
  std::string name;
  std::string description;
  DeviceType device_type = DeviceType::Unknown;
  std::uint64_t memory_total = 0;  // bytes
};

// The accelerator choices: "cpu" alone under ARM64 emulation, else "auto",
// "cpu", "gpu"; the GPU and integrated-GPU devices in order (none when the
// listing failed).
AvailableAccelerators make_available_accelerators(
    bool arm64_host, const std::optional<std::vector<ComputeDevice>>& devices);

// What the transcription manager offers (TranscriptionManager::compute_devices).
class AcceleratorLister {
 public:
  virtual ~AcceleratorLister() = default;
  // Blocking; never fails.
  virtual AvailableAccelerators compute_devices() = 0;
};

// What the recording manager offers (AudioRecordingManager::change_vad_backend).
class VadBackendSwitcher {
 public:
  virtual ~VadBackendSwitcher() = default;
  // Blocking; an error carries the manager's text.
  virtual std::expected<void, std::string> change_vad_backend(VadBackend backend) = 0;
};

// `get_available_accelerators`.
AvailableAccelerators get_available_accelerators(AcceleratorLister& lister);

// `change_vad_backend_setting`: switches the live detector first and stores
// the setting only when that succeeded. Errors: "Failed to update VAD backend: "
// + the manager's text, or "audio task join failed: " + the failure's text
// when the switch ended abnormally (threw). A choice that cannot be saved is
// answered with the store's reason, and the live detector goes back to the
// stored back-end.
std::expected<void, std::string> change_vad_backend_setting(VadBackend backend,
                                                            VadBackendSwitcher& switcher);

}  // namespace velto::settings
