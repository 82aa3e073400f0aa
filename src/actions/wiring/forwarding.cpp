/*
 * Logs overlay and notice requests, emits dictation events through the application shell, and
 * connects a coordinator and a cancel handler to a dictation.
 */
#include "actions/wiring/forwarding.hpp"

#include "ipc/events/shell_events.hpp"
#include "logging/log.hpp"
#include "signal_handle/signal_handle.hpp"
#include "transcription_coordinator/seam_bridge.hpp"

namespace velto::actions::wiring {

void ShellEventSurface::overlay_show_recording(std::string_view state) {
  log::debug(kLogTarget, "Overlay state: {}", state);
}

void ShellEventSurface::overlay_show_notice(const Notice& notice) {
  log::debug(kLogTarget, "Overlay notice: {}", notice_code_name(notice.code));
}

void ShellEventSurface::notice_raise(const Notice& notice) {
  log::debug(kLogTarget, "Notice raised: {}", notice_code_name(notice.code));
}

std::expected<void, std::string> ShellEventSurface::emit(std::string_view event, const std::string& payload) {
  // An empty handle is tested before use and comes back to the caller as an error text.
  if (!app_) return std::unexpected(std::string("no application shell"));
  app_.emit(event, payload);
  return {};
}

std::expected<void, std::string> ShellEventSurface::emit_event(const DictationEvent& event) {
  if (!app_) return std::unexpected(std::string("no application shell"));
  const ipc::TypedEmitter emitter = ipc::app_emitter(app_);
  // The lambda is instantiated for every alternative of DictationEvent, so a new event type
  // compiles only if the emitter accepts it.
  return std::visit([&](const auto& payload) { return emitter(payload); }, event);
}

void connect_forwarding(std::shared_ptr<coordinator::TranscriptionCoordinator> seam, std::shared_ptr<Dictation> d,
                        transcription_coordinator::TranscriptionCoordinator coordinator) {
  transcription_coordinator::connect_seam(*seam, std::move(coordinator));
  // The registered handler outlives this call, so it holds the dictation weakly: it does not
  // prolong the dictation's life, and a cancel that arrives after its end does nothing.
  std::weak_ptr<Dictation> weak = d;
  signal_handle::set_cancel_operation([weak](const platform::shell::AppHandle&) {
    if (auto p = weak.lock()) p->cancel_current_operation();
  });
}

}  // namespace velto::actions::wiring
