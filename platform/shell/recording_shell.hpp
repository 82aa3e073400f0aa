#pragma once
// The part of the shell that the headless and fake backings share: windows
// kept as records (never drawn), the registered services, emitted events
// (recorded or dropped), window sizes and monitors as scripted, and the
// main-thread task loop.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/shell/shell.hpp"
#include "platform/shell/task_loop.hpp"

namespace velto::platform::shell {

class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
    std::string target;  // window label; empty = every page
  };
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    int show_count = 0;
    std::optional<std::pair<double, double>> size;  // last set_window_size
    bool centred = false;
  };

  explicit RecordingShell(bool record_events) : record_events_(record_events) {}

  void register_service(std::string_view name) override;
  std::vector<std::string> services() const override;

  void request_exit(int status) override;
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  void exit_when_readable(int fd, int status) override;
  // The same, with the status chosen on the loop's thread when `fd` becomes
  // readable (`status` may read the fd and report).
  void exit_when_readable_with(int fd, std::function<int()> status);

  void emit(std::string_view event, std::string_view payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;

  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  // Removes the window's record.
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::optional<MonitorInfo> window_monitor(std::string_view label) const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<void, std::string> disable_browser_accelerators(std::string_view label) override;
  // Records the path; fails when it does not exist.
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> opened_paths() const;
  // Starts nothing: records the id when it is one of the installed
  // applications (set_installed_applications), else NotInstalled.
  std::expected<void, LaunchError> launch_application(std::string_view desktop_id) override;
  std::vector<std::string> launched_applications() const;
  // Records the address.
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::vector<std::string> opened_urls() const;
  // Records the request and answers at once with the scripted choice
  // (cancelled unless set_file_dialog_answer says otherwise).
  void show_file_dialog(std::string_view parent, FileDialogRequest request,
                        std::function<void(FileDialogResult)> done) override;
  // Records the message and closes it at once.
  void show_error_dialog(std::string text, std::string detail, std::chrono::seconds bound) override;
  std::vector<std::pair<std::string, std::string>> error_dialogs() const;
  // From the window's record: its spec, visibility, focus and size (logical
  // size times the scripted monitor's scale).
  std::optional<WindowInfo> window_info(std::string_view label) const override;

  // ---- Scripting ----------------------------------------------------------------
  // The monitor every window reports (none by default).
  void set_monitor(std::optional<MonitorInfo> m);
  void set_minimized(std::string_view label, bool minimized);
  // The desktop entry ids launch_application() treats as installed, and the
  // error it gives for the ones in `failing`.
  void set_installed_applications(std::vector<std::string> installed, std::vector<std::string> failing = {});
  void set_file_dialog_answer(FileDialogResult answer);
  std::vector<std::pair<std::string, FileDialogRequest>> file_dialog_requests() const;
  // Delivers a close request as the window system would; the window is
  // closed (its record removed) unless the hook prevents it.
  void request_close(std::string_view label);
  // Runs posted tasks now (when the loop is not running).
  std::size_t run_pending() { return loop_.run_pending(); }

  // ---- Records ---------------------------------------------------------------------
  std::vector<Event> events() const;
  std::vector<int> exit_requests() const;
  std::optional<Window> window(std::string_view label) const;

 protected:
  TaskLoop& loop() { return loop_; }

 private:
  template <class F>
  std::expected<void, std::string> with_window(std::string_view label, F&& f);

  const bool record_events_;
  TaskLoop loop_;
  mutable std::mutex mu_;
  std::vector<std::string> services_;
  std::vector<Event> events_;
  std::vector<int> exits_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<MonitorInfo> monitor_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::string> installed_apps_;
  std::vector<std::string> failing_apps_;
  std::vector<std::string> launched_;
  std::vector<std::string> opened_urls_;
  FileDialogResult dialog_answer_ = std::optional<std::vector<std::filesystem::path>>{};
  std::vector<std::pair<std::string, FileDialogRequest>> dialog_requests_;
  std::vector<std::pair<std::string, std::string>> error_dialogs_;
};

}  // namespace velto::platform::shell
