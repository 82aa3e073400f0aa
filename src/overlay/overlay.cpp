/*
 * Turns requests to show, hide or move the overlay into calls on the host, which owns the real
 * window. show_recording and show_notice set flags on the calling thread and post the rest, so
 * show and place run later as host tasks. Each show with a window raises generation_, and delayed
 * hides compare that number with the one they captured, so no timer is ever cancelled.
 * create_window has to succeed first, since show and update_position return early without a
 * window.
 */
#include "overlay/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/json.hpp"
#include "logging/log.hpp"

namespace velto::overlay {
namespace {

constexpr std::string_view kTarget = "velto_app_lib::overlay";

// Chooses between the two window sizes: 400 x 120 for these states, 266 x 50 for any other.
bool is_large(std::string_view state) { return state == "streaming" || state == "live_notice"; }

// Half away from zero, clamped to the signed 32-bit range; NaN gives 0.
std::int32_t round_clamped(double v) {
  // NaN would pass through the clamp, and converting it or an out-of-range double to an integer is
  // undefined, so both are dealt with before the cast.
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  r = std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(r);
}

}  // namespace

// 150 gives 1.5, 80 is lifted to 1.0 and 300 is cut to 2.25. A missing value counts as no scaling.
double text_scale_factor(std::optional<std::uint32_t> percent) {
  if (!percent) return 1.0;
  return std::clamp(static_cast<double>(*percent) / 100.0, 1.0, 2.25);
}

// On a 1920 x 1080 monitor at 0,0 with scale 1.5 and text scale 1, a 266 x 50 overlay at the
// bottom becomes 399 x 75, with y = 1080 - 75 - 60 = 945 and x = 760.5, rounded to 761. The size
// is rounded first and the position derived from it, so the margin and centring fit the real
// window.
Bounds compute_bounds(const Monitor& m, double w, double h, double t, OverlayPosition position) {
  const double s = m.scale;
  const double k = t * s;
  Bounds b;
  b.height = std::max(1, round_clamped(h * k));
  b.width = std::max(1, round_clamped(w * k));
  if (position == OverlayPosition::Bottom) {
    b.y = round_clamped(static_cast<double>(m.y) + m.height - b.height - 40.0 * s);
  } else {
    b.y = round_clamped(static_cast<double>(m.y) + 4.0 * s);
  }
  // The monitor width is unsigned; as a double the difference may go negative, which centres an
  // overlay wider than the monitor.
  b.x = round_clamped(static_cast<double>(m.x) + (static_cast<double>(m.width) - b.width) * 0.5);
  return b;
}

std::optional<Monitor> monitor_at(std::span<const Monitor> monitors, std::int32_t x, std::int32_t y) {
  for (const auto& m : monitors) {
    // The edges are summed in 64 bits, so a monitor near the end of the 32-bit range cannot
    // overflow. Where monitors overlap, the first in the list wins.
    const std::int64_t left = m.x, top = m.y;
    if (left <= x && x < left + m.width && top <= y && y < top + m.height) return m;
  }
  return std::nullopt;
}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required because
// posted tasks call shared_from_this to keep the object alive.
std::shared_ptr<Overlay> Overlay::create(std::shared_ptr<OverlayHost> host, std::function<OverlaySettings()> settings,
                                         std::shared_ptr<utils::Clock> clock) {
  return std::shared_ptr<Overlay>(new Overlay(std::move(host), std::move(settings), std::move(clock)));
}

// Falls back to the primary monitor when the cursor is unknown or lies in a gap between monitors.
std::optional<Monitor> Overlay::cursor_monitor() {
  if (auto cursor = host_->cursor_position()) {
    auto all = host_->monitors();
    if (auto m = monitor_at(all, cursor->first, cursor->second)) return m;
  }
  return host_->primary_monitor();
}

void Overlay::create_window() {
  if (!cursor_monitor()) {
    log::debug(kTarget, "Failed to determine overlay position, not creating overlay window");
    return;
  }
  if (auto r = host_->create_window(); !r) {
    log::debug(kTarget, "Failed to create recording overlay window: {}", r.error());
    return;
  }
  log::debug(kTarget, "Recording overlay window created successfully (hidden)");
}

// Cursor, monitors, text scale and settings are read anew on every call, so a change takes effect
// at the next placement.
std::expected<void, std::string> Overlay::place(double w, double h) {
  auto monitor = cursor_monitor();
  if (!monitor) return std::unexpected(std::string("failed to determine the monitor containing the cursor"));
  const double t = text_scale_factor(host_->text_scale_percent());
  const Bounds b = compute_bounds(*monitor, w, h, t, settings_().position);
  if (auto r = host_->set_bounds(b); !r) return std::unexpected("failed to set overlay bounds: " + r.error());
  log::debug(kTarget, "windows overlay bounds: x={} y={} width={} height={} scale={} text_scale={}", b.x, b.y, b.width,
             b.height, monitor->scale, t);
  return {};
}

void Overlay::show_recording(std::string_view state) {
  if (settings_().style == OverlayStyle::None) return;
  // The flags are set before posting, so a notice raised before the task runs already sees the
  // requested size. The state is copied because the caller's view may be gone by then.
  recording_active_.store(true);
  large_requested_.store(is_large(state));
  host_->post([self = shared_from_this(), s = std::string(state)] { self->show(s); });
}

void Overlay::show(const std::string& state) {
  const double w = is_large(state) ? 400 : 266, h = is_large(state) ? 120 : 50;
  if (!host_->has_window()) return;
  const auto t0 = std::chrono::steady_clock::now();
  // Raised before the window is touched, so hides armed by earlier sessions become stale.
  generation_.fetch_add(1);
  large_shown_.store(is_large(state));
  if (auto r = place(w, h); !r) log::error(kTarget, "Failed to place recording overlay: {}", r.error());
  const auto t1 = std::chrono::steady_clock::now();
  host_->show_window();
  // Posted rather than called, so the raise happens in a later task, after this one has shown the
  // window.
  host_->post([host = host_] { host->raise_window(); });
  const auto t2 = std::chrono::steady_clock::now();
  // Placed again now that the window is visible. A failed placement is only logged, and the
  // overlay still appears.
  if (auto r = place(w, h); !r) log::error(kTarget, "Failed to re-assert recording overlay position: {}", r.error());
  const auto t3 = std::chrono::steady_clock::now();
  auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  log::debug(kTarget, "overlay '{}': set_size={}us pos_calc={}us set_pos={}us show={}us", state, us(t1 - t0), 0,
             us(t3 - t2), us(t2 - t1));
  host_->emit_all("show-overlay", json::escape_string(state));
}

void Overlay::hide() {
  recording_active_.store(false);
  large_requested_.store(false);
  if (!host_->has_window()) return;
  host_->emit_all("hide-overlay", "null");
  // If the last show made generation 5 and another makes it 6 within the 300 ms, the timer finds 6
  // and leaves the window up. The page has its hide event from the start of that delay.
  const std::uint64_t g = generation_.load();
  host_->post_delayed(kHideDelay, [self = shared_from_this(), g] {
    if (self->generation_.load() == g) {
      self->host_->hide_window();
    } else {
      log::debug(kTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
    }
  });
}

void Overlay::show_notice(const notices::Notice& notice) {
  if (!enabled_.load()) {
    hide();
    return;
  }
  recording_active_.store(false);
  // large_requested_ still holds the last recording's choice unless a hide cleared it, so a notice
  // following a large overlay keeps the large size.
  const std::string state = large_requested_.load() ? "live_notice" : "notice";
  host_->post([self = shared_from_this(), notice, state] {
    self->host_->emit_to_overlay("overlay-notice", notices::to_json(notice));
    self->show(state);
    // Read after show has raised it, so the timer belongs to this notice. An undisturbed notice
    // starts hiding after 4 s and its window goes 300 ms later.
    const std::uint64_t g = self->generation_.load();
    self->last_notice_generation_.exchange(g);
    self->host_->post_delayed(std::chrono::duration_cast<std::chrono::milliseconds>(kNoticeDuration), [self, g] {
      if (self->generation_.load() == g) self->hide();
    });
  });
}

void Overlay::dismiss_notice() {
  // A notice shown as generation 7 is no longer dismissed once a recording has made it 8, so a
  // late click cannot close the newer overlay.
  if (generation_.load() == last_notice_generation_.load()) hide();
}

void Overlay::signal_recording_ready() {
  if (!enabled_.load()) return;
  host_->post([host = host_] { host->emit_to_overlay("recording-ready", "null"); });
}

void Overlay::refresh_after_settings_change() {
  host_->post([self = shared_from_this()] { self->update_position(); });
}

void Overlay::update_position() {
  if (!host_->has_window()) return;
  // Uses the size last shown, not the one last requested. The generation stays as it is, so a
  // pending hide still takes effect.
  const bool large = large_shown_.load();
  if (auto r = place(large ? 400 : 266, large ? 120 : 50); !r) {
    log::error(kTarget, "Failed to update recording overlay position: {}", r.error());
  }
}

void Overlay::emit_mic_level(std::span<const float> levels) {
  if (!enabled_.load()) return;
  const auto since_epoch = clock_->system_now().time_since_epoch();
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (now < 0) now = 0;
  const std::int64_t last = last_mic_level_ms_.load();
  const std::int64_t elapsed = now > last ? now - last : 0;
  // A gap of 32 ms is dropped and one of 33 ms is sent. The stored time moves only when an event
  // is sent, so dropped calls do not push the next one back.
  if (elapsed <= kMicLevelIntervalMs) return;
  last_mic_level_ms_.store(now);
  std::string payload = json::to_compact([&](json::Writer& w) {
    w.begin_array();
    for (float v : levels) w.write_f32(v);
    w.end_array();
  });
  host_->emit_to_overlay(kMicLevelEvent, payload);
}

}  // namespace velto::overlay
