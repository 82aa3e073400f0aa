#include "lib/commands.hpp"

#include "commands/app/app_commands.hpp"
#include "commands/audio_devices/audio_devices.hpp"
#include "json/json.hpp"
#include "lib/window.hpp"
#include "managers/audio/commands.hpp"
#include "platform/shell/linux/autostart.hpp"

namespace velto::commands {

// {"index":..,"name":..,"is_default":..}
std::string to_json(const AudioDevice& d) {
  json::Writer w;
  w.begin_object();
  w.key("index");
  w.write_string(d.index);
  w.key("name");
  w.write_string(d.name);
  w.key("is_default");
  w.write_bool(d.is_default);
  w.end_object();
  return w.str();
}

}  // namespace velto::commands

namespace velto::app {

void register_commands(commands::Dispatcher& d) {
  commands::register_app_commands(d);
  d.sync("show_main_window_command", {}, [](const commands::AppHandle& app) { show_main_window(app); });

  // Audio devices and the microphone.
  d.async("get_available_microphones", {}, [] { return commands::get_available_microphones::run_blocking(); });
  d.async("get_available_output_devices", {}, [] { return commands::get_available_output_devices::run_blocking(); });
  d.async("get_microphone_channels", {"deviceName"},
          [](std::string name) { return commands::get_microphone_channels::run_blocking(name); });
  namespace audio = managers::audio::commands;
  d.async("set_selected_microphone", {"deviceName"}, &audio::set_selected_microphone);
  d.async("set_selected_channel", {"channel"}, &audio::set_selected_channel);
  d.async("change_airpods_mode_setting", {"enabled"}, &audio::change_airpods_mode_setting);
  d.async("update_microphone_mode", {"alwaysOn"}, &audio::update_microphone_mode);
  d.async("play_test_sound", {"soundType"},
          [](const commands::AppHandle& app, std::string sound) { audio::play_test_sound(app, sound); });
  d.sync("check_custom_sounds", {}, &audio::check_custom_sounds);
  d.sync("get_selected_microphone", {}, &audio::get_selected_microphone);
  d.sync("get_clamshell_microphone", {}, &audio::get_clamshell_microphone);
  d.sync("get_selected_output_device", {}, &audio::get_selected_output_device);
  d.sync("set_clamshell_microphone", {"deviceName"}, &audio::set_clamshell_microphone);
  d.sync("set_selected_output_device", {"deviceName"}, &audio::set_selected_output_device);
}

bool handle_plugin_command(const platform::shell::AppHandle& app, const platform::shell::CommandCall& call,
                           platform::shell::CommandReply& reply) {
  if (!call.command.starts_with("plugin:autostart|")) return false;
  auto service = app.try_state<platform::shell::Autostart>();
  if (!service) return false;
  const std::string_view op = std::string_view(call.command).substr(17);
  if (op == "enable" || op == "disable") {
    auto r = op == "enable" ? service->enable() : service->disable();
    reply(r ? platform::shell::CommandOutcome(std::string("null")) : std::unexpected(r.error()));
    return true;
  }
  if (op == "is_enabled") {
    auto r = service->is_enabled();
    reply(r ? platform::shell::CommandOutcome(std::string(*r ? "true" : "false")) : std::unexpected(r.error()));
    return true;
  }
  return false;
}

}  // namespace velto::app
