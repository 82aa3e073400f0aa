#pragma once
// The windowed desktop: the GTK shell with its web views, the tray host on
// the desktop's tray and the recording overlay's window.
//
// These need GTK, WebKitGTK and the indicator library, a few hundred shared
// libraries that take the dynamic loader a quarter of a second to map and
// relocate. They are built into a module beside the executable
// (libvelto-desktop.so) and loaded only when the program runs with windows,
// so the headless commands, the engine worker and a launch forwarded to the
// running instance never map them. The module holds only the GTK side's own
// code: the program's functions it calls resolve against the executable,
// which exports them (and keeps every one the module needs, see
// cmake/loadable_module.cmake), so there is one copy of every function and
// piece of state (logging, settings).
//
// Tests that run the application set-up in-process link the GTK side
// statically and hand its table over (gtk_desktop()).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "overlay/overlay.hpp"
#include "platform/shell/shell.hpp"
#include "platform/tray/tray_host.hpp"

namespace velto::platform::shell {
class InstanceClaim;
}

namespace velto::app::desktop {

// The module's file name, looked up beside the executable.
inline constexpr const char* kModuleFile = "libvelto-desktop.so";
// The module's one exported C function, of type EntryPoint: returns the table.
inline constexpr const char* kEntryPoint = "velto_desktop_table";

struct ShellOptions {
  std::filesystem::path instance_dir;  // empty: the user's runtime folder
  std::function<void(const std::string&)> warn;
  // The single-instance service the program claimed before loading the
  // module; null: the shell claims its own.
  std::shared_ptr<platform::shell::InstanceClaim> claim;
};

// What the overlay's window shows: the page of the shell's web view.
struct OverlayView {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  std::filesystem::path data_directory;  // empty: the shell's default
};

struct Table {
  // The windowed shell; null when no display can be opened.
  std::shared_ptr<platform::shell::Shell> (*make_shell)(ShellOptions options);
  // The tray host the desktop answers on: StatusNotifier, XEmbed or none.
  // Relative icon paths resolve against `resource_root`.
  std::shared_ptr<platform::tray::TrayHost> (*make_tray_host)(const std::filesystem::path& resource_root);
  // Reads an icon file into the tray's image form.
  std::expected<platform::tray::Image, std::string> (*load_tray_image)(const std::string& path);
  // The overlay's window host on `shell` (the shell this table made), whose
  // content is a transparent, never-focused web view of `view`; null when
  // the shell has no windows.
  std::shared_ptr<overlay::OverlayHost> (*make_overlay_host)(const std::shared_ptr<platform::shell::Shell>& shell,
                                                             OverlayView view);
};

// The table behind the running windowed shell, kept in the application's
// state for the set-up steps that make the tray and the overlay.
struct InUse {
  explicit InUse(const Table* t) : table(t) {}
  const Table* table;
};

using EntryPoint = const Table* (*)();

// Loads the module beside the running executable (once; later calls return
// the first outcome). The error names the file and the loader's reason.
std::expected<const Table*, std::string> load_module();

// The table of the statically linked GTK side (velto_app_desktop_gtk).
const Table& gtk_desktop();

}  // namespace velto::app::desktop
