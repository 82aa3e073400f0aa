/*
 * Brings the tray icon, menu and tooltip up to date with snapshots taken at the caller's request.
 * The sync calls go through request(), which stores a snapshot and, if none is waiting, posts one
 * apply() to the main thread. apply() compares that snapshot with what was last applied and calls
 * the host. The mutex guards the shared fields and is released around the dependency and host
 * calls, so slow work there does not hold up other callers.
 */
#include "tray/tray_state.hpp"

#include "logging/log.hpp"

namespace velto::tray {
namespace {
constexpr std::string_view kTarget = "velto_app_lib::tray";
}

TrayActivity TrayController::activity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return activity_;
}

void TrayController::sync() { request(std::nullopt, false); }
void TrayController::sync_after_action(TrayActivity activity) { request(activity, false); }
void TrayController::sync_after_menu() { request(std::nullopt, true); }

void TrayController::request(std::optional<TrayActivity> activity, bool clear_menu) {
  std::uint64_t n;
  TrayActivity a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (activity) activity_ = *activity;
    // With no applied menu on record, apply() counts the menu as changed even if the new model
    // equals the old one.
    if (clear_menu) applied_menu_.reset();
    // Numbered under the same lock that copies the activity, so a higher number never carries an
    // older activity.
    n = ++request_seq_;
    a = activity_;
  }
  TraySnapshot s = deps_.build_snapshot(a);
  bool cached;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cached = icon_cache_.contains(s.icon);
  }
  std::optional<platform::tray::Image> image;
  if (!cached) {
    auto loaded = deps_.load_icon(s.icon);
    // A failed load does not stop the request: the menu can still be updated, and a later request
    // tries the icon again.
    if (loaded) {
      image = std::move(*loaded);
    } else {
      log::error(kTarget, "Failed to load tray icon '{}': {}", s.icon, loaded.error());
    }
  }
  bool pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the sequence check, so a decoded icon is kept even if its snapshot is dropped.
    if (image) icon_cache_.insert_or_assign(s.icon, std::move(*image));
    // If request 2 stores its snapshot first, latest_seq_ is 2 and request 1 stops here.
    if (n < latest_seq_) {
      log::trace(kTarget, "tray sync: request {} superseded by {}", n, latest_seq_);
      return;
    }
    latest_ = std::move(s);
    latest_seq_ = n;
    // An apply that has not started yet will read the snapshot just stored, so a second post is
    // not needed.
    pending = apply_pending_;
    apply_pending_ = true;
  }
  if (pending) {
    log::trace(kTarget, "tray sync: apply already pending");
    return;
  }
  dispatch_apply();
}

void TrayController::dispatch_apply() {
  auto posted = deps_.post_to_main([this] { apply(); });
  if (!posted) {
    log::error(kTarget, "Failed to dispatch tray update to the main thread: {}", posted.error());
    std::lock_guard<std::mutex> lock(mu_);
    // Left set, the flag would make later requests wait for an apply that was not posted.
    apply_pending_ = false;
  }
}

void TrayController::apply() {
  const auto start = std::chrono::steady_clock::now();
  TrayMenuModel m;
  std::string icon;
  bool icon_changed, menu_changed;
  std::optional<platform::tray::Image> image;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared under the lock that reads latest_, so a snapshot stored after this block posts its
    // own apply.
    apply_pending_ = false;
    if (!latest_) return;
    m = latest_->menu;
    icon = latest_->icon;
    icon_changed = !applied_icon_ || *applied_icon_ != icon;
    menu_changed = !applied_menu_ || !(*applied_menu_ == m);
    if (!icon_changed && !menu_changed) {
      log::trace(kTarget, "tray apply: nothing changed");
      return;
    }
    if (auto it = icon_cache_.find(icon); it != icon_cache_.end()) image = it->second;
  }
  bool icon_applied = false, menu_applied = false;
  if (icon_changed) {
    if (!image) {
      log::error(kTarget, "Tray icon '{}' is not loaded", icon);
    } else if (auto r = host_->set_icon(icon, *image); !r) {
      log::error(kTarget, "Failed to update tray icon '{}': {}", icon, r.error());
    } else {
      icon_applied = true;
    }
  }
  if (menu_changed) {
    BuiltMenu built = build_menu(m, deps_.updater_locked);
    if (auto r = host_->set_menu(built.menu); !r) {
      log::error(kTarget, "Failed to set tray menu: {}", r.error());
    } else {
      menu_applied = true;
      if (auto t = host_->set_tooltip(built.tooltip); !t) {
        log::error(kTarget, "Failed to set tray tooltip: {}", t.error());
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only what succeeded is recorded; a failed part still differs and is tried at the next apply.
    if (icon_applied) applied_icon_ = icon;
    if (menu_applied) applied_menu_ = m;
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  log::debug(kTarget, "tray apply: icon={} menu={} busy={} took={}us", icon_changed ? icon : "unchanged",
             menu_changed ? "rebuilt" : "unchanged", m.busy ? "true" : "false", took.count());
}

void TrayController::set_visible(bool visible) {
  if (auto r = host_->set_visible(visible); !r) {
    log::error(kTarget, "Failed to set tray visibility: {}", r.error());
  } else {
    log::info(kTarget, "Tray visibility set to: {}", visible ? "true" : "false");
  }
}

}  // namespace velto::tray
