#pragma once
// The application shell: windows, events to the pages, the main-thread event
// loop, shared state, per-user folders and the single-instance service.
//
// Backings:
//   - GtkShell (platform/shell/gtk, with a display): GTK 3 + WebKitGTK 4.1.
//   - HeadlessShell (platform/shell/linux): no windows; events are dropped;
//     the event loop only runs posted tasks. Used without a display and by
//     the headless command-line modes.
//   - FakeShell (platform/shell/fake): records windows, events, services and
//     exit requests for tests; page calls are injected with invoke().
// The headless and fake shells share RecordingShell (records of windows and
// services, the task loop); see recording_shell.hpp.
//
// Threads: post(), request_exit(), emit() and emit_to() may be called from
// any thread. Window operations and run() belong to the main thread; other
// threads reach them through post(), whose tasks run in FIFO order after the
// task that is running now. Nothing here blocks without a bound.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/asset_scope.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/ipc.hpp"
#include "platform/shell/state.hpp"

namespace velto::platform::shell {

// The program's identifier; names the per-user folders and the instance socket.
inline constexpr std::string_view kAppIdentifier = "tw.ornel.quibquibquib";

struct WindowSpec {
  std::string label;   // "main", "recording_overlay", ...
  std::string url;     // page inside the embedded assets ("/" = main page)
  std::string title;
  int width = 0;       // initial inner size, logical pixels
  int height = 0;
  int min_width = 0;   // minimum inner size; 0 = none
  int min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool transparent = false;  // see-through background (window and page)
  // Of a see-through view: events after which its page keeps its layout, so
  // that no fresh drawing follows them (see GtkShell).
  std::vector<std::string> layout_keeping_events;
  // Events that each tell only the current state (a level): while the page
  // is not loaded yet, a held one is replaced by the next of its name, so
  // that a page slow to load still gets every other event.
  std::vector<std::string> state_events;
  bool focusable = true;     // false: never takes the keyboard focus
  std::filesystem::path data_directory;  // web view data folder; empty = default
};

// A picture of RGBA pixels (8 bits a channel, not premultiplied), row by
// row from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// A monitor as the window system reports it.
struct MonitorInfo {
  int x = 0, y = 0;           // physical position
  int width = 0, height = 0;  // physical size
  double scale = 1.0;
};

// Events of a window, delivered to the window-event hook on the main thread.
struct WindowEvent {
  enum class Kind { CloseRequested, ThemeChanged };
  Kind kind = Kind::CloseRequested;
  bool dark = false;           // ThemeChanged: the new theme is dark
  bool prevent_close = false;  // CloseRequested: set by the hook to keep the window
};
using WindowEventHook = std::function<void(std::string_view label, WindowEvent& event)>;

// What a window looks like now, as the pages may ask.
struct WindowInfo {
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool enabled = true;
  // Physical pixels: the content area and the whole window with its frame.
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  double scale = 1.0;
  std::optional<bool> dark;  // the window's theme, when known
};

// A file chooser as the pages ask for one.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct FileDialogRequest {
  bool save = false;       // choose a file name to write (else files to open)
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  std::string title;
  std::vector<FileFilter> filters;
  std::filesystem::path default_path;  // a folder, or a file to start from
};
// The chosen paths; none when the user cancelled.
using FileDialogResult = std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>;

// A launch handed over by a second process.
struct ForwardedLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

enum class InstanceRole {
  Primary,     // this process is the running instance and now listens
  Forwarded,   // another instance took this launch; this process should exit 0
  Unavailable,  // the service could not be set up; this process runs on alone
  Refused       // another instance runs but did not take this launch; this process
                // must exit non-zero and never run as a second instance
};

struct InstanceOutcome {
  InstanceRole role = InstanceRole::Unavailable;
  std::string error;  // why, when Unavailable or Refused
};

// Why an installed application could not be started.
struct LaunchError {
  enum class Kind { NotInstalled, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // "gtk", "headless" or "fake".
  virtual std::string_view kind() const = 0;

  // ---- Services --------------------------------------------------------------
  // Records that a named platform service was registered (order matters).
  virtual void register_service(std::string_view name) = 0;
  virtual std::vector<std::string> services() const = 0;

