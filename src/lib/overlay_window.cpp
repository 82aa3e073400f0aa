#include "lib/overlay_window.hpp"

#include <gtk/gtk.h>

#include "logging/log.hpp"
#include "overlay/gtk/gtk_overlay_host.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "portable/portable.hpp"
#include "settings/settings.hpp"
#include "web_assets/web_assets.hpp"

namespace velto::app {
namespace {

constexpr std::string_view kTarget = "velto_app_lib::overlay";

using platform::shell::Shell;

// An overlay host on a shell without windows: there is nothing to show, so
// the window cannot be made and the delayed hides have nothing to do.
class WindowlessOverlayHost final : public overlay::OverlayHost {
 public:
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
  std::weak_ptr<Shell> weak = app.shell_ptr();
  std::shared_ptr<overlay::OverlayHost> host;
  if (auto* gtk = dynamic_cast<platform::shell::GtkShell*>(&app.shell())) {
    overlay::gtk::GtkOverlayOptions o;
    o.title = kOverlayTitle;
    o.make_content = [gtk]() -> GtkWidget* {
      platform::shell::WindowSpec spec;
      spec.label = overlay::kWindowLabel;
      spec.url = std::string(web_assets::kOverlayPage);
      spec.title = kOverlayTitle;
      spec.width = 266;
      spec.height = 50;
      spec.visible = false;
      spec.decorations = false;
      spec.always_on_top = true;
      spec.skip_taskbar = true;
      spec.resizable = false;
      spec.maximizable = false;
      spec.transparent = true;
      spec.focusable = false;
      if (const auto& portable_dir = portable::init()) spec.data_directory = *portable_dir / "webview";
      auto view = gtk->create_view(spec);
      if (!view) {
        log::debug(kTarget, "Failed to create the recording overlay's web view: {}", view.error());
        return nullptr;
      }
      return *view;
    };
    o.emit_all = [weak](std::string_view event, const std::string& payload) {
      if (auto s = weak.lock()) s->emit(event, payload);
    };
    o.emit_to_overlay = [weak](std::string_view event, const std::string& payload) {
      if (auto s = weak.lock()) s->emit_to(overlay::kWindowLabel, event, payload);
    };
    host = std::make_shared<overlay::gtk::GtkOverlayHost>(std::move(o));
  } else {
    host = std::make_shared<WindowlessOverlayHost>(weak);
  }
  return overlay::Overlay::create(std::move(host), &overlay_settings);
}

}  // namespace velto::app
