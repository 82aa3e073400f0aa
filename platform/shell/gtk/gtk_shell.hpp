#pragma once
// The windowed shell on GTK 3 and WebKitGTK 4.1.
//
// - Windows: one GtkWindow with one WebKitWebView each (or a bare view for a
//   window built elsewhere, create_view), with the WindowSpec's
//   properties (size and minimum size, decorations, keep-above, taskbar,
//   transparency, never-focused). A close request goes to the window-event
//   hook, which may keep the window (the program hides it instead).
// - Pages come from the embedded assets through the "velto" URI scheme
//   ("velto://localhost/..."), with the security headers of AssetServer;
//   the "asset" scheme serves files of the asset scope
//   ("asset://localhost/<percent-encoded absolute path>"), which the
//   program's pages may also read (it answers their origin for CORS): the
//   file is checked and opened on the main thread and answered as a stream
//   that WebKit reads on GIO's worker threads, whole or the one byte range
//   the request asks for (206, or 416 past its end; see byte_ranges.hpp).
// - Commands: a script message handler with reply ("velto") per web view,
//   registered in a script world of its own: only the bridge script, which
//   runs in that world in the top frame, can reach it; the pages' scripts
//   (and any frame inside them) cannot. Each message carries the address of
//   the frame that sent it, and the command router judges the call by it.
//   The page's document-start script exposes window.__VELTO__ with
//   invoke(name, args), listen(event, handler), once and emit(event,
//   payload), talking to the bridge through DOM events.
// - Events: evaluate_javascript in the bridge's world, on the main thread,
//   only in views that show one of the program's pages ("velto://"). An
//   event sent to one window carries its label, and also reaches the pages
//   that watch that window's event (watch_events), where only listeners
//   bound to that window hear it. An
//   event for a view whose page is still loading waits (the last 256) and
//   reaches the page, in order, once it has loaded and its scripts listen.
//   The events of one turn of the task queue reach a page in one call, and
//   before any page call (call_page_function) made after them.
// - See-through views: drawn without compositing, WebKit keeps the colour of
//   pixels a page turns transparent, so 600 ms after the last event other
//   than the view's layout-keeping ones (WindowSpec) the view is drawn anew
//   (one pixel wider for 100 ms).
// - Navigation: a view only ever shows the program's pages. A link the user
//   follows to an http(s) address opens in the system's browser; every
//   other navigation away, and every new window, is refused.
// - Main-thread hand-over: post() appends to one FIFO queue drained by an
//   idle source, so tasks run in posting order, after the task that is
//   running when they are posted.
// - Files dragged from another program onto a view: their local paths
//   reach that page as "drag-drop-event" ({type: "enter", paths, position},
//   {type: "over", position}, {type: "drop", paths, position}, {type:
//   "leave"}; positions in physical pixels of the view); the web view
//   itself does not take them.
// - Theme: the program's dark-theme preference, which GTK applies to every
//   window (and marks on each toplevel as _GTK_THEME_VARIANT).
//
// Threads: GTK and WebKit are touched only on the main thread (the thread
// that constructs the shell and calls run()). post(), emit(), emit_to() and
// request_exit() may be called from any thread.
//
// Under Xvfb without GPU: WEBKIT_DISABLE_COMPOSITING_MODE=1 and
// LIBGL_ALWAYS_SOFTWARE=1 avoid the GL paths; as root the web process sandbox
// cannot start unless WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 (tests only).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/shell/assets.hpp"
#include "platform/shell/linux/single_instance.hpp"
#include "platform/shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;

namespace velto::platform::shell {

class InstanceClaim;

class GtkShell final : public Shell {
 public:
  struct Options {
    std::filesystem::path instance_dir;  // empty: user_runtime_dir()
    std::function<void(const std::string&)> warn;
    // The single-instance service claimed before the shell was made (see
    // linux/headless_shell.hpp); null: the shell claims its own.
    std::shared_ptr<InstanceClaim> claim;
  };

  // None when no display can be opened. GTK starts on the thread that calls
  // run() (the main thread); window operations belong inside run().
  static std::shared_ptr<GtkShell> create(Options options);
  ~GtkShell() override;

  std::string_view kind() const override { return "gtk"; }

  void register_service(std::string_view name) override;
  std::vector<std::string> services() const override;
  void add_init_script(std::string script) override;
  InstanceOutcome register_single_instance(const ForwardedLaunch& self,
                                           std::function<void(ForwardedLaunch)> on_forward) override;

  int run(std::function<void()> on_start) override;
  void request_exit(int status) override;
  void post(std::function<void()> task) override;
  void exit_when_readable(int fd, int status) override;

  void emit(std::string_view event, std::string_view payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
  void watch_events(std::string_view watcher, std::string_view target, std::string_view event, bool on) override;

  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  // A web view with everything create_window gives one (page, command
  // channel, events, data folder, transparency, never focused unless
  // `window.focusable`), for a window the caller builds itself: the caller
  // adds it to its window. Known under `window.label` to emit_to() and the
  // window operations, which act on the window it is in; the record ends
  // when the view is destroyed. Main thread.
  std::expected<GtkWidget*, std::string> create_view(const WindowSpec& window);
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::optional<MonitorInfo> window_monitor(std::string_view label) const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<void, std::string> disable_browser_accelerators(std::string_view label) override;
  // GTK 3 themes belong to the program, not to one window: fixing the theme
  // of one window sets the program's dark-theme preference
  // (gtk-application-prefer-dark-theme) for all, and following the desktop
  // resets it to the desktop's value. The change reaches the window-event
  // hook as ThemeChanged.
  std::expected<void, std::string> set_window_theme(std::string_view label, std::optional<bool> dark) override;
  std::optional<bool> window_theme_dark(std::string_view label) const override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, LaunchError> launch_application(std::string_view desktop_id) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  // GtkFileChooserNative, modal over the window when it exists; without a
  // title of its own it takes that window's title.
  void show_file_dialog(std::string_view parent, FileDialogRequest request,
                        std::function<void(FileDialogResult)> done) override;
  // GtkMessageDialog titled with the product name, kept above other windows.
  void show_error_dialog(std::string text, std::string detail, std::chrono::seconds bound) override;
  std::optional<WindowInfo> window_info(std::string_view label) const override;

  // Runs `body` as an async function in the window's page (it may await) and
  // hands its result, as JSON text, or the error to `done` on the main
  // thread. For diagnostics and tests.
  void call_page_function(std::string_view label, std::string body,
                          std::function<void(std::expected<std::string, std::string>)> done);

  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  std::expected<std::filesystem::path, std::string> app_config_dir() const override;

  struct Impl;

 private:
  explicit GtkShell(Options options);
  std::unique_ptr<Impl> impl_;
};

// Gives a GTK toplevel the X11 class (WM_CLASS) `name`, `class_name` once it
// is realised (at once when it already is); other displays keep GDK's.
// Window managers and tools find a window by it; GTK's own setter is
// deprecated.
void set_window_class(GtkWidget* window, const std::string& name, const std::string& class_name);

}  // namespace velto::platform::shell
