#pragma once
// Bodies of the audio commands of the settings page. The command surface
// decodes the arguments, runs the asynchronous ones on its blocking pool
// (play_test_sound directly in its task) and encodes the replies; errors are
// the texts sent back. The device-list commands live in commands/audio_devices.
//
// The three device-name settings are stored unset for the exact text
// "default" and hold the given text otherwise; their getters give "default"
// back for unset.
//
// Log target: "velto_app_lib::commands::audio".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/records/records.hpp"
#include "platform/shell/shell.hpp"

namespace velto::managers::audio::commands {

inline constexpr std::string_view kLogTarget = "velto_app_lib::commands::audio";

// Which custom feedback sounds exist: the interface's record.
using CustomSounds = ipc::CustomSounds;

using Reply = std::expected<void, std::string>;

// Stores `selected_microphone` and reopens an open stream on it; refused
// (and nothing stored) while a recording runs.
Reply set_selected_microphone(const platform::shell::AppHandle& app, const std::string& device_name);
Reply set_selected_channel(const platform::shell::AppHandle& app, std::optional<std::uint16_t> channel);
Reply change_airpods_mode_setting(const platform::shell::AppHandle& app, bool enabled);
Reply update_microphone_mode(const platform::shell::AppHandle& app, bool always_on);
// "start" or "stop"; anything else logs "Unknown sound type: {}".
void play_test_sound(const platform::shell::AppHandle& app, std::string_view sound_type);
CustomSounds check_custom_sounds(const platform::shell::AppHandle& app);
std::string get_selected_microphone();
std::string get_clamshell_microphone();
std::string get_selected_output_device();
std::expected<void, std::string> set_clamshell_microphone(const std::string& device_name);
std::expected<void, std::string> set_selected_output_device(const std::string& device_name);

}  // namespace velto::managers::audio::commands
