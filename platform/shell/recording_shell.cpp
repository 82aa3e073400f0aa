/*
 * Stands in for a desktop by keeping windows as records in a map and noting each request in lists
 * that can be read back. mu_ guards those records, and the getters return copies, so a result does
 * not change under its reader. Window changes mostly pass through with_window(), while the set_
 * methods supply the monitor, applications and dialog answer that later calls report. Calls out to
 * the loop, dialog callbacks and window event handlers are made without mu_, so they may call back
 * in.
 */
#include "platform/shell/recording_shell.hpp"

#include <algorithm>

namespace velto::platform::shell {

void RecordingShell::register_service(std::string_view name) {
  std::lock_guard<std::mutex> lk(mu_);
  services_.emplace_back(name);
}

std::vector<std::string> RecordingShell::services() const {
  std::lock_guard<std::mutex> lk(mu_);
  return services_;
}

// The status is recorded before the loop is told, so exit_requests() already holds it when the
// loop acts on it. The inner block releases mu_ before that call.
void RecordingShell::request_exit(int status) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    exits_.push_back(status);
  }
  loop_.request_exit(status);
}

void RecordingShell::emit(std::string_view event, std::string_view payload_json) {
  if (!record_events_) return;
  std::lock_guard<std::mutex> lk(mu_);
  // The empty last field marks an event sent without a label; emit_to() puts its label there.
  events_.push_back({std::string(event), std::string(payload_json), {}});
}

void RecordingShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  if (!record_events_) return;
  std::lock_guard<std::mutex> lk(mu_);
  events_.push_back({std::string(event), std::string(payload_json), std::string(label)});
}

// Labels are unique: a second window with the same label is refused and the first stays unchanged.
// Visibility is copied out of the spec, so showing and hiding leave the requested value intact.
std::expected<void, std::string> RecordingShell::create_window(const WindowSpec& spec) {
  std::lock_guard<std::mutex> lk(mu_);
  if (windows_.contains(spec.label))
    return std::unexpected("a window with label `" + spec.label + "` already exists");
  Window w;
  w.spec = spec;
  w.visible = spec.visible;
  windows_.emplace(spec.label, std::move(w));
  return {};
}

bool RecordingShell::has_window(std::string_view label) const {
  std::lock_guard<std::mutex> lk(mu_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> RecordingShell::window_labels() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Runs `f` with mu_ held, so `f` may change the window but must not call a method that locks mu_
// again, which would deadlock. For an unknown label `f` is not run and the error names the label.
template <class F>
std::expected<void, std::string> RecordingShell::with_window(std::string_view label, F&& f) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  f(it->second);
  return {};
}

std::expected<void, std::string> RecordingShell::unminimize_window(std::string_view label) {
  return with_window(label, [](Window& w) { w.minimized = false; });
}

std::expected<void, std::string> RecordingShell::focus_window(std::string_view label) {
  // Succeeds for a window that cannot take focus too, but leaves it unfocused. Other windows keep
  // their own flag, so focus is not exclusive here.
  return with_window(label, [](Window& w) { w.focused = w.spec.focusable; });
}

std::expected<void, std::string> RecordingShell::show_window(std::string_view label) {
  return with_window(label, [](Window& w) {
    w.visible = true;
    // Counts calls, including those on a window already visible.
    ++w.show_count;
  });
}

std::expected<void, std::string> RecordingShell::hide_window(std::string_view label) {
  return with_window(label, [](Window& w) {
    w.visible = false;
    // Showing the window again does not bring the focus back.
    w.focused = false;
  });
}

// Removes the window at once without a close event; request_close() is the way that asks first.
std::expected<void, std::string> RecordingShell::destroy_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  windows_.erase(it);
  return {};
}

std::optional<MonitorInfo> RecordingShell::window_monitor(std::string_view label) const {
  std::lock_guard<std::mutex> lk(mu_);
  // There is one monitor for all windows, so nullopt means either an unknown label or no monitor
  // set.
  if (windows_.find(label) == windows_.end()) return std::nullopt;
  return monitor_;
}

std::optional<MonitorInfo> RecordingShell::primary_monitor() const {
  std::lock_guard<std::mutex> lk(mu_);
  return monitor_;
}

std::expected<void, std::string> RecordingShell::set_window_size(std::string_view label, double width,
                                                                 double height) {
  // Kept beside the spec, whose own size stays as requested; window_info() prefers this one.
  return with_window(label, [&](Window& w) { w.size = std::make_pair(width, height); });
}

std::expected<void, std::string> RecordingShell::center_window(std::string_view label) {
  return with_window(label, [](Window& w) { w.centred = true; });
}

std::expected<void, std::string> RecordingShell::disable_browser_accelerators(std::string_view label) {
  // Changes nothing, but an unknown label is still reported as an error.
  return with_window(label, [](Window&) {});
}

std::expected<void, std::string> RecordingShell::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing. Only paths that pass are recorded.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(path.string() + ": No such file or directory");
  std::lock_guard<std::mutex> lk(mu_);
  opened_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> RecordingShell::opened_paths() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opened_;
}

