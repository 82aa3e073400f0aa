#pragma once
// Connects the launches that a second process forwards to the running
// instance with the dictation: "--toggle-transcription" and
// "--toggle-post-process", queued by the start-up module on its input
// channel, reach the coordinator (with their send instants); "--cancel" runs
// the dictation's cancel operation.

#include <memory>

#include "actions/dictation.hpp"
#include "platform/shell/shell.hpp"
#include "signal_handle/coordinator_seam.hpp"

namespace velto::actions::wiring {

// A Surface that sends the dictation's events to the pages through the
// shell and logs the overlay, tray, notice and sound requests at debug level
// (target "velto_app_lib::actions"), for set-ups where those parts are not
// present.
class ShellEventSurface final : public Surface {
 public:
  explicit ShellEventSurface(platform::shell::AppHandle app) : app_(std::move(app)) {}
  void overlay_show_recording(std::string_view state) override;
  void overlay_show_notice(const Notice& notice) override;
  void overlay_signal_ready() override {}
  void overlay_hide() override {}
  bool overlay_showing_dictation() override { return false; }
  void tray_sync(TrayState) override {}
  void notice_raise(const Notice& notice) override;
  void notices_dismiss_dictation() override {}
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override;
  // Through the application's mounted event table.
  std::expected<void, std::string> emit_event(const DictationEvent& event) override;
  void play_sound(Sound, bool) override {}
  void set_cancel_shortcut_wanted(bool) override {}

 private:
  platform::shell::AppHandle app_;
};

void connect_forwarding(std::shared_ptr<coordinator::TranscriptionCoordinator> seam, std::shared_ptr<Dictation> d,
                        transcription_coordinator::TranscriptionCoordinator coordinator);

}  // namespace velto::actions::wiring
