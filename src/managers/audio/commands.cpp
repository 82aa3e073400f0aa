/*
 * Carries out the audio commands: choosing microphones, channel and output device, switching
 * microphone modes, and testing sounds. Two places hold the state involved, the stored settings
 * and the running AudioRecordingManager, and commands that touch both take care over the order in
 * which they change. Device names are length-checked before use and translated between the name
 * "default" and an empty optional. Errors come back as text for the caller, with a prefix when the
 * manager was the one to fail.
 */
#include "managers/audio/commands.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "audio_feedback/audio_feedback.hpp"
#include "data_folder/data_folder.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "managers/audio/manager.hpp"
#include "portable/portable.hpp"
#include "settings/bounds.hpp"
#include "settings/settings.hpp"
#include "utils/quote.hpp"

namespace velto::managers::audio::commands {

namespace {

// "default" stands for no chosen device and is stored as an empty optional; shown_name turns it
// back. The two must agree on the word, or a choice would not survive being saved and read again.
std::optional<std::string> stored_name(const std::string& name) {
  if (name == "default") return std::nullopt;
  return name;
}

std::string shown_name(const std::optional<std::string>& v) { return v ? *v : std::string("default"); }

Reply check_name(const std::string& name) {
  return settings::check_text(name, settings::kMaxDeviceNameChars, settings::kDeviceNameTooLong);
}

AudioRecordingManager& manager(const platform::shell::AppHandle& app) {
  return app.state_of<AudioRecordingManager>();
}

}  // namespace


// The new name is saved inside the callback given to reselect_device, which ties the save to the
// manager's own switch of device.
Reply set_selected_microphone(const platform::shell::AppHandle& app, const std::string& device_name) {
  if (auto ok = check_name(device_name); !ok) return ok;
  // The callback returns nothing, so a failed save is carried out through this variable. It is
  // looked at before `r`, so the save error is the one reported when both are present.
  std::optional<std::string> not_saved;
  auto r = manager(app).reselect_device([&] {
    auto saved = settings::update([&](settings::AppSettings& s) { s.selected_microphone = stored_name(device_name); });
    if (!saved) not_saved = saved.error();
  });
  if (not_saved) return std::unexpected(*not_saved);
  if (!r) return std::unexpected(fmt::format("Failed to update selected device: {}", r.error().to_string()));
  return {};
}

// A change the microphone took but the settings could not keep is taken
// back, so that the microphone stays as the settings say.
Reply set_selected_channel(const platform::shell::AppHandle& app, std::optional<std::uint16_t> channel) {
  // Read before anything changes, since this is the value to go back to if the save fails.
  const std::optional<std::uint16_t> stored = settings::get_settings().selected_channel;
  auto r = manager(app).set_selected_channel(channel);
  // Returning here leaves the settings as they were, because the manager is asked first.
  if (!r) return std::unexpected(fmt::format("Failed to update channel selection: {}", r.error().to_string()));
  if (auto saved = settings::update([&](settings::AppSettings& s) { s.selected_channel = channel; }); !saved) {
    (void)manager(app).set_selected_channel(stored);
    return std::unexpected(saved.error());
  }
  return {};
}

// Follows the same pattern as set_selected_channel: remember the stored value, change the manager,
// save, and put the manager back if saving fails.
Reply change_airpods_mode_setting(const platform::shell::AppHandle& app, bool enabled) {
  const bool stored = settings::get_settings().airpods_mode;
  auto r = manager(app).set_airpods_mode(enabled);
  if (!r) return std::unexpected(fmt::format("Failed to update AirPods mode: {}", r.error().to_string()));
  if (auto saved = settings::update([&](settings::AppSettings& s) { s.airpods_mode = enabled; }); !saved) {
    (void)manager(app).set_airpods_mode(stored);
    return std::unexpected(saved.error());
  }
  return {};
}

// Here the setting is saved first, so a failed save returns before the manager's mode is touched
// and nothing needs to be taken back.
Reply update_microphone_mode(const platform::shell::AppHandle& app, bool always_on) {
  if (auto saved = settings::update([&](settings::AppSettings& s) { s.always_on_microphone = always_on; }); !saved)
    return std::unexpected(saved.error());
  auto r = manager(app).update_mode(always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand);
  if (!r) return std::unexpected(fmt::format("Failed to update microphone mode: {}", r.error().to_string()));
  return {};
}

void play_test_sound(const platform::shell::AppHandle& app, std::string_view sound_type) {
  if (sound_type == "start") {
    audio_feedback::play_test_sound(app, audio_feedback::SoundType::Start);
  } else if (sound_type == "stop") {
    audio_feedback::play_test_sound(app, audio_feedback::SoundType::Stop);
  } else {
    // The command has no result, so an unknown type shows up only in the log. The text comes from
    // the caller and is quoted with a bound before it is written.
    log::warn(kLogTarget, "Unknown sound type: {}", utils::quote_bounded(sound_type));
  }
}

CustomSounds check_custom_sounds(const platform::shell::AppHandle& app) {
  // Answers false when the data path cannot be worked out, and also when the file system reports
  // an error: the error_code form of exists returns false then and does not throw.
  auto exists = [&](std::string_view name) {
    auto p = portable::app_data_path(app, name);
    if (!p) return false;
    std::error_code ec;
    return std::filesystem::exists(*p, ec);
  };
  return CustomSounds{exists(data_folder::kCustomStartSound), exists(data_folder::kCustomStopSound)};
}

std::string get_selected_microphone() { return shown_name(settings::get_settings().selected_microphone); }
std::string get_clamshell_microphone() { return shown_name(settings::get_settings().clamshell_microphone); }
std::string get_selected_output_device() { return shown_name(settings::get_settings().selected_output_device); }

// Changes the settings alone; no manager is involved, so the running microphone is not switched by
// this call.
std::expected<void, std::string> set_clamshell_microphone(const std::string& device_name) {
  if (auto ok = check_name(device_name); !ok) return ok;
  auto saved = settings::update([&](settings::AppSettings& s) { s.clamshell_microphone = stored_name(device_name); });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// Like the clamshell microphone, this is a settings change only, and "default" clears the stored
// device.
std::expected<void, std::string> set_selected_output_device(const std::string& device_name) {
  if (auto ok = check_name(device_name); !ok) return ok;
  auto saved = settings::update([&](settings::AppSettings& s) { s.selected_output_device = stored_name(device_name); });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace velto::managers::audio::commands
