#pragma once
// The recording overlay: a small window that floats above all others while a
// dictation runs, showing its stage, the microphone level and short notices.
// The native side decides when it is visible, how large it is and where it
// stands (centred on the monitor under the cursor, at the top or bottom), and
// tells the page what to draw through events. It is shown, moved and raised
// without ever being activated.
//
// Entry points callable from any thread only read settings, set the atomic
// flags and post to the main thread. The delayed hides (300 ms after a hide,
// 4 s after a notice) run as main-loop timers; each remembers the show
// generation it was armed in and does nothing when a newer show happened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/wire_enums.hpp"
#include "notices/notice_store.hpp"
#include "utils/clock.hpp"

namespace velto::overlay {

inline constexpr const char* kWindowLabel = "recording_overlay";
inline constexpr std::chrono::milliseconds kHideDelay{300};
inline constexpr std::chrono::seconds kNoticeDuration{4};
inline constexpr std::int64_t kMicLevelIntervalMs = 32;  // strictly more than this between events
inline constexpr const char* kMicLevelEvent = "mic-level";

struct Monitor {
  std::optional<std::string> name;
  std::uint32_t width = 0, height = 0;  // physical pixels
  std::int32_t x = 0, y = 0;            // top-left, virtual-screen coordinates
  double scale = 1.0;
};

struct Bounds {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Bounds&) const = default;
};

// What the overlay needs of the desktop shell. Window operations run on the
// main thread; post and post_delayed may be called from any thread.
class OverlayHost {
 public:
  virtual ~OverlayHost() = default;
  // Creates the hidden, undecorated, transparent, always-on-top window that
  // never takes the focus, at 266 x 50 logical pixels.
  virtual std::expected<void, std::string> create_window() = 0;
  virtual bool has_window() = 0;
  // Moves and sizes the window (physical pixels) without activating it.
  virtual std::expected<void, std::string> set_bounds(const Bounds& b) = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // Raises it to the top of the always-on-top band, without activating it.
  virtual void raise_window() = 0;
  virtual void emit_all(std::string_view event, const std::string& payload) = 0;
  virtual void emit_to_overlay(std::string_view event, const std::string& payload) = 0;
  virtual bool post(std::function<void()> task) = 0;
  virtual void post_delayed(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // The desktop's text scale in percent (100 when unknown).
  virtual std::optional<std::uint32_t> text_scale_percent() = 0;
};

struct OverlaySettings {
  OverlayStyle style = OverlayStyle::Minimal;
  OverlayPosition position = OverlayPosition::Bottom;
};

// Placement arithmetic: the size in logical pixels scaled by text scale and
// the monitor's scale, centred horizontally, 4 logical pixels from the top or
// 40 from the bottom (those margins scale with the monitor only).
Bounds compute_bounds(const Monitor& m, double logical_w, double logical_h, double text_scale,
                      OverlayPosition position);
// The text scale factor from a percentage: clamped to 1.0 .. 2.25.
double text_scale_factor(std::optional<std::uint32_t> percent);
// The monitor containing the point (right and bottom edges exclusive).
std::optional<Monitor> monitor_at(std::span<const Monitor> monitors, std::int32_t x, std::int32_t y);

class Overlay : public std::enable_shared_from_this<Overlay> {
 public:
  static std::shared_ptr<Overlay> create(std::shared_ptr<OverlayHost> host,
                                         std::function<OverlaySettings()> settings,
                                         std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr());

  // Set-up: creates the hidden window (none when no monitor is known).
  void create_window();
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

  void show_recording(std::string_view state);
  void hide();
  void show_notice(const notices::Notice& notice);
  void signal_recording_ready();
  void refresh_after_settings_change();
  // The command dismiss_overlay_notice.
  void dismiss_notice();
  // Called with each list of microphone levels.
  void emit_mic_level(std::span<const float> levels);

  bool recording_overlay_active() const { return recording_active_.load(); }
  std::uint64_t show_generation() const { return generation_.load(); }

  // Main thread.
  void show(const std::string& state);
  void update_position();
  std::expected<void, std::string> place(double w, double h);
  std::optional<Monitor> cursor_monitor();

 private:
  Overlay(std::shared_ptr<OverlayHost> host, std::function<OverlaySettings()> settings,
          std::shared_ptr<utils::Clock> clock)
      : host_(std::move(host)), settings_(std::move(settings)), clock_(std::move(clock)) {}

  std::shared_ptr<OverlayHost> host_;
  std::function<OverlaySettings()> settings_;
  std::shared_ptr<utils::Clock> clock_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> recording_active_{false};
  std::atomic<bool> large_requested_{false};
  std::atomic<bool> large_shown_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> last_notice_generation_{0};
  std::atomic<std::int64_t> last_mic_level_ms_{0};
};

}  // namespace velto::overlay