  // Single-instance forwarding. When another instance runs, hands it `self`
  // and returns Forwarded. Otherwise becomes the instance that others reach:
  // `on_forward` is then called on the main thread for each accepted launch.
  virtual InstanceOutcome register_single_instance(
      const ForwardedLaunch& self, std::function<void(ForwardedLaunch)> on_forward) = 0;

  // ---- Event loop --------------------------------------------------------------
  // Runs the loop on the calling (main) thread: first `on_start`, then posted
  // tasks in FIFO order, until request_exit(). Returns the requested status.
  virtual int run(std::function<void()> on_start) = 0;
  // Asks the loop to end with `status`. Any thread.
  virtual void request_exit(int status) = 0;
  // Queues `task` for the main thread. Any thread; never blocks.
  virtual void post(std::function<void()> task) = 0;
  // Ends the loop with `status` once `fd` is readable (for example the
  // termination-signal pipe), after the tasks posted before that and the
  // input already due (a tray click that was answered, say) have run.
  // Register before run().
  virtual void exit_when_readable(int fd, int status) = 0;

  // ---- Events --------------------------------------------------------------------
  // Sends an event with a compact JSON payload to every page.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Sends an event to the page of one window (dropped when there is none).
  virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
  // From `on` until as many calls with `on` false, `event` sent to window
  // `target` also reaches the page of window `watcher` (whose listeners
  // bound to `target` hear it). Main thread. A shell without pages ignores it.
  virtual void watch_events(std::string_view watcher, std::string_view target, std::string_view event, bool on) {
    (void)watcher;
    (void)target;
    (void)event;
    (void)on;
  }

  // ---- Hooks (set before run()) ---------------------------------------------------------
  // Called on the main thread for every event of every window.
  void set_window_event_hook(WindowEventHook hook) { window_hook_ = std::move(hook); }
  // Routes the pages' command calls (see ipc.hpp). Without one every call of
  // a program command answers "Command <name> not found".
  void set_command_router(std::shared_ptr<CommandRouter> router) { router_ = std::move(router); }
  const std::shared_ptr<CommandRouter>& command_router() const { return router_; }
  // The icon of every window of the program (title bar, task switcher, the
  // dialogs it opens). Shells without windows keep it unused.
  void set_default_window_icon(WindowIcon icon) { default_icon_ = std::move(icon); }
  const WindowIcon& default_window_icon() const { return default_icon_; }
  // The program's name as its windows show it: the title of the boxes it
  // opens without a window of its own (show_error_dialog). Empty: no title.
  void set_program_name(std::string name) { program_name_ = std::move(name); }
  const std::string& program_name() const { return program_name_; }

  // ---- Windows (main thread) --------------------------------------------------------
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Labels of every existing window, in no particular order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  // Destroys the window and its page (a page not loaded yet never loads);
  // the label is free again. Fails when there is no such window.
  virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
  // The monitor a window is on, and the primary monitor; none when the window
  // system reports none.
  virtual std::optional<MonitorInfo> window_monitor(std::string_view label) const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  // Sets the inner size in logical pixels; centres the window on its monitor.
  virtual std::expected<void, std::string> set_window_size(std::string_view label, double width,
                                                           double height) = 0;
  virtual std::expected<void, std::string> center_window(std::string_view label) = 0;
  // Stops the window's web view from acting as a browser on browser keys
  // (reload, find, print, view source).
  virtual std::expected<void, std::string> disable_browser_accelerators(std::string_view label) = 0;
  // Fixes the window's theme to dark (true) or light (false), or lets it
  // follow the desktop again (none). Shells without themes refuse.
  virtual std::expected<void, std::string> set_window_theme(std::string_view label, std::optional<bool> dark) {
    (void)label;
    (void)dark;
    return std::unexpected(std::string("this shell has no window themes"));
  }
  // Whether the window shows the dark theme; none when unknown. Any thread.
  virtual std::optional<bool> window_theme_dark(std::string_view label) const {
    (void)label;
    return std::nullopt;
  }

