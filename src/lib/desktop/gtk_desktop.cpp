// The desktop table on GTK 3: GtkShell with WebKitGTK views, the tray hosts
// of platform/tray/linux and the overlay window of overlay/gtk.
#include <gtk/gtk.h>

#include "lib/desktop/desktop.hpp"
#include "logging/log.hpp"
#include "overlay/gtk/gtk_overlay_host.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "platform/tray/linux/gtk_tray_host.hpp"

namespace velto::app::desktop {
namespace {

constexpr std::string_view kTarget = "velto_app_lib::overlay";

// Hands the option fields on unchanged; an empty folder or a null claim leaves the choice to the
// shell.
std::shared_ptr<platform::shell::Shell> make_shell(ShellOptions options) {
  platform::shell::GtkShell::Options o;
  o.instance_dir = std::move(options.instance_dir);
  o.warn = std::move(options.warn);
  o.claim = std::move(options.claim);
  return platform::shell::GtkShell::create(std::move(o));
}

std::shared_ptr<platform::tray::TrayHost> make_tray_host(const std::filesystem::path& resource_root) {
  platform::tray::gtk::HostOptions ho;
  ho.resource_root = resource_root;
  return platform::tray::gtk::make_tray_host(ho);
}

// Gives null unless the shell is a GtkShell, since the overlay's content is built through that
// class's own create_view.
std::shared_ptr<overlay::OverlayHost> make_overlay_host(const std::shared_ptr<platform::shell::Shell>& shell,
                                                        OverlayView view) {
  auto* gtk = dynamic_cast<platform::shell::GtkShell*>(shell.get());
  if (!gtk) return nullptr;
  // The two emit callbacks hold the shell weakly, so they do not extend its life, and an event
  // raised after the shell is gone is dropped.
  std::weak_ptr<platform::shell::Shell> weak = shell;
  overlay::gtk::GtkOverlayOptions o;
  o.title = view.title;
  // Captures the view by value, because the parameter ends with this call while the callback moves
  // into the host.
  o.make_content = [gtk, view]() -> GtkWidget* {
    platform::shell::WindowSpec spec;
    spec.label = view.label;
    spec.url = view.url;
    spec.title = view.title;
    spec.width = view.width;
    spec.height = view.height;
    spec.visible = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.resizable = false;
    spec.maximizable = false;
    spec.transparent = true;
    spec.layout_keeping_events = {overlay::kMicLevelEvent};
    spec.state_events = {overlay::kMicLevelEvent};
    spec.focusable = false;
    spec.data_directory = view.data_directory;
    auto made = gtk->create_view(spec);
    // A view that cannot be made is logged at debug level and reported to the overlay host as
    // null.
    if (!made) {
      log::debug(kTarget, "Failed to create the recording overlay's web view: {}", made.error());
      return nullptr;
    }
    return *made;
  };
  o.emit_all = [weak](std::string_view event, const std::string& payload) {
    if (auto s = weak.lock()) s->emit(event, payload);
  };
  // Keeps its own copy of the label, the same one create_view is given above, so the event is
  // addressed to the overlay's view.
  o.emit_to_overlay = [weak, label = view.label](std::string_view event, const std::string& payload) {
    if (auto s = weak.lock()) s->emit_to(label, event, payload);
  };
  return std::make_shared<overlay::gtk::GtkOverlayHost>(std::move(o));
}

}  // namespace

const Table& gtk_desktop() {
  // The initialisers must follow the field order of Table. The static is built once, on the first
  // call, and lasts until the process exits, so a pointer to it, such as the module's entry
  // returns, stays valid.
  static const Table table{&make_shell, &make_tray_host, &platform::tray::gtk::load_image, &make_overlay_host};
  return table;
}

}  // namespace velto::app::desktop
