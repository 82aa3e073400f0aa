/*
 * Builds the accelerator reply and its JSON, and changes the VAD back-end. The accelerator query
 * only forwards to the lister; make_available_accelerators turns a device listing into that same
 * reply type. A back-end change touches two states, the live detector and the stored setting, so
 * it switches first, saves second and switches back when saving fails.
 */
#include "settings/commands.hpp"

#include <exception>

#include "logging/log.hpp"
#include "settings/settings.hpp"

namespace velto::settings {

std::string AvailableAccelerators::to_json() const {
  json::Writer w(json::Form::Compact);
  w.begin_object();
  json::field_string_list(w, "transcribe", transcribe);
  w.key("gpu_devices");
  w.begin_array();
  for (const auto& d : gpu_devices) {
    w.element();
    w.begin_object();
    json::field_string(w, "id", d.id);
    json::field_string(w, "name", d.name);
    json::field_u64(w, "total_vram_mb", d.total_vram_mb);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

AvailableAccelerators make_available_accelerators(
    bool arm64_host, const std::optional<std::vector<ComputeDevice>>& devices) {
  AvailableAccelerators out;
  if (arm64_host) out.transcribe = {"cpu"};
  else out.transcribe = {"auto", "cpu", "gpu"};
  if (devices) {
    for (const auto& d : *devices) {
      if (d.device_type != DeviceType::Gpu && d.device_type != DeviceType::Igpu) continue;
      // Bytes become whole MiB, rounded down: 8589934592 / 1048576 = 8192. The device's name is
      // shown only when its description is empty.
      out.gpu_devices.push_back(GpuDeviceOption{
          d.key, d.description.empty() ? d.name : d.description, d.memory_total / 1048576});
    }
  }
  return out;
}

AvailableAccelerators get_available_accelerators(AcceleratorLister& lister) {
  return lister.compute_devices();
}

namespace {

// The switch, answered as the command answers it: a refusal as "Failed to
// update VAD backend: " and the manager's text, an abnormal end as "audio
// task join failed: " and its text.
std::expected<void, std::string> switch_detector(VadBackendSwitcher& switcher, VadBackend backend) {
  // Turns an exception from the switcher into an error value, so both the first switch and the
  // later switch back report failure the same way.
  try {
    if (auto r = switcher.change_vad_backend(backend); !r)
      return std::unexpected("Failed to update VAD backend: " + r.error());
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("audio task join failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("audio task join failed: unknown failure"));
  }
}

}  // namespace

std::expected<void, std::string> change_vad_backend_setting(VadBackend backend,
                                                            VadBackendSwitcher& switcher) {
  // Compared with the stored setting, not with the live detector: choosing the stored value again
  // never reaches the switcher.
  const VadBackend stored = get_settings().vad_backend;
  if (stored == backend) return {};
  if (auto switched = switch_detector(switcher, backend); !switched) return switched;
  if (auto saved = update([&](AppSettings& s) { s.vad_backend = backend; }); !saved) {
    // The detector in use stays the one the settings name.
    if (auto back = switch_detector(switcher, stored); !back)
      log::error(kLogTarget, "The VAD backend in use could not be put back after its change was not saved: {}",
                 back.error());
    // The caller gets the save error even when the switch back failed too; that second failure is
    // only logged.
    return std::unexpected(saved.error());
  }
  return {};
}

}  // namespace velto::settings