std::expected<void, LaunchError> RecordingShell::launch_application(std::string_view desktop_id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto listed = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), desktop_id) != ids.end();
  };
  // Tested before the installed list, so an identifier on both lists fails to start, and a failing
  // one need not be listed as installed. Neither failure is recorded as a launch.
  if (listed(failing_apps_))
    return std::unexpected(LaunchError{LaunchError::Kind::Failed, std::string(desktop_id) + ": failed to start"});
  if (!listed(installed_apps_))
    return std::unexpected(LaunchError{LaunchError::Kind::NotInstalled, std::string(desktop_id) + ": not installed"});
  launched_.emplace_back(desktop_id);
  return {};
}

std::vector<std::string> RecordingShell::launched_applications() const {
  std::lock_guard<std::mutex> lk(mu_);
  return launched_;
}

void RecordingShell::set_installed_applications(std::vector<std::string> installed, std::vector<std::string> failing) {
  std::lock_guard<std::mutex> lk(mu_);
  installed_apps_ = std::move(installed);
  failing_apps_ = std::move(failing);
}

// Records any text as it is and succeeds, without a check of the address.
std::expected<void, std::string> RecordingShell::open_url(std::string_view url) {
  std::lock_guard<std::mutex> lk(mu_);
  opened_urls_.emplace_back(url);
  return {};
}

std::vector<std::string> RecordingShell::opened_urls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opened_urls_;
}

void RecordingShell::show_file_dialog(std::string_view parent, FileDialogRequest request,
                                      std::function<void(FileDialogResult)> done) {
  FileDialogResult answer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dialog_requests_.emplace_back(std::string(parent), std::move(request));
    // Copied, so the same answer serves later requests until it is replaced.
    answer = dialog_answer_;
  }
  // Called before this method returns, on the caller's thread, and after mu_ is released, so
  // `done` may open another dialog.
  done(std::move(answer));
}

// The duration is ignored and nothing waits: the dialog is only recorded.
void RecordingShell::show_error_dialog(std::string text, std::string detail, std::chrono::seconds) {
  std::lock_guard<std::mutex> lk(mu_);
  error_dialogs_.emplace_back(std::move(text), std::move(detail));
}

std::vector<std::pair<std::string, std::string>> RecordingShell::error_dialogs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return error_dialogs_;
}

void RecordingShell::set_file_dialog_answer(FileDialogResult answer) {
  std::lock_guard<std::mutex> lk(mu_);
  dialog_answer_ = std::move(answer);
}

std::vector<std::pair<std::string, FileDialogRequest>> RecordingShell::file_dialog_requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dialog_requests_;
}

std::optional<WindowInfo> RecordingShell::window_info(std::string_view label) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = it->second;
  WindowInfo i;
  i.title = w.spec.title;
  i.visible = w.visible;
  i.focused = w.focused;
  i.minimized = w.minimized;
  i.decorated = w.spec.decorations;
  i.resizable = w.spec.resizable;
  i.maximizable = w.spec.maximizable;
  i.always_on_top = w.spec.always_on_top;
  // Without a monitor, sizes are reported unscaled.
  i.scale = monitor_ ? monitor_->scale : 1.0;
  const double width = w.size ? w.size->first : w.spec.width;
  const double height = w.size ? w.size->second : w.spec.height;
  // Adding 0.5 before the cast rounds to the nearest pixel: a width of 801 at scale 1.5 is 1201.5
  // and becomes 1202. Inner and outer sizes are equal, as no window frame is counted.
  i.inner_width = i.outer_width = static_cast<int>(width * i.scale + 0.5);
  i.inner_height = i.outer_height = static_cast<int>(height * i.scale + 0.5);
  return i;
}

void RecordingShell::exit_when_readable(int fd, int status) {
  // The tasks posted before the fd became readable run first.
  loop_.watch_fd(fd, [this, status] { loop_.post([this, status] { loop_.request_exit(status); }); });
}

// `status` is called only once the fd is readable, so its value can depend on what happened until
// then. Unlike exit_when_readable(), the exit is requested directly, without another turn through
// the task queue. The callback holds `this`, so the shell must outlive the watch.
void RecordingShell::exit_when_readable_with(int fd, std::function<int()> status) {
  loop_.watch_fd(fd, [this, status = std::move(status)] { loop_.request_exit(status()); });
}

void RecordingShell::set_monitor(std::optional<MonitorInfo> m) {
  std::lock_guard<std::mutex> lk(mu_);
  monitor_ = m;
}

void RecordingShell::set_minimized(std::string_view label, bool minimized) {
  (void)with_window(label, [&](Window& w) {
    // Minimizing takes the focus away; restoring does not return it. An unknown label is ignored.
    w.minimized = minimized;
    if (minimized) w.focused = false;
  });
}

void RecordingShell::request_close(std::string_view label) {
  if (!has_window(label)) return;
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  // A true result keeps the window open.
  if (deliver_window_event(label, e)) return;
  std::lock_guard<std::mutex> lk(mu_);
  // Looked up again because mu_ was free during delivery and a handler may have destroyed the
  // window already.
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<int> RecordingShell::exit_requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exits_;
}

std::optional<RecordingShell::Window> RecordingShell::window(std::string_view label) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velto::platform::shell