  // ---- Opener ---------------------------------------------------------------------------
  // Opens a file or folder with the desktop's default handler (for a folder,
  // the file manager). Fails when the path does not exist or no handler
  // takes it.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Starts an installed desktop application by its desktop entry id (for
  // example "pavucontrol.desktop") without waiting for it; the started
  // process is reaped by the backing. NotInstalled when no such entry is
  // installed. Shells without a desktop start nothing (NotInstalled).
  virtual std::expected<void, LaunchError> launch_application(std::string_view desktop_id) {
    return std::unexpected(LaunchError{LaunchError::Kind::NotInstalled, std::string(desktop_id) + ": not installed"});
  }

  // Opens an address (https, mailto, ...) with the desktop's handler for its
  // scheme. The caller has checked the address. Shells without a desktop
  // cannot.
  virtual std::expected<void, std::string> open_url(std::string_view url) {
    (void)url;
    return std::unexpected(std::string("no desktop to open addresses with"));
  }

  // ---- Dialogs (main thread) ----------------------------------------------------------
  // Shows a file chooser over the window `parent` without blocking; `done`
  // runs once on the main thread with the choice. Shells without windows
  // answer at once with an error.
  virtual void show_file_dialog(std::string_view parent, FileDialogRequest request,
                                std::function<void(FileDialogResult)> done) {
    (void)parent;
    (void)request;
    done(std::unexpected(std::string("file dialogs need a display")));
  }
  // Main thread. Shows a message box of its own (no parent window, titled
  // with program_name()) with an error sign, `text` in bold, `detail` below
  // it and one button, "Close", and returns when the user closes it, after
  // `bound`, or once the program is asked to end (request_exit, a
  // termination signal; at once, with no box, when that was asked before).
  // Events are served meanwhile. Shells without a display return at once.
  virtual void show_error_dialog(std::string text, std::string detail, std::chrono::seconds bound) {
    (void)text;
    (void)detail;
    (void)bound;
  }

  // ---- Window queries (main thread) -----------------------------------------------
  // The state of a window; none when there is no such window.
  virtual std::optional<WindowInfo> window_info(std::string_view label) const {
    (void)label;
    return std::nullopt;
  }

  // ---- Tray -------------------------------------------------------------------------
  // Whether a system tray is there to host an icon. No tray is built yet, so
  // every backing answers false for now.
  virtual bool tray_host_reachable() const { return false; }
  // A script every page runs before its own scripts (windows created later;
  // main thread, before the windows are built). Shells without pages ignore it.
  virtual void add_init_script(std::string script) { (void)script; }

  // ---- Embedded pages -----------------------------------------------------------------
  // What the program's own scheme serves (set before the first window).
  void set_asset_server(std::shared_ptr<const AssetServer> server) { assets_ = std::move(server); }
  const std::shared_ptr<const AssetServer>& asset_server() const { return assets_; }

  // ---- Asset scope --------------------------------------------------------------------
  // Folders whose files the pages may load through the "asset:" scheme.
  AssetScope& asset_scope() { return asset_scope_; }
  const AssetScope& asset_scope() const { return asset_scope_; }

  // ---- Per-user folders --------------------------------------------------------------
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;

  // ---- Shared state ------------------------------------------------------------------
  SharedState& state() { return state_; }
  const SharedState& state() const { return state_; }

 protected:
  // Runs the window-event hook (main thread); returns whether the close is
  // to be prevented.
  bool deliver_window_event(std::string_view label, WindowEvent& event) {
    if (window_hook_) window_hook_(label, event);
    return event.prevent_close;
  }

 private:
  SharedState state_;
  AssetScope asset_scope_;
  WindowEventHook window_hook_;
  std::shared_ptr<CommandRouter> router_;
  WindowIcon default_icon_;
  std::string program_name_;
  std::shared_ptr<const AssetServer> assets_;
};

// The application handle: a cheap copyable reference to the running shell.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  Shell& shell() const { return *shell_; }
  std::shared_ptr<Shell> shell_ptr() const { return shell_; }
  SharedState& state() const { return shell_->state(); }
  explicit operator bool() const { return shell_ != nullptr; }

  template <class T>
  std::shared_ptr<T> try_state() const {
    return shell_->state().try_get<T>();
  }
  template <class T>
  T& state_of() const {
    return shell_->state().get<T>();
  }
  void emit(std::string_view event, std::string_view payload_json) const {
    shell_->emit(event, payload_json);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace velto::platform::shell
