/*
 * Builds the recording overlay for the shell in use. make_overlay() asks the windowed desktop,
 * when the shared state holds one, for a host showing the overlay page, and falls back to a host
 * without a window if there is no desktop or it returns null. Either way the caller gets an
 * Overlay with a host behind it, so its users need not ask which kind of shell is running.
 */
#include "lib/overlay_window.hpp"

#include "data_folder/data_folder.hpp"
#include "lib/desktop/desktop.hpp"
#include "portable/portable.hpp"
#include "settings/settings.hpp"
#include "web_assets/web_assets.hpp"

namespace velto::app {
namespace {

using platform::shell::Shell;

// An overlay host on a shell without windows: there is nothing to show, so
// the window cannot be made and the delayed hides have nothing to do.
class WindowlessOverlayHost final : public overlay::OverlayHost {
 public:
  // A weak pointer, so the host does not prolong the shell's life. The event calls do nothing once
  // the shell is gone.
  explicit WindowlessOverlayHost(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}
  std::expected<void, std::string> create_window() override {
    return std::unexpected(std::string("this shell has no windows"));
  }
  bool has_window() override { return false; }
  std::expected<void, std::string> set_bounds(const overlay::Bounds&) override { return {}; }
  void show_window() override {}
  void hide_window() override {}
  void raise_window() override {}
  void emit_all(std::string_view event, const std::string& payload) override {
    if (auto s = shell_.lock()) s->emit(event, payload);
  }
  void emit_to_overlay(std::string_view event, const std::string& payload) override {
    if (auto s = shell_.lock()) s->emit_to(overlay::kWindowLabel, event, payload);
  }
  bool post(std::function<void()> task) override {
    auto s = shell_.lock();
    // False tells the caller that the task was dropped and will not run.
    if (!s) return false;
    s->post(std::move(task));
    return true;
  }
  void post_delayed(std::chrono::milliseconds, std::function<void()>) override {}
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return std::nullopt; }
  std::vector<overlay::Monitor> monitors() override { return {}; }
  std::optional<overlay::Monitor> primary_monitor() override { return std::nullopt; }
  std::optional<std::uint32_t> text_scale_percent() override { return std::nullopt; }

 private:
  std::weak_ptr<Shell> shell_;
};

}  // namespace

overlay::OverlaySettings overlay_settings() {
  const settings::AppSettings s = settings::get_settings();
  return {s.overlay_style, s.overlay_position};
}

std::shared_ptr<overlay::Overlay> make_overlay(const platform::shell::AppHandle& app) {
  std::shared_ptr<overlay::OverlayHost> host;
  if (auto in_use = app.try_state<desktop::InUse>()) {
    desktop::OverlayView view;
    view.label = overlay::kWindowLabel;
    view.url = std::string(web_assets::kOverlayPage);
    view.title = kOverlayTitle;
    view.width = 266;
    view.height = 50;
    // Set only in a portable run. Otherwise the view keeps its default data directory.
    if (const auto& portable_dir = portable::init()) view.data_directory = *portable_dir / data_folder::kWebview;
    host = in_use->table->make_overlay_host(app.shell_ptr(), std::move(view));
  }
  if (!host) host = std::make_shared<WindowlessOverlayHost>(app.shell_ptr());
  // The settings go in as a function, not as a value, so a changed style or position can be seen
  // without making a new overlay.
  return overlay::Overlay::create(std::move(host), &overlay_settings);
}

}  // namespace velto::app
